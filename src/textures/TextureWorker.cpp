#include "textures/TextureWorker.h"
#include "app/Folders.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/ThreadsafeInifile.h"
#include "backups/KeptOriginals.h"
#include "common/AtomicFile.h"
#include "common/Prefault.h"
#include "common/ReadOnly.h"
#include "hashes/Fingerprints.h"
#include "hashes/HashStore.h"
#include "work/FileCommitter.h"
#include "work/SlotGate.h"
#include "textures/TextureSizes.h"

namespace qrvl {

namespace {

// A file far longer than its header explains is not read: it is a mistake or a trap, and
// reading it whole could exhaust memory.
constexpr std::uint64_t kSlackBytes = 1 << 20;
// A 64-bit fingerprint of bytes, several gigabytes a second: enough to tell whether a file
// on disk is still the one read (a change by another program, not a forgery), without a
// second digest of a large file.
std::uint64_t quickFingerprint(std::string_view bytes)
{
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = bytes.size() * kMul, g = ~h;
    std::size_t i = 0;
    for (; i + 16 <= bytes.size(); i += 16) {
        std::uint64_t a, b;
        std::memcpy(&a, bytes.data() + i, 8);
        std::memcpy(&b, bytes.data() + i + 8, 8);
        h = (h ^ a) * kMul;
        h ^= h >> 29;
        g = (g ^ b) * 0xD6E8FEB86659FD93ull;
        g ^= g >> 31;
    }
    for (; i < bytes.size(); ++i)
        h = (h ^ std::uint8_t(bytes[i])) * kMul;
    h ^= g * 0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 32);
}

// From this size on, the file's bytes are freed once decoded (and the file on disk is
// checked by a fingerprint instead of byte for byte).
constexpr std::size_t kDropSourceBytes = std::size_t(16) << 20;
// Such a file is fingerprinted, and read again for the check, in pieces of this size that
// the pool's idle slots may share; each piece is read into a buffer of its thread's.
constexpr std::size_t kCheckPieceBytes = std::size_t(4) << 20;

// Reads `size` bytes at `at` into piece; false when the file holds fewer there.
bool readPieceAt(int fd, std::uint64_t at, std::size_t size, std::string& piece)
{
    piece.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, piece.data() + got, size - got, off_t(at + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return true;
}

std::vector<std::uint64_t> pieceFingerprints(std::string_view bytes, WorkSplitter* split)
{
    std::vector<std::uint64_t> prints((bytes.size() + kCheckPieceBytes - 1) / kCheckPieceBytes);
    splitWork(split, prints.size(),
        [&](std::size_t i) { prints[i] = quickFingerprint(bytes.substr(i * kCheckPieceBytes, kCheckPieceBytes)); });
    return prints;
}

// Whether fileName still holds `size` bytes whose pieces have these fingerprints. With
// evict, the pieces read leave the page cache as they are checked: the rename that
// replaces the file would otherwise free all its pages on one thread.
bool sameFingerprintsOnDisk(const std::string& fileName, std::uint64_t size, const std::vector<std::uint64_t>& prints,
    WorkSplitter* split, bool evict)
{
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat now {};
    bool same = ::fstat(fd, &now) == 0 && std::uint64_t(now.st_size) == size
        && prints.size() == (size + kCheckPieceBytes - 1) / kCheckPieceBytes;
    std::atomic<bool> differs { !same };
    splitWork(same ? split : nullptr, same ? prints.size() : 0, [&](std::size_t i) {
        if (differs.load(std::memory_order_relaxed))
            return;
        const std::uint64_t at = std::uint64_t(i) * kCheckPieceBytes;
        thread_local std::string piece;
        const std::size_t length = std::size_t(std::min<std::uint64_t>(kCheckPieceBytes, size - at));
        if (!readPieceAt(fd, at, length, piece) || quickFingerprint(piece) != prints[i])
            differs.store(true, std::memory_order_relaxed);
        else if (evict)
            ::posix_fadvise(fd, off_t(at), off_t(length), POSIX_FADV_DONTNEED);
    });
    ::close(fd);
    return !differs.load();
}
// Whether fileName holds exactly these bytes, compared piece by piece as they are read:
// a copy of the whole file would fault in fresh memory for every file, on every thread.
bool sameBytesOnDisk(const std::string& fileName, std::string_view expected)
{
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char piece[1 << 16];
    std::size_t at = 0;
    bool same = true;
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            same = n == 0 && at == expected.size();
            break;
        }
        if (std::size_t(n) > expected.size() - at || std::memcmp(piece, expected.data() + at, std::size_t(n)) != 0) {
            same = false;
            break;
        }
        at += std::size_t(n);
    }
    ::close(fd);
    return same;
}

// The largest texture file read: 4 GiB, and in a 32-bit build the most one buffer can hold
// there (2 GiB less a byte); a size past it would not even be a buffer's size.
constexpr std::uint64_t kMaxTextureFileBytes =
    std::min<std::uint64_t>(std::uint64_t(4) << 30, std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()));

std::span<const std::uint8_t> bytesOf(const std::string& data)
{
    return { reinterpret_cast<const std::uint8_t*>(data.data()), data.size() };
}

using AfterFlushHook = std::function<void(const std::string&)>;

// Set by tests while workers may be reading them: each rewrite takes its own snapshot.
std::atomic<std::shared_ptr<const TextureRewriteHooks>>& rewriteHooks()
{
    static std::atomic<std::shared_ptr<const TextureRewriteHooks>> current {
        std::make_shared<const TextureRewriteHooks>() };
    return current;
}

