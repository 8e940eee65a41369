/*
 * Remembers, for each key, a digest and the file state it was taken from, in a map backed by an
 * append-only text journal. The constructor replays the journal into the map; record() changes the
 * map first and then appends a line through a descriptor opened when first needed. forget(), or a
 * load that finds a broken tail or too many lines, writes the whole file anew from the map.
 * Look-ups share m_lock, while changes hold it alone.
 */
#include "app/FingerprintStore.h"

#include "common/AtomicFile.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qrvl {

namespace {

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool isDigest(std::string_view s)
{
    // Lower-case hex is refused too, so a line or record carrying it is dropped.
    if (s.size() != 32)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

template <typename T>
bool parseNumber(std::string_view s, T& out)
{
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars stops at the first character it can't use: "12x" yields 12 with end at the x, and
    // the end test refuses it. Numbers too large for T come back as an error in ec.
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// digest TAB size TAB modified TAB changed TAB device TAB inode TAB key NEWLINE. The key
// comes last, so it may hold tabs; keys with a line break are never written.
std::string lineOf(const std::string& key, const std::string& digest, const FileFingerprint& f)
{
    std::string line = digest;
    for (const std::int64_t v : { std::int64_t(f.size), f.modifiedNs, f.changedNs }) {
        line += '\t';
        line += std::to_string(v);
    }
    // Kept unsigned to match parseLine(): a value above the signed range would otherwise print
    // with a minus sign and be refused on load.
    for (const std::uint64_t v : { f.device, f.inode }) {
        line += '\t';
        line += std::to_string(v);
    }
    line += '\t';
    line += key;
    line += '\n';
    return line;
}

bool parseLine(std::string_view line, std::string& key, std::string& digest, FileFingerprint& f)
{
    std::string_view fields[6];
    for (auto& field : fields) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos)
            return false;
        field = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    // What is left after the sixth tab is the key, tabs included. A failure here may leave f
    // partly overwritten, so callers may use the outputs only on true.
    if (!isDigest(fields[0]) || line.empty() || !parseNumber(fields[1], f.size)
        || !parseNumber(fields[2], f.modifiedNs) || !parseNumber(fields[3], f.changedNs)
        || !parseNumber(fields[4], f.device) || !parseNumber(fields[5], f.inode))
        return false;
    digest.assign(fields[0]);
    key.assign(line);
    return true;
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure, since retrying without progress could loop forever. A short
        // write goes round again with the remainder.
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

FileFingerprint fingerprintOf(const struct stat& st)
{
    return { std::uint64_t(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), std::uint64_t(st.st_dev),
        std::uint64_t(st.st_ino) };
}

std::optional<FileFingerprint> fingerprintOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return fingerprintOf(st);
}

std::int64_t fileClockNs()
{
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return nanoseconds(t);
}

ReadStamp ReadStamp::take(const std::string& path)
{
    ReadStamp s;
    // The clock is read before the stat, so the start time doesn't fall after the state it is
    // paired with.
    s.readStartNs = fileClockNs();
    s.before = fingerprintOf(path);
    return s;
}

ReadStamp ReadStamp::fromStat(const struct stat& st, std::int64_t readStartNs)
{
    ReadStamp s;
    s.readStartNs = readStartNs;
    if (S_ISREG(st.st_mode))
        s.before = fingerprintOf(st);
    return s;
}

FingerprintStore::FingerprintStore(std::string file) : m_file(std::move(file)) { load(); }

FingerprintStore::~FingerprintStore()
{
    if (m_fd >= 0) {
        ::fdatasync(m_fd);
        ::close(m_fd);
    }
}

void FingerprintStore::load()
{
    std::string text;
    if (!readWholeFile(m_file, text))
        return;
    std::string key, digest;
    FileFingerprint f;
    std::size_t at = 0;
    for (;;) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos)
            break; // nothing, or a line a kill cut short
        // Malformed lines count as well, because they take up room that a rewrite would free.
        ++m_lines;
        if (parseLine(std::string_view(text).substr(at, end - at), key, digest, f))
            m_entries[key] = { digest, f };
        at = end + 1;
    }
    std::lock_guard hold(m_lock);
    // Text after the last newline forces a rewrite; otherwise the next append would join that
    // fragment and spoil its own line. As for size, 10 entries allow 2 * 10 + 1024 = 1044 lines,
    // and the 1045th triggers it.
    if (at != text.size() || m_lines > 2 * m_entries.size() + 1024)
        rewrite();
}

