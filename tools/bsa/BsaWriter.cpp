/*
 * Turns a list of items into one BSA archive, written front to back with a single return to the
 * start. Items are first planned: grouped by folder hash, sorted, checked for clashes and
 * measured, which fixes the directory's size before any content exists. Zeros are then appended in
 * the directory's place, contents follow in plan order, and the real directory is written over the
 * zeros once offsets and stored sizes are known. Worker threads load and compress contents into
 * slots under one mutex, while the calling thread empties the slots in order and alone touches the
 * sink.
 */
#include "BsaWriter.h"

#include "common/AtomicFile.h"

#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace qrvl::bsa {

void MemorySink::append(std::span<const std::uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }

// Replaces bytes already appended and never grows the buffer.
void MemorySink::overwrite(std::uint64_t offset, std::span<const std::uint8_t> b)
{
    if (offset + b.size() > bytes.size())
        throw WriteError("overwrite past the end of the archive");
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

namespace {

// Loops because one call may write less than asked: if 4096 of 10000 bytes go out, the next call
// starts at byte 4096 with 5904 left. With a position given, pwrite is used, which leaves the
// descriptor's own position alone.
void writeFully(int fd, std::span<const std::uint8_t> b, std::optional<std::uint64_t> at)
{
    std::size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = at ? ::pwrite(fd, b.data() + done, b.size() - done, static_cast<off_t>(*at + done))
                             : ::write(fd, b.data() + done, b.size() - done);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same range is tried again.
            if (errno == EINTR)
                continue;
            throw WriteError(std::string("cannot write the archive: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void FdSink::append(std::span<const std::uint8_t> b)
{
    writeFully(m_fd, b, std::nullopt);
    m_size += b.size();
}

void FdSink::overwrite(std::uint64_t offset, std::span<const std::uint8_t> b)
{
    // m_size counts what this sink appended, while pwrite counts from the start of the file. The
    // two agree when the descriptor starts out at the beginning of an empty file.
    if (offset + b.size() > m_size)
        throw WriteError("overwrite past the end of the archive");
    writeFully(m_fd, b, offset);
}

namespace {

// One file's place in the plan. item indexes the caller's list; size (toggle bit included) and
// offset stay 0 until the writing loop has the finished bytes.
struct PlannedFile {
    std::size_t item;
    std::string name;
    std::uint64_t hash;
    bool compressed;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

struct PlannedFolder {
    std::string name;
    std::uint64_t hash;
    std::vector<PlannedFile> files;
};

void appendBytes(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Little-endian whatever the host's byte order: 104 becomes 68 00 00 00 in hex.
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void appendU64(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    appendU32(out, static_cast<std::uint32_t>(v));
    appendU32(out, static_cast<std::uint32_t>(v >> 32));
}

// compressBound gives the worst case, so the output cannot run out of room. size goes in as the
// capacity and comes back as the length used, to which the buffer is cut.
std::vector<std::uint8_t> deflateBytes(std::span<const std::uint8_t> in, int level)
{
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), level) != Z_OK)
        throw WriteError("zlib compression failed");
    out.resize(size);
    return out;
}

// The bound depends on the preferences, so it and the compression must get the same prefs. The
// result is either a length or an error code, hence the test before it is used as a size.
std::vector<std::uint8_t> lz4FrameBytes(std::span<const std::uint8_t> in, int level)
{
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.compressionLevel = level;
    std::vector<std::uint8_t> out(LZ4F_compressFrameBound(in.size(), &prefs));
    const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
    if (LZ4F_isError(n))
        throw WriteError(std::string("LZ4 compression failed: ") + LZ4F_getErrorName(n));
    out.resize(n);
    return out;
}

// Slot that carries one file from a worker to the writing loop. original is the content's size
// before compression, without the embedded name; a non-empty error means the file could not be
// built.
struct Blob {
    bool ready = false;
    std::vector<std::uint8_t> bytes;
    std::uint64_t original = 0;
    std::string error;
};

} // namespace

// Name checks and the first size check run before anything is appended, so those failures leave
// the sink untouched.
WriteSummary writeArchive(const std::vector<PackItem>& items, const WriteOptions& options, ArchiveSink& sink)
{
    if (options.version != kVersionSkyrim && options.version != kVersionSkyrimSE)
        throw WriteError("cannot write archive version " + std::to_string(options.version) + " (only 104 and 105)");
    if (options.archiveFlags & (kXbox | kXMemCodec))
        throw WriteError("cannot write Xbox archives");
    if (options.version == kVersionSkyrim && (options.level < 0 || options.level > 9))
        throw WriteError("compression level must be 0 to 9");
    // The directory code below writes folder and file names unconditionally, so both flags are
    // forced on to match it.
    const std::uint32_t flags = options.archiveFlags | kDirectoryNames | kFileNames;
    const bool compressDefault = (flags & kCompressedByDefault) != 0;
    const bool embed = hasEmbeddedNames(options.version, flags);

    // Folders and files in the game's order: by hash.
    std::map<std::uint64_t, PlannedFolder> byHash;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string path = normalizeName(items[i].path);
        // Names are stored with a closing NUL, so one inside a name would cut it short for a
        // reader.
        if (path.empty() || path.find('\0') != std::string::npos)
            throw WriteError("unusable file name \"" + items[i].path + "\"");
        const auto cut = path.rfind('\\');
        // A path without a separator goes into the folder ".": "a.txt" becomes "." and "a.txt",
        // while "meshes\x\b.nif" becomes "meshes\x" and "b.nif".
        std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
        std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        // The folder's length byte also counts the closing NUL, so 254 + 1 = 255 is the most it
        // can hold. An embedded path has no NUL, which is why its limit is 255.
        if (folder.size() > 254)
            throw WriteError("folder name longer than 254 characters: " + folder);
        if (embed && path.size() > 255)
            throw WriteError("path longer than 255 characters: " + path);
        const std::uint64_t folderHash = hashFolderName(folder);
        // try_emplace leaves an existing entry alone, so a different name found under the same
        // hash is a collision and not another file for that folder.
        auto [it, added] = byHash.try_emplace(folderHash, PlannedFolder{folder, folderHash, {}});
        if (!added && it->second.name != folder)
            throw WriteError("folders \"" + it->second.name + "\" and \"" + folder + "\" have the same hash");
        // The callback can only turn compression off; it has no effect when the archive default is
        // uncompressed.
        const bool keep = options.keepUncompressed && options.keepUncompressed(path);
        // The hash is taken from path because name has already been moved from when this argument
        // is evaluated.
        it->second.files.push_back({i, std::move(name), hashFileName(path.substr(cut == std::string::npos ? 0 : cut + 1)),
                                    compressDefault && !keep});
    }
    std::vector<PlannedFolder> folders;
    std::uint64_t folderNamesLength = 0;
    std::uint64_t fileNamesLength = 0;
    for (auto& [hash, folder] : byHash) {
        auto& files = folder.files;
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
        // Sorting puts equal hashes side by side, so comparing neighbours finds every clash.
        for (std::size_t j = 1; j < files.size(); ++j)
            if (files[j].hash == files[j - 1].hash)
                throw WriteError(files[j].name == files[j - 1].name
                                     ? "file \"" + folder.name + "\\" + files[j].name + "\" given twice"
                                     : "files \"" + files[j - 1].name + "\" and \"" + files[j].name + "\" in \""
                                           + folder.name + "\" have the same hash");
        // Counts the name and its NUL but not the length byte in front, which dirSize adds on its
        // own.
        folderNamesLength += folder.name.size() + 1;
        for (const auto& f : files)
            fileNamesLength += f.name.size() + 1;
        folders.push_back(std::move(folder));
    }

    // A record is hash 8, count 4 and offset 4 bytes, 16 in all; version 105 adds two zero fields
    // of 4 bytes, giving 24.
    const std::size_t recordSize = options.version == kVersionSkyrimSE ? 24 : 16;
    std::uint64_t dirSize = kHeaderSize + folders.size() * recordSize;
    // Each folder block is a length byte, the name, a NUL and 16 bytes per file: "meshes" with two
    // files takes 1 + 6 + 1 + 32 = 40.
    for (const auto& folder : folders)
        dirSize += 1 + folder.name.size() + 1 + 16 * folder.files.size();
    dirSize += fileNamesLength;
    if (dirSize > options.maxSize)
        throw WriteError("the archive would exceed the size limit");

    // Holds pointers into the folders' vectors, so neither folders nor their file lists may grow
    // or be reordered from here on.
    std::vector<PlannedFile*> order;
    for (auto& folder : folders)
        for (auto& f : folder.files)
            order.push_back(&f);

    sink.append(std::vector<std::uint8_t>(dirSize, 0));

    // Compression runs ahead of the writer on every processor; the window bounds the
    // memory held by finished blobs waiting for their turn.
    unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(order.size(), 1)));
    // With 8 threads, at most 24 files are being built or waiting beyond those the writer has
    // taken.
    const std::size_t window = std::size_t{threads} * 3;
    std::vector<Blob> blobs(order.size());
    std::mutex lock;
    std::condition_variable readyCv, roomCv;
    // next is the first unclaimed index and consumed the number of blobs the writer has taken.
    // Both, with stop and blobs, are touched under lock once the threads run.
    std::size_t next = 0, consumed = 0;
    bool stop = false;

    // Runs without the lock: it reads only shared data that stays unchanged and fills the caller's
    // own blob. Stored order is the embedded path if used, then for a compressed file its original
    // size, then the data.
    auto build = [&](std::size_t k, Blob& blob) {
        const PlannedFile& f = *order[k];
        const PackItem& item = items[f.item];
        std::string loaded;
        std::span<const std::uint8_t> content(item.data);
        if (!item.source.empty()) {
            std::string error;
            if (!readWholeFile(item.source, loaded, &error))
                throw WriteError(error);
            content = {reinterpret_cast<const std::uint8_t*>(loaded.data()), loaded.size()};
        }
        blob.original = content.size();
        if (embed) {
            const std::string full = normalizeName(item.path);
            blob.bytes.push_back(static_cast<std::uint8_t>(full.size()));
            appendBytes(blob.bytes, full);
        }
        if (!f.compressed) {
            blob.bytes.insert(blob.bytes.end(), content.begin(), content.end());
            return;
        }
        if (content.size() > 0xFFFFFFFFu)
            throw WriteError("file too large to compress: " + item.path);
        appendU32(blob.bytes, static_cast<std::uint32_t>(content.size()));
        const auto packed = options.version == kVersionSkyrimSE ? lz4FrameBytes(content, options.level)
                                                                 : deflateBytes(content, options.level);
        blob.bytes.insert(blob.bytes.end(), packed.begin(), packed.end());
    };
    auto worker = [&] {
        for (;;) {
            std::size_t k;
            {
                std::unique_lock guard(lock);
                // Indices are claimed in order, so the blob the writer waits for is claimed before
                // any later one and a full window cannot block it.
                roomCv.wait(guard, [&] { return stop || next >= order.size() || next < consumed + window; });
                if (stop || next >= order.size())
                    return;
                k = next++;
            }
            Blob blob;
            try {
                // An exception leaving a thread would end the program, so its text travels in the
                // blob and the writer throws it again. ready is set in both cases, or the writer
                // would wait forever.
                build(k, blob);
            } catch (const std::exception& e) {
                blob.bytes.clear();
                blob.error = e.what();
            }
            blob.ready = true;
            std::lock_guard guard(lock);
            blobs[k] = std::move(blob);
            readyCv.notify_all();
        }
    };
    std::vector<std::thread> pool;
    // Joins the workers on every way out, throws included, since destroying a running std::thread
    // ends the program. It is declared after the state the workers use, so it is destroyed first,
    // and before the first thread starts.
    struct Joiner {
        std::vector<std::thread>& pool;
        std::mutex& lock;
        bool& stop;
        std::condition_variable& roomCv;
        ~Joiner()
        {
            {
                // Set under the lock so that a worker between testing its condition and going to
                // sleep cannot miss the wake-up.
                std::lock_guard guard(lock);
                stop = true;
            }
            roomCv.notify_all();
            for (auto& t : pool)
                t.join();
        }
    } joiner{pool, lock, stop, roomCv};
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(worker);

    WriteSummary summary;
    std::uint64_t offset = dirSize;
    for (std::size_t k = 0; k < order.size(); ++k) {
        Blob blob;
        {
            std::unique_lock guard(lock);
            readyCv.wait(guard, [&] { return blobs[k].ready; });
            // Moving the blob out releases the slot's memory, and raising consumed lets one more
            // index be claimed.
            blob = std::move(blobs[k]);
            consumed = k + 1;
        }
        roomCv.notify_all();
        PlannedFile& f = *order[k];
        // Blobs are taken in archive order, so the error reported is that of the first failing
        // file in that order, not the first to fail in time.
        if (!blob.error.empty())
            throw WriteError(blob.error);
        if (blob.bytes.size() > kSizeMask)
            throw WriteError("file too large for an archive (1 GiB per file): " + items[f.item].path);
        if (offset + blob.bytes.size() > options.maxSize)
            throw WriteError("the archive would exceed the size limit of "
                             + std::to_string(options.maxSize / (1024 * 1024)) + " MiB");
        f.offset = static_cast<std::uint32_t>(offset);
        // The toggle means "unlike the archive default": a sound kept plain in a compressed
        // archive gets it, a compressed file there does not.
        f.size = static_cast<std::uint32_t>(blob.bytes.size()) | (f.compressed != compressDefault ? kCompressionToggle : 0u);
        sink.append(blob.bytes);
        offset += blob.bytes.size();
        summary.bytesIn += blob.original;
    }

    std::vector<std::uint8_t> dir;
    dir.reserve(dirSize);
    // The explicit length keeps the NUL, which a conversion from the bare literal would drop.
    appendBytes(dir, std::string_view("BSA\0", 4));
    appendU32(dir, options.version);
    appendU32(dir, kHeaderSize);
    appendU32(dir, flags);
    appendU32(dir, static_cast<std::uint32_t>(folders.size()));
    appendU32(dir, static_cast<std::uint32_t>(order.size()));
    appendU32(dir, static_cast<std::uint32_t>(folderNamesLength));
    appendU32(dir, static_cast<std::uint32_t>(fileNamesLength));
    dir.push_back(static_cast<std::uint8_t>(options.fileFlags));
    dir.push_back(static_cast<std::uint8_t>(options.fileFlags >> 8));
    dir.push_back(0);
    dir.push_back(0);
    // Position of the first folder block, right after the header and all folder records.
    std::uint64_t block = kHeaderSize + folders.size() * recordSize;
    for (const auto& folder : folders) {
        appendU64(dir, folder.hash);
        appendU32(dir, static_cast<std::uint32_t>(folder.files.size()));
        if (recordSize == 24)
            appendU32(dir, 0);
        // The format stores this offset with the length of all file names added: a block at 52
        // with 20 bytes of names is recorded as 72.
        appendU32(dir, static_cast<std::uint32_t>(block + fileNamesLength));
        if (recordSize == 24)
            appendU32(dir, 0);
        block += 1 + folder.name.size() + 1 + 16 * folder.files.size();
    }
    for (const auto& folder : folders) {
        dir.push_back(static_cast<std::uint8_t>(folder.name.size() + 1));
        appendBytes(dir, folder.name);
        dir.push_back(0);
        for (const auto& f : folder.files) {
            appendU64(dir, f.hash);
            appendU32(dir, f.size);
            appendU32(dir, f.offset);
        }
    }
    // Names carry no index, so they must follow the same order as the file records above.
    for (const auto* f : order) {
        appendBytes(dir, f->name);
        dir.push_back(0);
    }
    // dir comes out exactly dirSize long because both are summed from the same folders, so it
    // covers the zeros and stops where the first content begins.
    sink.overwrite(0, dir);

    summary.archiveSize = offset;
    summary.fileCount = order.size();
    return summary;
}

} // namespace qrvl::bsa