std::atomic<std::shared_ptr<const AfterFlushHook>>& afterFlushHook()
{
    static std::atomic<std::shared_ptr<const AfterFlushHook>> current { std::make_shared<const AfterFlushHook>() };
    return current;
}


bool sameFile(const struct stat& a, const struct stat& b)
{
    // Not the change time: keeping the original by a hard link changes it.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Why the file on disk is no longer the one read (status readStatus), or empty.
std::string changedSince(const std::string& fileName, const struct stat& readStatus)
{
    struct stat now {};
    if (::stat(fileName.c_str(), &now) != 0)
        return std::string("vanished while it was being optimized: ") + std::strerror(errno);
    return sameFile(now, readStatus) ? std::string() : "changed while it was being optimized";
}

dds::Target libraryTarget(TextureTarget target)
{
    switch (target) {
    case TextureTarget::DXT1:
        return dds::Target::DXT1;
    case TextureTarget::DXT5:
        return dds::Target::DXT5;
    case TextureTarget::R5G6B5:
        return dds::Target::R5G6B5;
    case TextureTarget::BC7:
        return dds::Target::BC7;
    case TextureTarget::None:
        break;
    }
    throw std::logic_error("no target to re-encode to");
}

// A message about a file without the file's path in it: the list names the file already.
std::string withoutPath(std::string message, const std::string& fileName)
{
    for (const std::string& path : { " " + fileName, fileName + ": " }) {
        const std::size_t at = message.find(path);
        if (at != std::string::npos)
            message.erase(at, path.size());
    }
    return message;
}

std::string sizeText(std::uint64_t bytes)
{
    return std::to_string(bytes) + " bytes";
}

// From this size on, a file whose digest decides nothing yet (none is recorded for it) is
// digested only when its digest is wanted, by a helper on an idle running slot while it is
// read, decoded and encoded when it will likely be.
constexpr std::uint64_t kFollowDigestBytes = std::uint64_t(16) << 20;
constexpr std::size_t kReadPieceBytes = std::size_t(4) << 20;

} // namespace

class SourceBytes {
public:
    std::string bytes;