bool FingerprintStore::rewrite()
{
    // Closed so that the next append opens the file by name; a descriptor kept across the
    // replacement could still point at the old file.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    std::string text;
    for (const auto& [key, e] : m_entries)
        text += lineOf(key, e.digest, e.fingerprint);
    if (!writeFileAtomically(std::filesystem::path(m_file), std::string_view(text)).ok)
        return false;
    m_lines = m_entries.size();
    return true;
}

void FingerprintStore::openJournal()
{
    if (m_fd < 0)
        m_fd = ::open(m_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

bool FingerprintStore::holds(const std::string& key) const
{
    std::shared_lock hold(m_lock);
    return m_entries.contains(key);
}

std::optional<std::string> FingerprintStore::digestFor(const std::string& key, const FileFingerprint& now) const
{
    std::shared_lock hold(m_lock);
    const auto it = m_entries.find(key);
    if (it == m_entries.end() || !(it->second.fingerprint == now))
        return std::nullopt;
    return it->second.digest;
}

void FingerprintStore::record(const std::string& key, const FileFingerprint& fingerprint, const std::string& digest)
{
    if (key.empty() || key.find('\n') != std::string::npos || !isDigest(digest))
        return;
    std::lock_guard hold(m_lock);
    // A new key starts with an empty digest, which can't equal a valid one, so it is never
    // mistaken for unchanged. The map keeps the entry even if the append below fails.
    auto& e = m_entries[key];
    if (e.digest == digest && e.fingerprint == fingerprint)
        return;
    e = { digest, fingerprint };
    openJournal();
    // One write per line: a kill leaves whole lines, and at most the last one short.
    if (m_fd >= 0 && writeAll(m_fd, lineOf(key, digest, fingerprint)))
        ++m_lines;
}

void FingerprintStore::record(const std::vector<Record>& records)
{
    std::string lines;
    std::size_t count = 0;
    std::lock_guard hold(m_lock);
    for (const Record& r : records) {
        if (r.key.empty() || r.key.find('\n') != std::string::npos || !isDigest(r.digest))
            continue;
        // A key repeated in the batch is compared with its earlier record: an equal one adds no
        // line, a different one adds a later line that wins on load.
        auto& e = m_entries[r.key];
        if (e.digest == r.digest && e.fingerprint == r.fingerprint)
            continue;
        e = { r.digest, r.fingerprint };
        lines += lineOf(r.key, r.digest, r.fingerprint);
        ++count;
    }
    if (count == 0)
        return;
    openJournal();
    // One write: a kill leaves whole lines, and at most the last one short.
    if (m_fd >= 0 && writeAll(m_fd, lines))
        m_lines += count;
}

void FingerprintStore::forget(const std::function<bool(const std::string& key)>& drop)
{
    std::lock_guard hold(m_lock);
    const std::size_t before = m_entries.size();
    // drop runs with the lock held, so it must not call back into this store.
    if (drop)
        std::erase_if(m_entries, [&](const auto& e) { return drop(e.first); });
    else
        m_entries.clear();
    // Replaced lines alone are reason enough: 3 entries in 5 lines are rewritten as 3 even when
    // nothing was dropped.
    if (m_entries.size() != before || m_lines != m_entries.size())
        if (!rewrite())
            std::filesystem::remove(m_file); // an entry that survived would only be read again
}

void FingerprintStore::flush()
{
    // Held alone, so look-ups and records wait until the sync ends.
    std::lock_guard hold(m_lock);
    if (m_fd >= 0)
        ::fdatasync(m_fd);
}

std::size_t FingerprintStore::size() const
{
    std::shared_lock hold(m_lock);
    return m_entries.size();
}

} // namespace qrvl