    // The helper runs on a slot this gate lends, if it lends one when the read starts.
    explicit SourceBytes(SlotGate* gate = nullptr) : m_gate(gate) { }
    SourceBytes(const SourceBytes&) = delete;
    SourceBytes& operator=(const SourceBytes&) = delete;
    ~SourceBytes()
    {
        stop();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Starts the helper when the gate lends a slot, for the first `size` bytes of bytes'
    // memory (reserved already), whose first filledAlready are in place (`filled` says how
    // far from here on), read from fd; bytes is not moved while it runs.
    void follow(int fd, std::size_t filledAlready, std::size_t size)
    {
        SlotGate* const gate = m_gate;
        if (!gate || (m_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0)
            return;
        if (gate->borrowIdle(1) != 1)
            return;
        m_ready = filledAlready;
        try {
            m_helper = std::thread([this, gate, base = std::string_view(bytes.data(), size)] {
                digestAsFilled(base);
                gate->release();
            });
        } catch (const std::system_error&) {
            gate->release(); // digested here when asked
        }
    }
    // The first upTo bytes are in place; last: the read has ended.
    void filled(std::size_t upTo, bool last)
    {
        {
            std::lock_guard lock(m_mutex);
            m_ready = upTo;
            m_last = last;
        }
        m_changed.notify_all();
    }
    // Ends the helper (its work is dropped): bytes may be resized then.
    void stop()
    {
        if (!m_helper.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_helper.join();
    }
    // The digest is not wanted after all (a rewritten file records the digest of what it
    // now holds): the helper ends, and nothing is digested later.
    void forgo()
    {
        stop();
        m_forgone = true;
    }
    // Gives up the bytes (read whole) once the digest no longer needs them, for their
    // memory to be reused: a helper still digesting goes on from the file, each piece of
    // kCheckPieceBytes checked against its fingerprint among prints, so that what it
    // digests is still what was read.
    std::string drop(std::vector<std::uint64_t> prints)
    {
        if (m_helper.joinable()) {
            std::unique_lock lock(m_mutex);
            m_prints = std::move(prints);
            m_dropping = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_offTheBytes; });
        } else if (!m_forgone)
            digest();
        return std::exchange(bytes, std::string());
    }
    // The digest of the bytes as read, once complete; empty when the file no longer held
    // them when the helper read the rest from it.
    const std::string& digest()
    {
        if (m_forgone)
            throw std::logic_error("the digest of the bytes read was forgone");
        if (!m_done) {
            if (m_helper.joinable())
                m_helper.join();
            m_done = true;
            if (m_failure)
                std::rethrow_exception(std::exchange(m_failure, nullptr));
            // Stopped before it had ended, the helper left no digest; the bytes are whole then.
            if (!m_helperEnded || (m_stopping && m_digest.empty()))
                m_digest = StreamMD5Hex(bytes);
        }
        return m_digest;
    }

private:
    void digestAsFilled(std::string_view base)
    {
        try {
            MD5Stream md5;
            std::size_t done = 0;
            bool fromFile = false;
            std::vector<std::uint64_t> prints;
            for (;;) {
                std::size_t ready = 0;
                bool last = false;
                {
                    std::unique_lock lock(m_mutex);
                    m_changed.wait(lock, [&] { return m_stopping || m_dropping || m_last || m_ready > done; });
                    if (m_stopping) {
                        lock.unlock();
                        return endHelper({});
                    }
                    if (m_dropping) {
                        prints = std::move(m_prints);
                        lock.unlock();
                        // The rest comes from the file in whole pieces, so the piece begun
                        // is finished from the bytes (all read by now) first.
                        if (done % kCheckPieceBytes != 0) {
                            const std::size_t end
                                = std::min(base.size(), (done / kCheckPieceBytes + 1) * kCheckPieceBytes);
                            md5.add(base.substr(done, end - done));
                            done = end;
                        }
                        lock.lock();
                        m_offTheBytes = true;
                        lock.unlock();
                        m_changed.notify_all();
                        fromFile = true;
                        break;
                    }
                    ready = m_ready;
                    last = m_last;
                }
                // Pieces end on the check's boundaries, so the rest can be taken from the file.
                if (done < ready) {
                    const std::size_t end = std::min(ready, (done / kCheckPieceBytes + 1) * kCheckPieceBytes);
                    md5.add(base.substr(done, end - done));
                    done = end;
                }
                if (last && done == ready)
                    return endHelper(md5.hex());
            }
            if (fromFile) {
                const std::size_t size = base.size();
                std::string piece;
                for (; done < size; done += piece.size()) {
                    const std::size_t at = done / kCheckPieceBytes;
                    if (at >= prints.size() || !readPieceAt(m_fd, done, std::min(kCheckPieceBytes, size - done), piece)
                        || quickFingerprint(piece) != prints[at])
                        return endHelper({});
                    md5.add(piece);
                    bool stopping = false;
                    {
                        std::lock_guard lock(m_mutex);
                        stopping = m_stopping;
                    }
                    if (stopping)
                        return endHelper({});
                }
                endHelper(md5.hex());
            }
        } catch (...) {
            m_failure = std::current_exception();
            endHelper({});
        }
    }
    void endHelper(std::string digest)
    {
        m_digest = std::move(digest);
        m_helperEnded = true;
        std::lock_guard lock(m_mutex);
        m_offTheBytes = true;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_ready = 0;
    bool m_last = false;
    bool m_stopping = false;
    bool m_dropping = false;
    bool m_offTheBytes = false;
    std::vector<std::uint64_t> m_prints;
    // Written by the helper, read once it has ended.
    bool m_helperEnded = false;
    std::exception_ptr m_failure;
    std::string m_digest;
    bool m_done = false;
    bool m_forgone = false;
    int m_fd = -1;
    SlotGate* m_gate;
    std::thread m_helper;
};

namespace {

// One open file, read through the descriptor it was sized by.
class OpenTexture {
public:
    explicit OpenTexture(const std::string& fileName) : m_fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (m_fd < 0) {
            m_error = std::strerror(errno);
            return;
        }
        if (::fstat(m_fd, &m_stat) != 0)
            m_error = std::strerror(errno);
        else if (!S_ISREG(m_stat.st_mode))
            m_error = "not a regular file";
    }
    ~OpenTexture()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenTexture(const OpenTexture&) = delete;
    OpenTexture& operator=(const OpenTexture&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    const struct stat& status() const { return m_stat; }
    std::uint64_t size() const { return std::uint64_t(m_stat.st_size); }

    // Appends bytes from the current position until `out` holds `want` bytes or the
    // file ends. False with error() set on a read error. With a source whose bytes are
    // `out`, reads in pieces and tells it how far they are filled after each; its helper
    // is stopped before out is cut short.
    bool readUpTo(std::string& out, std::uint64_t want, SourceBytes* source = nullptr)
    {
        const std::size_t have = out.size();
        out.resize(std::size_t(want));
        std::size_t pos = have;
        if (source)
            source->follow(m_fd, have, out.size());
        const std::size_t piece = source ? kReadPieceBytes : out.size();
        const auto cut = [&] {
            if (source && pos == out.size())
                source->filled(pos, true);
            else if (source)
                source->stop();
            out.resize(pos);
        };
        while (pos < out.size()) {
            const ssize_t got = ::read(m_fd, out.data() + pos, std::min(out.size() - pos, piece));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                m_error = std::strerror(errno);
                cut();
                return false;
            }
            if (got == 0)
                break;
            pos += std::size_t(got);
            if (source && pos < out.size())
                source->filled(pos, false);
        }
        cut();
        return true;
    }

    // The same for a large file in pieces that split's helpers read side by side; the
    // bytes kept are those a read from the start would have found (up to the first piece
    // the file ends in). A source is told how far the pieces are complete from the start.
    bool readUpTo(std::string& out, std::uint64_t want, SourceBytes* source, WorkSplitter* split,
        const std::function<int(std::uint64_t)>& readError = {})
    {
        const std::size_t have = out.size();
        if (!split || want < have + 2 * kReadPieceBytes)
            return readUpTo(out, want, source);
        const std::size_t total = std::size_t(want);
        out.reserve(total);
        char* const base = out.data(); // the string grows within its capacity from here on
        if (source)
            source->follow(m_fd, have, total);
        const std::size_t count = (total - have + kReadPieceBytes - 1) / kReadPieceBytes;
        const auto pieceSize = [&](std::size_t i) { return std::min(kReadPieceBytes, total - have - i * kReadPieceBytes); };
        std::vector<std::size_t> got(count, 0);
        std::vector<int> errors(count, 0);
        std::vector<char> complete(count, 0);
        // New pages are slow to fault in on some machines, whatever the thread count, so each
        // thread faults in the piece it takes and reads it, instead of all faulting first. The
        // string's own zero fill (its size grows only from its end) goes on one thread at a
        // time beside them, over pieces already faulted in; a piece is read once inside.
        std::vector<char> faulted(count, 0);
        std::vector<std::size_t> waiting; // faulted in, not yet inside the string
        std::size_t inside = 0; // pieces inside the string
        bool growing = false;
        std::mutex lock;
        std::size_t whole = 0; // pieces complete from the start
        const auto read = [&](std::size_t i) {
            const std::size_t at = have + i * kReadPieceBytes, size = pieceSize(i);
            std::size_t n = 0;
            if (readError)
                errors[i] = readError(at);
            while (n < size && errors[i] == 0) {
                const ssize_t r = ::pread(m_fd, base + at + n, size - n, off_t(at + n));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0)
                    errors[i] = errno;
                if (r <= 0)
                    break;
                n += std::size_t(r);
            }
            got[i] = n;
            if (!source || n < size)
                return;
            std::lock_guard hold(lock);
            complete[i] = 1;
            const std::size_t before = whole;
            while (whole < count && complete[whole])
                ++whole;
            if (whole != before && whole < count)
                source->filled(have + whole * kReadPieceBytes, false);
        };
        splitWork(split, count, [&](std::size_t i) {
            prefaultHere(base + have + i * kReadPieceBytes, pieceSize(i));
            std::unique_lock hold(lock);
            faulted[i] = 1;
            waiting.push_back(i);
            for (;;) {
                std::size_t grow = inside;
                while (!growing && grow < count && faulted[grow])
                    ++grow;
                if (grow != inside) {
                    growing = true;
                    hold.unlock();
                    out.resize(have + std::min(grow * kReadPieceBytes, total - have));
                    hold.lock();
                    inside = grow;
                    growing = false;
                    continue;
                }
                // One piece at a time, the first inside, so that others arriving share them.
                const auto next = std::min_element(waiting.begin(), waiting.end());
                if (next == waiting.end() || *next >= inside)
                    return; // left to the thread growing the string, or to the faults to come
                const std::size_t j = *next;
                waiting.erase(next);
                hold.unlock();
                read(j);
                hold.lock();
            }
        });
        std::size_t pos = have;
        bool failed = false;
        for (std::size_t i = 0; i < count; ++i) {
            pos += got[i];
            if (errors[i] != 0) {
                m_error = std::strerror(errors[i]);
                failed = true;
            }
            if (got[i] < pieceSize(i))
                break;
        }
        if (source && pos == out.size())
            source->filled(pos, true);
        else if (source)
            source->stop();
        out.resize(pos);
        return !failed;
    }

private:
    int m_fd = -1;
    struct stat m_stat {};
    std::string m_error;
};

} // namespace

void setTextureRewriteHooks(TextureRewriteHooks replacement)
{
    rewriteHooks().store(std::make_shared<const TextureRewriteHooks>(std::move(replacement)));
}

void setTextureAfterFlushHook(std::function<void(const std::string& fileName)> hook)
{
    afterFlushHook().store(std::make_shared<const AfterFlushHook>(std::move(hook)));
}

bool IsFullyOpaque(const dds::Image& image)
{
    if (image.format != dds::PixelFormat::A8R8G8B8)
        return false;
    const std::size_t count = std::size_t(image.width) * image.height;
    if (image.pixels.size() < count * 4)
        return false;
    return IsFullyOpaque(image.pixels.data(), count);
}

std::string TextureDisplayName(const RunContext& run, std::string_view fileName)
{
    return TextureDisplayName(fileName, !run.standalone || run.kind == RunKind::Bsa, run.folderText);
}

namespace {

// A file left as it was counts the same before and after, as the archive workflow
// compares the two sums.
RewriteResult leftAlone(const RunContext& run, GridId grid, std::int64_t before, std::string reason)
{
    run.results->AddToTotal(Total::BytesAfter, before);
    run.results->SelectLastRow(grid);
    return { {}, std::move(reason) };
}

// What follows a rewrite's write, on whichever thread saw it end: the size after, the
// row, or the reason the file was left alone. Holds copies, so it can outlive the worker.
struct RewriteTail {
    const RunContext& run;
    GridId grid;
    std::string fileName;
    std::string userPath; // UserPathOf the file
    std::string where;
    // Its name in the row; a texture deployed through a link is named where it really lives
    // too. Made by the worker, so that the committer's one thread does not resolve links.
    std::string rowName;
    std::string sourceFormat;
    std::string targetName;
    std::int64_t before;
    std::int64_t after;
    std::string digest;
    std::array<std::int64_t, 4> sizes; // width and height before, then after

    RewriteResult operator()(const WriteResult& written) const
    {
        if (!written.ok)
            return leftAlone(run, grid, before, withoutPath(withoutPath(written.error, where), fileName));
        run.results->AddToTotal(Total::BytesAfter, after);
        if (after != before) {
            run.results->AddResultRow(grid, rowName,
                "[" + sourceFormat + "] " + FormatKB(before), "[" + targetName + "] " + FormatKB(after),
                RowDetail { userPath, sourceFormat, targetName, before, after, sizes[0], sizes[1], sizes[2], sizes[3] });
        }
        run.results->SelectLastRow(grid);
        return { digest, {} };
    }
};

// The encoded result digested, and written to its temporary file when it has one, in
// order as the encoder makes it final, by whichever encoding thread finds a part ready and
// no other taking one: no thread waits for another, and the end finds little left to do.
class EncodedStream {
public:
    EncodedStream(std::unique_ptr<TempFileBeside> file, std::shared_ptr<const TextureRewriteHooks> hooks)
        : m_file(std::move(file))
        , m_hooks(std::move(hooks))
    {
    }

    void ready(std::string_view finalPart)
    {
        std::size_t writeFrom = 0;
        {
            std::lock_guard lock(m_mutex);
            m_base = finalPart.data();
            // The part not yet claimed is written by this thread, beside the others'.
            writeFrom = m_claimed;
            m_claimed = std::max(m_claimed, finalPart.size());
        }
        if (m_file && writeFrom < finalPart.size())
            write(writeFrom, finalPart.substr(writeFrom));
        {
            std::lock_guard lock(m_mutex);
            m_ready = std::max(m_ready, finalPart.size());
            if (m_taking)
                return; // the thread digesting takes this part too
            m_taking = true;
        }
        // The digest goes in order, on one thread at a time. A digest that fails is told by
        // finish(): the encoder is told nothing (it runs on), and no other thread takes up
        // a digest that lacks a part.
        for (;;) {
            std::string_view part;
            {
                std::lock_guard lock(m_mutex);
                if (m_done == m_ready || !m_digestError.empty()) {
                    m_taking = false;
                    return;
                }
                part = std::string_view(m_base + m_done, m_ready - m_done);
            }
            std::string failure;
            try {
                if (m_hooks && m_hooks->digestPart)
                    m_hooks->digestPart(part);
                m_md5.add(part);
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown error";
            }
            std::lock_guard lock(m_mutex);
            if (!failure.empty())
                m_digestError = failure;
            else
                m_done += part.size();
        }
    }
    // The digest of the whole result, once the encoder has returned it; empty when it
    // could not be taken (digestError() says why).
    std::string finish(std::string_view whole)
    {
        ready(whole);
        std::lock_guard lock(m_mutex);
        if (m_digestError.empty()) {
            try {
                return m_md5.hex();
            } catch (const std::exception& e) {
                m_digestError = e.what();
            }
        }
        return {};
    }
    std::string digestError() const
    {
        std::lock_guard lock(m_mutex);
        return m_digestError;
    }
    // The temporary file holding the whole result, or null when there was none or a
    // write failed (then error() says why).
    std::unique_ptr<TempFileBeside> takeFile()
    {
        std::lock_guard lock(m_mutex);
        return m_writeError.empty() ? std::move(m_file) : nullptr;
    }
    std::string error() const
    {
        std::lock_guard lock(m_mutex);
        return m_writeError;
    }

private:
    static constexpr std::size_t kWritebackBytes = std::size_t(16) << 20;

    void write(std::size_t at, std::string_view part)
    {
        std::string why;
        if (!m_file->writeAt(at, std::span<const char>(part.data(), part.size()), why)) {
            std::lock_guard lock(m_mutex);
            if (m_writeError.empty())
                m_writeError = why;
            return;
        }
        // On its way to the disk as it comes, so that the flush before the rename finds little.
        if (m_unsent.fetch_add(part.size()) + part.size() >= kWritebackBytes) {
            m_unsent.store(0);
            m_file->startWriteback();
        }
    }

    mutable std::mutex m_mutex;
    const char* m_base = nullptr;
    std::size_t m_claimed = 0; // given to a writer
    std::size_t m_ready = 0;
    std::size_t m_done = 0; // digested
    bool m_taking = false;
    std::string m_writeError;
    std::string m_digestError;
    MD5Stream m_md5; // used by the digesting thread only
    std::unique_ptr<TempFileBeside> m_file;
    std::shared_ptr<const TextureRewriteHooks> m_hooks;
    std::atomic<std::size_t> m_unsent { 0 };
};

// One rewrite's facts across its phases.
struct Rewrite {
    const RunContext& run;
    TextureRewrite& in;
    const TargetInfo& info;
    std::int64_t before; // the file's size as read
    std::int64_t width; // the sides encoded: powers of two unless the chain is only completed
    std::int64_t height;
    // A BC7 texture gets only its missing mip levels: its own stay as they are, size too.
    bool completeChain;
    bool dropSource = false; // the bytes as read go once decoded
    std::vector<std::uint64_t> sourceFingerprints {}; // of the bytes as read, when they go
    std::string sourceDigest {};
    std::string encoded {};
    std::unique_ptr<EncodedStream> stream {};
    std::string encodedDigest {};
    std::filesystem::path where {}; // where the file is written, once known
    // The seams as they were when the rewrite began.
    std::shared_ptr<const TextureRewriteHooks> hooks = rewriteHooks().load();
    std::shared_ptr<const AfterFlushHook> afterFlush = afterFlushHook().load();
    // The outcome is being told, and with it the size after counted: nothing may count it again.
    mutable bool told = false;

    RewriteResult unchanged(std::string reason) const
    {
        told = true;
        return leftAlone(run, in.grid, before, std::move(reason));
    }
    // Originals are kept of the files a run replaces in place; an archive's inner files
    // lie in the work folder, and the archive is kept whole.
    KeptOriginals* kept() const { return run.kind == RunKind::Bsa ? nullptr : run.keptOriginals; }
    // Written here and put in place by the committer.
    bool throughCommitter() const { return in.commits && !kept() && !hooks->write; }
    // A preview writes nothing (an archive's rewrites its unpacked copy).
    bool previewOnly() const { return run.preview && run.kind != RunKind::Bsa; }
};

// A texture kept as a symbolic link (as some mod managers deploy them) is rewritten where
// it lives, as writing through the link would; the rename would otherwise put a plain file
// in the link's place.
std::filesystem::path writePlace(const std::string& fileName)
{
    std::error_code error;
    std::filesystem::path where = std::filesystem::canonical(fileName, error);
    return error ? std::filesystem::path(fileName) : where;
}

// Why the sides cannot be encoded; empty when they can (snapped to powers of two).
std::string fitSides(Rewrite& r)
{
    if (!IsPowerOfTwo(r.width) && !r.completeChain)
        r.width = SnapToPowerOfTwo(r.width);
    if (!IsPowerOfTwo(r.height) && !r.completeChain)
        r.height = SnapToPowerOfTwo(r.height);
    if (r.width <= 0 || r.height <= 0)
        return "image size " + std::to_string(r.width) + " x " + std::to_string(r.height);
    return {};
}

// Why the texture could not be encoded; empty when r.encoded holds it.
std::string encode(Rewrite& r)
{
    const auto device = Direct3DDevice();
    if (!device)
        return "the encoder could not be set up";
    // A large texture's levels are shared with the pool's idle running slots.
    SlotSplitter split(r.in.gate);
    // A large file's bytes go once its top level is decoded, so that the file, the working
    // level and the encoded result are never all alive at once; their memory is reused (the
    // top level converted in it where its format allows, else the result made in it). What
    // is on disk is then checked against their fingerprint.
    SourceBytes& source = *r.in.source;
    std::string& data = source.bytes;
    // Only a kept original is kept with the digest of the bytes read.
    const bool wantSourceDigest = r.kept() && !r.previewOnly();
    if (!wantSourceDigest)
        source.forgo();
    r.dropSource = !r.completeChain && data.size() >= kDropSourceBytes;
    if (r.dropSource)
        r.sourceFingerprints = pieceFingerprints(data, r.in.gate ? &split : nullptr);
    // The result is digested, and written when the committer puts it in place, as it is made.
    if (!r.previewOnly()) {
        std::unique_ptr<TempFileBeside> file;
        if (r.throughCommitter()) {
            r.where = writePlace(r.in.fileName);
            file = std::make_unique<TempFileBeside>(r.where);
            if (!file->valid())
                file.reset(); // tried again, and named, at the write
        }
        r.stream = std::make_unique<EncodedStream>(std::move(file), r.hooks);
    }
    dds::Result<std::string> encoded = r.completeChain
        ? dds::completeBc7Chain(*device, bytesOf(data), {}, r.in.gate ? &split : nullptr)
        : dds::reencode(*device, bytesOf(data), std::uint32_t(r.width), std::uint32_t(r.height),
            libraryTarget(r.in.target), {}, r.in.gate ? &split : nullptr,
            [&] { return r.dropSource ? source.drop(r.sourceFingerprints) : std::string(); },
            r.stream ? dds::OutputReady([&](std::string_view part) { r.stream->ready(part); }) : dds::OutputReady());
    if (!encoded)
        return encoded.error().message;
    if (wantSourceDigest) {
        r.sourceDigest = source.digest();
        if (r.sourceDigest.empty())
            return "changed while it was being optimized";
    }
    if (r.stream) {
        r.encodedDigest = r.stream->finish(encoded.value());
        if (r.encodedDigest.empty())
            return "the new content cannot be digested: " + r.stream->digestError();
    }
    r.encoded = std::move(encoded.value());
    return {};
}

// A preview writes nothing: the row and the totals carry the size encoded in memory.
RewriteResult previewed(const Rewrite& r)
{
    r.told = true;
    const auto predicted = std::int64_t(r.encoded.size());
    r.run.results->AddToTotal(Total::BytesAfter, predicted);
    if (predicted != r.before)
        r.run.results->AddResultRow(r.in.grid, TextureDisplayName(r.run, r.in.fileName),
            "[" + std::string(r.in.sourceFormat) + "] " + FormatKB(r.before),
            "[" + std::string(r.info.name) + "] " + FormatKB(predicted),
            RowDetail { UserPathOf(r.run, r.in.fileName, r.in.archiveName), std::string(r.in.sourceFormat),
                std::string(r.info.name), r.before, predicted, r.in.width, r.in.height, r.width, r.height });
    r.run.results->SelectLastRow(r.in.grid);
    return RewriteResult {};
}

// What was encoded must still be what is on disk: a file replaced meanwhile (by a mod
// manager, by the user) is left to the next run. Empty when it is.
std::string changedOnDisk(const Rewrite& r)
{
    if (r.hooks->beforeReplace)
        r.hooks->beforeReplace(r.in.fileName);
    if (std::string why = changedSince(r.in.fileName, r.in.readStatus); !why.empty())
        return why;
    // Times have a coarse grain, so a same-sized rewrite in place is found by its bytes.
    static const std::string kChanged = "changed while it was being optimized";
    if (r.dropSource) {
        SlotSplitter split(r.in.gate);
        // A kept original is a link to the file, whose pages then stay in use.
        return sameFingerprintsOnDisk(r.in.fileName, std::uint64_t(r.before), r.sourceFingerprints,
                   r.in.gate ? &split : nullptr, !r.kept())
            ? std::string()
            : kChanged;
    }
    return sameBytesOnDisk(r.in.fileName, r.in.source->bytes) ? std::string() : kChanged;
}

// The encoded texture in the file's place, the original kept first when the run keeps
// them; nothing when the file went to the committer, which tells done itself.
std::optional<RewriteResult> replace(Rewrite& r)
{
    const RunContext& run = r.run;
    const std::string& fileName = r.in.fileName;
    const std::filesystem::path where = r.where.empty() ? writePlace(fileName) : r.where;
    // Equal when it could not be resolved, which gives no note either.
    const std::string realNote = where == std::filesystem::path(fileName) ? std::string() : realPathNote(fileName, where);
    KeptOriginals* kept = r.kept();
    KeptOriginals::Kept keptFile;
    const std::string encodedDigest = r.encodedDigest.empty() ? StreamMD5Hex(r.encoded) : r.encodedDigest;
    if (kept) {
        keptFile = kept->keep(HashKeyFor(run, fileName, ""), where.string(), r.sourceDigest, encodedDigest,
            false, true);
        if (!keptFile.ok)
            return r.unchanged("original not kept: " + keptFile.error);
    }
    // Asked by the writer once the new content is flushed, immediately before the replace.
    const ReplaceCheck stillAsRead = [fileName, readStatus = r.in.readStatus, afterFlush = r.afterFlush] {
        if (*afterFlush)
            (*afterFlush)(fileName);
        return changedSince(fileName, readStatus);
    };
    const RewriteTail tail { run, r.in.grid, fileName, UserPathOf(run, fileName, r.in.archiveName), where.string(),
        TextureDisplayName(run, fileName) + realNote, std::string(r.in.sourceFormat), std::string(r.info.name), r.before, std::int64_t(r.encoded.size()),
        encodedDigest, { r.in.width, r.in.height, r.width, r.height } };
    const auto told = [&r, &tail](const WriteResult& written) {
        r.told = true;
        return tail(written);
    };
    if (r.throughCommitter()) {
        // Written here (most of it while it was encoded), put in place by the committer:
        // this thread goes on to its next file instead of waiting for the disk.
        std::unique_ptr<TempFileBeside> file = r.stream ? r.stream->takeFile() : nullptr;
        if (!file && r.stream && !r.stream->error().empty())
            return told(WriteResult { false, r.stream->error() });
        if (!file) {
            file = std::make_unique<TempFileBeside>(where);
            if (!file->valid() || !file->write(std::span<const char>(r.encoded.data(), r.encoded.size())))
                return told(WriteResult { false, file->error() });
        }
        {
            SlotSplitter split(r.in.gate);
            releasePages(r.encoded.data(), r.encoded.size(), r.in.gate ? &split : nullptr);
        }
        r.encoded = std::string();
        // Checked again just before the rename, as the file may change while it waits.
        r.in.commits->submit(
            std::move(file), [tail, done = r.in.done](const WriteResult& written) { done(tail(written)); },
            stillAsRead);
        return std::nullopt;
    }
    WriteResult written;
    if (r.hooks->write)
        written = r.hooks->write(where, r.encoded);
    else if (kept) {
        written.error = replaceKept(keptFile, where.string(), r.encoded, stillAsRead);
        written.ok = written.error.empty();
    } else
        written = writeFileAtomically(where, std::string_view(r.encoded), stillAsRead);
    return told(written);
}

// The rewrite once its size before is counted.
std::optional<RewriteResult> rewriteCounted(Rewrite& r)
{
    const RunContext& run = r.run;
    TextureRewrite& in = r.in;
    // Replacing it by a rename would succeed: the one read-only rule of textures, meshes and archives.
    if (isReadOnlyForUs(in.readStatus))
        return r.unchanged("read-only");
    if (std::string why = fitSides(r); !why.empty())
        return r.unchanged(std::move(why));
    if (std::string why = encode(r); !why.empty())
        return r.unchanged(std::move(why));
    // An archive's preview rewrites its unpacked copy, from which the archive is measured.
    if (run.preview && run.kind != RunKind::Bsa)
        return previewed(r);
    if (std::string why = changedOnDisk(r); !why.empty())
        return r.unchanged(std::move(why));
    return replace(r);
}

// The rewrite; nothing when the file went to the committer, which tells done itself.
std::optional<RewriteResult> rewriteTexture(const RunContext& run, TextureRewrite& in)
{
    const TargetInfo* info = FindTargetInfo(in.target);
    if (!info)
        throw std::logic_error("no target to re-encode to");
    Rewrite r { run, in, *info, std::int64_t(in.source->bytes.size()), in.width, in.height,
        in.target == TextureTarget::BC7 && in.sourceFormat == "BC7" };
    run.results->AddToTotal(Total::BytesBefore, r.before);
    // Whatever throws on the way (out of memory, a digest that cannot be set up) ends the
    // rewrite as every one that cannot be done; the file's temporary goes with r.
    try {
        return rewriteCounted(r);
    } catch (...) {
        if (r.told)
            throw;
        const std::string sides = std::to_string(r.width) + " x " + std::to_string(r.height);
        return r.unchanged(ThrownReason("re-encode it at " + sides));
    }
}

} // namespace

void ReencodeTexture(const RunContext& run, TextureRewrite rewrite)
{
    if (auto result = rewriteTexture(run, rewrite))
        rewrite.done(*result);
}

namespace {

// The digest of the file as it now stands, so the next run finds it unchanged.
// The fingerprint goes with it when the file still holds the bytes read under the stamp.
void recordDigest(const RunContext& run, const std::string& key, const std::string& digest, const ReadStamp& stamp,
    const std::string& digestRead)
{
    if (run.preview)
        return; // no digest: a preview changes nothing
    if (run.hashStore) {
        run.hashStore->WriteString(kHashSection, key, digest);
        RecordFingerprint(run.fingerprints, key, stamp, digestRead, digest);
    }
    run.Trace("Processed");
}

} // namespace

std::string TextureSizeRefusal(std::span<const std::uint8_t> head, std::uint64_t fileSize)
{
    const dds::Result<std::uint64_t> declared = dds::declaredFileSize(head);
    if (!declared)
        return declared.error().message;
    if (fileSize > declared.value() * 2 + kSlackBytes)
        return "the file has " + sizeText(fileSize) + ", its header declares " + sizeText(declared.value());
    if (fileSize > kMaxTextureFileBytes)
        return "the file has " + sizeText(fileSize) + ", more than the " + sizeText(kMaxTextureFileBytes)
            + " a texture may have" + (sizeof(std::size_t) < 8 ? " in the 32-bit program" : "");
    return {};
}

void OptimizeTexture(const WorkerJob& job)
{
    const RunContext& run = job.run;
    const std::string& fileName = job.fileName;
    const auto fail = [&](const std::string& reason) { FailFile(run, fileName, job.archiveName, reason); };

    if (run.isTextureExcluded && run.isTextureExcluded(fileName))
        return;
    const std::string key = HashKeyFor(run, fileName, job.archiveName);
    if (!IsStorableKey(key))
        return fail(kUnstorableKeyReason);
    if (UnchangedByFingerprint(run.fingerprints, run.hashStore, key, fileName)) {
        run.Trace("Hash found, file skipped");
        return;
    }

    // The header first: what it declares bounds what is read.
    const std::int64_t readStart = fileClockNs();
    OpenTexture file(fileName);
    if (!file.ok())
        return fail(file.error());
    const ReadStamp stamp = ReadStamp::fromStat(file.status(), readStart);
    if (run.contentReads)
        run.contentReads->fetch_add(1);
    // Every later step works on these bytes: the digest, the decision and the encoding.
    const auto source = std::make_shared<SourceBytes>(job.gate);
    std::string& data = source->bytes;
    if (!file.readUpTo(data, std::min<std::uint64_t>(file.size(), dds::kMaxHeaderBytes)))
        return fail(file.error());
    if (dds::detectFormat(bytesOf(data)) != "dds") {
        run.Trace("Not a texture");
        return;
    }
    if (std::string refused = TextureSizeRefusal(bytesOf(data), file.size()); !refused.empty())
        return fail(refused);
    // The digest decides a skip only against a recorded one. With none, a large file's
    // digest is taken only when it is wanted: for a file left as it is, and for a kept
    // original, beside the rest of the work (a rewritten file records what it then holds).
    const bool digestLater = job.gate && file.size() >= kFollowDigestBytes
        && !(run.hashStore && run.hashStore->ReadString(kHashSection, key, kNoHash) != kNoHash);
    const bool digestBeside = digestLater && run.keptOriginals && run.kind != RunKind::Bsa && !run.preview;
    if (const auto hooks = rewriteHooks().load(); hooks->afterHeader)
        hooks->afterHeader(fileName);
    SlotSplitter split(job.gate);
    if (!file.readUpTo(data, file.size(), digestBeside ? source.get() : nullptr, job.gate ? &split : nullptr,
            rewriteHooks().load()->readError))
        return fail(file.error());
    // Digested here only against a recorded digest: a file rewritten records the digest of
    // what it then holds, so a first run's read digest is mostly never wanted.
    if (!digestLater && run.hashStore) {
        const std::string recorded = run.hashStore->ReadString(kHashSection, key, kNoHash);
        if (recorded != kNoHash && recorded == source->digest()) {
            const std::string& digest = source->digest();
            RecordFingerprint(run.preview ? nullptr : run.fingerprints, key, stamp, digest, digest);
            run.Trace("Hash found, file skipped");
            return;
        }
    }

    // The library is safe on any number of threads, so nothing here takes the image lock:
    // the header facts come without a copy of the pixels, and the opacity test decodes the
    // top level's alpha a strip at a time, stopping at the first pixel that is not opaque.
    const dds::Result<dds::Texture> loaded = dds::readInfo(bytesOf(data));
    if (!loaded)
        return fail(loaded.error().message);
    const dds::Texture& texture = loaded.value();

    // Cube maps and volumes are never re-encoded, but their digest is recorded.
    if (!texture.isCube && !texture.isVolume) {
        // Only the top level takes part in the decision, and its opacity only where the
        // answer can matter: what converts to A8R8G8B8 (DXT1 and R8G8B8 go to R8G8B8,
        // which is never opaque by the test), in one of the eight formats the decision reads.
        const std::string_view format = dds::formatName(texture.format); // the library's names are static
        const std::int64_t width = texture.width;
        const std::int64_t height = texture.height;
        bool opaque = false;
        const bool missingMips = texture.mipCount < dds::fullMipCount(texture.width, texture.height);
        if (dds::isDecisionFormat(texture.format) && format != "DXT1" && format != "R8G8B8") {
            const dds::Result<bool> alpha = dds::topLevelOpaque(bytesOf(data), {}, job.gate ? &split : nullptr);
            if (!alpha)
                return fail(alpha.error().message);
            opaque = alpha.value();
        }
        const TextureTarget target = DecideTextureTarget(format, opaque, fileName, run.modelSpaceNormals,
            run.writesBC7(), missingMips, [&](std::string_view line) { run.Trace(line); });
        if (target != TextureTarget::None) {
            // Told here, or on the committer's thread once the file is in place; the job
            // counts off only then, as the told function holds a copy of job.end.
            ReencodeTexture(run,
                TextureRewrite { target, fileName, job.archiveName, source, file.status(), width, height, format,
                    job.grid,
                    [&run, key, fileName, archiveName = job.archiveName, end = job.end, stamp](
                        const RewriteResult& rewrite) {
                        try {
                            if (!rewrite.failure.empty())
                                return FailFile(run, fileName, archiveName, rewrite.failure);
                            // Not fingerprinted: the stamp is of the file it replaced.
                            recordDigest(run, key, rewrite.digest, stamp, {});
                        } catch (const std::exception& error) {
                            FailFile(run, fileName, archiveName, error.what());
                        } catch (...) {
                            FailFile(run, fileName, archiveName, "unknown error");
                        }
                    },
                    job.commits, job.gate });
            return;
        }
    }
    recordDigest(run, key, source->digest(), stamp, source->digest());
}

} // namespace qrvl
