/*
 * Writes a version 104 or 105 archive in one forward pass. Files are first grouped and sorted by
 * hash, then zeroed room for the directory is appended to the sink. Worker threads load and
 * compress ahead while the calling thread takes the files in directory order, appends their bytes
 * and notes each offset and size. With those known, the directory is written over the reserved
 * room, so a sink must support both appending and overwriting. Failures surface as WriteError, and
 * the sink may by then hold a partial archive.
 */
#include "BsaWriter.h"

#include "common/AtomicFile.h"

#include <lz4.h>
#include <lz4frame.h>
#include <lz4hc.h>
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

// Replaces bytes already appended and never grows the buffer; a range reaching past the end
// throws.
void MemorySink::overwrite(std::uint64_t offset, std::span<const std::uint8_t> b)
{
    if (offset + b.size() > bytes.size())
        throw WriteError("overwrite past the end of the archive");
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

namespace {

// Writes the whole span or throws. With a position it uses pwrite, which leaves the descriptor's
// own position alone; without one it continues where the last write ended.
void writeFully(int fd, std::span<const std::uint8_t> b, std::optional<std::uint64_t> at)
{
    std::size_t done = 0;
    // The system may take fewer bytes than asked: if 4 of 10 are written, the next round starts at
    // byte 4. An interrupted call is simply repeated.
    while (done < b.size()) {
        const ssize_t n = at ? ::pwrite(fd, b.data() + done, b.size() - done, static_cast<off_t>(*at + done))
                             : ::write(fd, b.data() + done, b.size() - done);
        if (n < 0) {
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
    // Counted only after the write succeeded, as overwrite checks its range against this size.
    m_size += b.size();
}

void FdSink::overwrite(std::uint64_t offset, std::span<const std::uint8_t> b)
{
    if (offset + b.size() > m_size)
        throw WriteError("overwrite past the end of the archive");
    writeFully(m_fd, b, offset);
}

namespace {

// One file's directory record in the making. item indexes the caller's list, since sorting by hash
// loses the original order. size and offset stay 0 until writeArchive has stored the file, and
// size then holds the raw record field, toggle bit included.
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

// Appends the value in little-endian order whatever the machine's own order: 105 becomes the bytes
// 69 00 00 00 in hex.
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

std::vector<std::uint8_t> deflateBytes(std::span<const std::uint8_t> in, int level)
{
    // compressBound gives the worst case, so compress2 cannot run out of room. size goes in as the
    // capacity and comes back as the length used.
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), level) != Z_OK)
        throw WriteError("zlib compression failed");
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> lz4FrameBytes(std::span<const std::uint8_t> in, int level)
{
    // Block size and independence must agree with lz4Blocks, whose output is placed behind a
    // header made here. The content size is left unset, so the header does not depend on the file.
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

// Files larger than one chunk are compressed in chunks on several threads. The chunk
// size is fixed so that the archive's bytes never depend on the thread count.
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kLz4Block = 64 * 1024; // the frame's block size (LZ4F_max64KB)
constexpr std::size_t kWindow = 32 * 1024; // deflate's window: the dictionary of a chunk

// Empty input still counts as one chunk, so it too gets a valid stream. Exactly 1 MiB is one
// chunk, and one byte more makes two.
std::size_t chunkCount(std::size_t size) { return size <= kChunk ? 1 : (size + kChunk - 1) / kChunk; }

// The frame's blocks for one chunk, each compressed on its own as the frame library
// does for independent blocks (a block that does not shrink is stored).
std::vector<std::uint8_t> lz4Blocks(std::span<const std::uint8_t> in, std::size_t chunk, int level)
{
    const std::size_t begin = chunk * kChunk, end = std::min(in.size(), begin + kChunk);
    std::vector<std::uint8_t> out;
    std::vector<char> packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(kLz4Block))));
    for (std::size_t at = begin; at < end; at += kLz4Block) {
        // The last block of the file may be shorter than 64 KiB. Those inside a chunk are full
        // because the chunk size is a multiple of the block size.
        const int size = static_cast<int>(std::min(kLz4Block, end - at));
        const char* src = reinterpret_cast<const char*>(in.data() + at);
        // The output limit of size - 1 makes LZ4 return 0 when a block would not shrink. Levels
        // below the HC minimum use the fast compressor, where a negative level raises the
        // acceleration: -3 gives 4.
        const int n = level < LZ4HC_CLEVEL_MIN
            ? LZ4_compress_fast(src, packed.data(), size, size - 1, level < 0 ? -level + 1 : 1)
            : LZ4_compress_HC(src, packed.data(), size, size - 1, level);
        if (n > 0 && n < size) {
            appendU32(out, static_cast<std::uint32_t>(n));
            out.insert(out.end(), packed.begin(), packed.begin() + n);
        } else {
            // The top bit of a block's size tells the decoder that the bytes which follow are
            // stored as they are.
            appendU32(out, static_cast<std::uint32_t>(size) | 0x80000000u);
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at) + size);
        }
    }
    return out;
}

// One chunk of a zlib stream as raw deflate, primed with the 32 kB before it, ended on
// a byte boundary (the last one with the final block). adler receives the chunk's Adler-32.
std::vector<std::uint8_t> deflateChunk(std::span<const std::uint8_t> in, std::size_t chunk, int level, std::uint32_t& adler)
{
    const std::size_t begin = chunk * kChunk, end = std::min(in.size(), begin + kChunk);
    const bool last = end == in.size();
    z_stream z{};
    // Negative window bits select raw deflate without header or checksum, so the chunks can be
    // joined under the single header and trailer that assemble adds.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw WriteError("zlib compression failed");
    // Frees zlib's state on every way out, including the throws below.
    struct End {
        z_stream& z;
        ~End() { deflateEnd(&z); }
    } ender{z};
    if (begin > 0) {
        // The second chunk starts at 1 MiB and is primed with the 32 KiB before that point. Its
        // matches may reach back there because a decoder has already produced those bytes when it
        // gets to this chunk.
        const std::size_t from = begin > kWindow ? begin - kWindow : 0;
        if (deflateSetDictionary(&z, in.data() + from, static_cast<uInt>(begin - from)) != Z_OK)
            throw WriteError("zlib compression failed");
    }
    // deflateBound assumes a single finishing call; the extra 16 bytes leave room for the marker
    // that a sync flush appends.
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(end - begin)) + 16);
    z.next_in = const_cast<Bytef*>(in.data() + begin);
    z.avail_in = static_cast<uInt>(end - begin);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends on a byte boundary without marking the stream as finished, so the next
    // chunk can follow directly. Only the last chunk may carry the final block, as a decoder stops
    // there.
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // Leftover input or an unexpected status would mean a truncated chunk, so both are errors.
    if (rc != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0)
        throw WriteError("zlib compression failed");
    out.resize(out.size() - z.avail_out);
    adler = static_cast<std::uint32_t>(adler32(1, in.data() + begin, static_cast<uInt>(end - begin)));
    return out;
}

// The zlib header compress2 writes for a level.
void appendZlibHeader(std::vector<std::uint8_t>& out, int level)
{
    const unsigned levelFlags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (levelFlags << 6);
    // zlib requires the two header bytes, read as a big-endian number, to be a multiple of 31.
    // Level 6 starts as 0x7880, which leaves remainder 3, so 28 is added to give 0x789C.
    header += 31 - header % 31;
    out.push_back(static_cast<std::uint8_t>(header >> 8));
    out.push_back(static_cast<std::uint8_t>(header));
}

// The state of one file on its way through the Compressor. The counters and flags change under its
// lock, while the worker that took a piece fills the matching buffers without it. content points
// into loaded or into the caller's item, so a job must not be moved while in use.
struct FileJob {
    std::string loaded; // a source file's bytes
    std::span<const std::uint8_t> content;
    std::size_t chunks = 0;
    std::size_t nextChunk = 0;
    // Chunks finished, as opposed to nextChunk, which counts those handed out. The file is ready
    // when this reaches chunks.
    std::size_t doneChunks = 0;
    bool loading = false;
    bool loaded_ = false;
    // One buffer per chunk, in file order; for an uncompressed file the single buffer stays empty.
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint32_t> adlers;
    std::string error;
};

// A compressed file's data after its size: the codec's stream from the chunks.
void assemble(std::vector<std::uint8_t>& bytes, const FileJob& job, const WriteOptions& options)
{
    // A single chunk came from deflateBytes or lz4FrameBytes and is already a complete stream,
    // with its own header and end.
    if (job.chunks == 1) {
        bytes.insert(bytes.end(), job.out[0].begin(), job.out[0].end());
        return;
    }
    if (options.version == kVersionSkyrimSE) {
        // The frame's header: that of an empty frame, whose end mark follows it.
        static const std::vector<std::uint8_t> empty = lz4FrameBytes({}, 0);
        // Drops the empty frame's 4-byte end mark, since a decoder would stop there before
        // reaching the blocks.
        bytes.insert(bytes.end(), empty.begin(), empty.end() - 4);
        for (const auto& o : job.out)
            bytes.insert(bytes.end(), o.begin(), o.end());
        appendU32(bytes, 0); // end mark
        return;
    }
    appendZlibHeader(bytes, options.level);
    // 1 is the Adler-32 of no data, the neutral start for combining.
    uLong adler = 1;
    for (std::size_t c = 0; c < job.chunks; ++c) {
        bytes.insert(bytes.end(), job.out[c].begin(), job.out[c].end());
        // Every chunk but the last is 1 MiB; content of 2.5 MiB gives 1, 1 and 0.5 MiB.
        // adler32_combine needs the length of the part being added, or the sum comes out wrong.
        const std::size_t size = std::min(kChunk, job.content.size() - c * kChunk);
        adler = adler32_combine(adler, job.adlers[c], static_cast<z_off_t>(size));
    }
    // The zlib trailer is big-endian, unlike the archive's own fields, so appendU32 would not do
    // here.
    for (int i = 3; i >= 0; --i)
        bytes.push_back(static_cast<std::uint8_t>(adler >> (8 * i)));
}

void checkOptions(const WriteOptions& options)
{
    if (options.version != kVersionSkyrim && options.version != kVersionSkyrimSE)
        throw WriteError("cannot write archive version " + std::to_string(options.version) + " (only 104 and 105)");
    if (options.archiveFlags & (kXbox | kXMemCodec))
        throw WriteError("cannot write Xbox archives");
    // The range holds for zlib only. Version 105 passes its level on to LZ4, which also accepts
    // negative and higher ones.
    if (options.version == kVersionSkyrim && (options.level < 0 || options.level > 9))
        throw WriteError("compression level must be 0 to 9");
}

// A folder's block in the directory: its name with length and end, then a record per file.
std::uint64_t folderBlockSize(const PlannedFolder& folder) { return 1 + folder.name.size() + 1 + 16 * folder.files.size(); }

// The directory layout before any file data exists. Both lengths count each name with its closing
// NUL, but not the length byte in front of a folder name.
struct Plan {
    std::vector<PlannedFolder> folders; // by hash, each one's files by hash
    std::uint64_t folderNamesLength = 0;
    std::uint64_t fileNamesLength = 0;
};

// Folders and files in the game's order: by hash.
Plan planFolders(const std::vector<PackItem>& items, const WriteOptions& options, bool compressDefault, bool embed)
{
    // The map keyed by hash both gathers a folder's files, however the items are ordered, and
    // yields the folders in ascending hash order.
    std::map<std::uint64_t, PlannedFolder> byHash;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string path = normalizeName(items[i].path);
        if (path.empty() || path.find('\0') != std::string::npos)
            throw WriteError("unusable file name \"" + items[i].path + "\"");
        // Files without a folder go into one named ".", so every file has a folder record above
        // it.
        const auto cut = path.rfind('\\');
        std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
        std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        // The length byte in the directory also counts the closing NUL, so 254 characters is the
        // most it can express.
        if (folder.size() > 254)
            throw WriteError("folder name longer than 254 characters: " + folder);
        // Only an embedded path is limited this way: its length byte counts no NUL, so 255 still
        // fits.
        if (embed && path.size() > 255)
            throw WriteError("path longer than 255 characters: " + path);
        const std::uint64_t folderHash = hashFolderName(folder);
        auto [it, added] = byHash.try_emplace(folderHash, PlannedFolder{folder, folderHash, {}});
        // An existing entry with another name is a hash collision. Merging the two would file one
        // folder's content under the other's name.
        if (!added && it->second.name != folder)
            throw WriteError("folders \"" + it->second.name + "\" and \"" + folder + "\" have the same hash");
        // The callback sees the normalized path, in lower case with backslashes. It is consulted
        // for every file but can only turn compression off.
        const bool keep = options.keepUncompressed && options.keepUncompressed(path);
        it->second.files.push_back({i, std::move(name), hashFileName(path.substr(cut == std::string::npos ? 0 : cut + 1)),
                                    compressDefault && !keep});
    }
    Plan plan;
    for (auto& [hash, folder] : byHash) {
        auto& files = folder.files;
        // Sorting puts equal hashes side by side, so comparing neighbours finds every clash,
        // whether it is a repeated file or two names that collide.
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
        for (std::size_t j = 1; j < files.size(); ++j)
            if (files[j].hash == files[j - 1].hash)
                throw WriteError(files[j].name == files[j - 1].name
                                     ? "file \"" + folder.name + "\\" + files[j].name + "\" given twice"
                                     : "files \"" + files[j - 1].name + "\" and \"" + files[j].name + "\" in \""
                                           + folder.name + "\" have the same hash");
        plan.folderNamesLength += folder.name.size() + 1;
        for (const auto& f : files)
            plan.fileNamesLength += f.name.size() + 1;
        plan.folders.push_back(std::move(folder));
    }
    return plan;
}

// Compression runs ahead of the writer on every processor, a large file split into
// chunks so that it keeps them all busy; the writer takes the files in the directory's
// order, so the bytes do not depend on the thread count. Loaded and compressed bytes not
// yet written are held to a budget; the file the writer waits for is always taken.
class Compressor {
public:
    // Holds references to all three arguments, which must outlive it. The job list gets its full
    // size here and is never resized, so references to jobs stay valid in all threads.
    Compressor(const std::vector<PackItem>& items, const std::vector<PlannedFile*>& order, const WriteOptions& options)
        : m_items(items), m_order(order), m_options(options), m_jobs(order.size())
    {
        // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one.
        unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
        threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(order.size(), 1)));
        for (unsigned t = 0; t < threads; ++t)
            m_pool.emplace_back([this] { work(); });
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    // Also runs when writeArchive throws midway. Workers finish the piece in hand, then see m_stop
    // in take and return; setting it under the lock keeps a worker about to wait from missing it.
    ~Compressor()
    {
        {
            std::lock_guard guard(m_lock);
            m_stop = true;
        }
        m_workCv.notify_all();
        for (auto& t : m_pool)
            t.join();
    }

    // File k of the order, loaded and compressed (its error set if either failed).
    const FileJob& waitFor(std::size_t k)
    {
        FileJob& job = m_jobs[k];
        std::unique_lock guard(m_lock);
        // Exempts this file from the budget. The wake-up is needed because workers may all be
        // asleep on a full budget, and without it the writer could wait forever.
        m_writing = k;
        m_workCv.notify_all();
        // A failed load sets chunks to 0, which also satisfies this test, so the writer wakes and
        // finds the error. No worker changes the job afterwards, so it can be read without the
        // lock.
        m_readyCv.wait(guard, [&] { return job.loaded_ && job.doneChunks == job.chunks; });
        return job;
    }

    // File k is written: its bytes go, the job stays marked as taken.
    void release(std::size_t k)
    {
        FileJob& job = m_jobs[k];
        {
            std::lock_guard guard(m_lock);
            // Mirrors exactly what work added for this job: content plus every output buffer. The
            // sizes must be read before the buffers are emptied below.
            m_held -= job.content.size();
            for (const auto& o : job.out)
                m_held -= o.size();
            job.content = {};
            // Swapping with an empty string gives the memory back, where clear() could keep the
            // capacity.
            std::string().swap(job.loaded);
            job.out = {};
            job.adlers = {};
        }
        // Workers held back by the budget may now load further files.
        m_workCv.notify_all();
    }

private:
    // Runs without the lock; the loading flag keeps other workers off this job until work marks it
    // as loaded.
    void load(std::size_t k)
    {
        FileJob& job = m_jobs[k];
        const PlannedFile& f = *m_order[k];
        const PackItem& item = m_items[f.item];
        if (!item.source.empty()) {
            std::string error;
            if (!readWholeFile(item.source, job.loaded, &error))
                throw WriteError(error);
            job.content = {reinterpret_cast<const std::uint8_t*>(job.loaded.data()), job.loaded.size()};
        } else {
            // No copy is made, so the caller's data must stay in place until the file is written.
            job.content = item.data;
        }
        // storedBytes puts the uncompressed size in front of the data as 32 bits.
        if (f.compressed && job.content.size() > 0xFFFFFFFFu)
            throw WriteError("file too large to compress: " + item.path);
        // An uncompressed file gets one chunk that does no work, so it passes through the same
        // bookkeeping as the others.
        job.chunks = f.compressed ? chunkCount(job.content.size()) : 1;
        // Sized before any chunk is handed out, so that workers can fill separate elements at the
        // same time without the vectors moving.
        job.out.resize(job.chunks);
        job.adlers.resize(job.chunks);
    }

    void compress(std::size_t k, std::size_t c)
    {
        FileJob& job = m_jobs[k];
        if (!m_order[k]->compressed)
            return;
        const bool lz4 = m_options.version == kVersionSkyrimSE;
        if (job.chunks == 1) {
            job.out[0] = lz4 ? lz4FrameBytes(job.content, m_options.level) : deflateBytes(job.content, m_options.level);
            return;
        }
        if (lz4)
            job.out[c] = lz4Blocks(job.content, c, m_options.level);
        else
            job.out[c] = deflateChunk(job.content, c, m_options.level, job.adlers[c]);
    }

    // The next piece of work: a chunk to compress, or a file to load (chunk npos).
    std::optional<std::pair<std::size_t, std::size_t>> take(std::unique_lock<std::mutex>& guard)
    {
        // Called with the lock held and returns with it held. An empty result ends the worker.
        for (;;) {
            if (m_stop)
                return std::nullopt;
            // Moves past jobs with nothing left to hand out, so later scans need not start from
            // the beginning.
            while (m_firstOpen < m_jobs.size() && m_jobs[m_firstOpen].loaded_
                   && m_jobs[m_firstOpen].nextChunk >= m_jobs[m_firstOpen].chunks)
                ++m_firstOpen;
            if (m_firstOpen >= m_jobs.size())
                return std::nullopt;
            for (std::size_t k = m_firstOpen; k < m_jobs.size(); ++k) {
                FileJob& job = m_jobs[k];
                // Chunks of loaded files go first and ignore the budget, since finishing them is
                // what lets the writer free memory.
                if (job.loaded_ && job.nextChunk < job.chunks)
                    return std::make_pair(k, job.nextChunk++);
                if (!job.loaded_ && !job.loading) {
                    // Over budget, only the file the writer waits for may still be loaded.
                    // Stopping here rather than skipping ahead keeps the loads in writing order.
                    if (m_held >= kBudget && k != m_writing)
                        break;
                    job.loading = true;
                    return std::make_pair(k, std::string::npos);
                }
                if (m_held >= kBudget)
                    break;
            }
            // Gives up the lock while asleep; the loop then looks at everything again, so a
            // wake-up without new work does no harm.
            m_workCv.wait(guard);
        }
    }

    void work()
    {
        std::unique_lock guard(m_lock);
        while (auto piece = take(guard)) {
            const auto [k, c] = *piece;
            FileJob& job = m_jobs[k];
            // Loading and compressing happen outside the lock, which is what lets the workers run
            // in parallel.
            guard.unlock();
            std::string error;
            // An exception leaving a thread would end the whole process, so it is kept as text for
            // the writer to throw.
            try {
                if (c == std::string::npos)
                    load(k);
                else
                    compress(k, c);
            } catch (const std::exception& e) {
                error = e.what();
            }
            guard.lock();
            if (c == std::string::npos) {
                job.loaded_ = true;
                job.loading = false;
                m_held += job.content.size();
                if (!error.empty()) {
                    job.error = error;
                    // With no chunks the job counts as finished and no worker tries to compress
                    // it.
                    job.chunks = 0;
                }
            } else {
                m_held += job.out[c].size();
                // Keeps the first error of a file. The chunk is still counted as done, as the
                // writer would otherwise never wake.
                if (!error.empty() && job.error.empty())
                    job.error = error;
                ++job.doneChunks;
            }
            if (job.loaded_ && job.doneChunks == job.chunks)
                m_readyCv.notify_all();
            // A finished load may have opened several chunks, so all waiting workers are called.
            m_workCv.notify_all();
        }
    }

    // 512 MiB, or 128 MiB where pointers are 32 bits. The test comes before a load, so files
    // already being worked on can push the total above it.
    static constexpr std::uint64_t kBudget = std::uint64_t{sizeof(void*) == 4 ? 128u : 512u} << 20;
    const std::vector<PackItem>& m_items;
    const std::vector<PlannedFile*>& m_order;
    const WriteOptions& m_options;
    std::vector<FileJob> m_jobs;
    std::mutex m_lock;
    std::condition_variable m_readyCv, m_workCv;
    std::size_t m_firstOpen = 0; // jobs before it have every chunk taken
    std::size_t m_writing = 0; // the job the writer waits for
    // Bytes of content and compressed output in jobs not yet released, including content that lies
    // in the caller's memory.
    std::uint64_t m_held = 0;
    bool m_stop = false;
    std::vector<std::thread> m_pool;
};

// A file's stored bytes: its embedded name, then its data (a compressed one after its size).
void storedBytes(std::vector<std::uint8_t>& bytes, const PackItem& item, const PlannedFile& f, const FileJob& job,
                 const WriteOptions& options, bool embed)
{
    bytes.clear();
    if (embed) {
        const std::string full = normalizeName(item.path);
        // Length without a closing NUL; planFolders has already limited the path to 255 characters
        // when names are embedded.
        bytes.push_back(static_cast<std::uint8_t>(full.size()));
        appendBytes(bytes, full);
    }
    if (f.compressed) {
        appendU32(bytes, static_cast<std::uint32_t>(job.content.size()));
        assemble(bytes, job, options);
    } else {
        bytes.insert(bytes.end(), job.content.begin(), job.content.end());
    }
}

// The header, the folder records, the folder blocks and the file names, once every file's
// offset and size are known.
std::vector<std::uint8_t> directoryBytes(const Plan& plan, const std::vector<PlannedFile*>& order,
                                         const WriteOptions& options, std::uint32_t flags, std::size_t recordSize,
                                         std::uint64_t dirSize)
{
    std::vector<std::uint8_t> dir;
    dir.reserve(dirSize);
    // The explicit length keeps the NUL in the signature, which a plain literal would lose.
    appendBytes(dir, std::string_view("BSA\0", 4));
    appendU32(dir, options.version);
    appendU32(dir, kHeaderSize);
    appendU32(dir, flags);
    appendU32(dir, static_cast<std::uint32_t>(plan.folders.size()));
    appendU32(dir, static_cast<std::uint32_t>(order.size()));
    appendU32(dir, static_cast<std::uint32_t>(plan.folderNamesLength));
    appendU32(dir, static_cast<std::uint32_t>(plan.fileNamesLength));
    dir.push_back(static_cast<std::uint8_t>(options.fileFlags));
    dir.push_back(static_cast<std::uint8_t>(options.fileFlags >> 8));
    dir.push_back(0);
    dir.push_back(0);
    // Position of the first folder block, right behind the folder records.
    std::uint64_t block = kHeaderSize + plan.folders.size() * recordSize;
    for (const auto& folder : plan.folders) {
        appendU64(dir, folder.hash);
        appendU32(dir, static_cast<std::uint32_t>(folder.files.size()));
        // Version 105 records are 24 bytes: hash, count, zero, offset, zero. Version 104 leaves
        // out both zeros and has 16.
        if (recordSize == 24)
            appendU32(dir, 0);
        // The format stores a block's position plus the length of all file names. With one folder
        // and "a.dds" in version 104, the block lies at 36 + 16 = 52 and 58 is stored.
        appendU32(dir, static_cast<std::uint32_t>(block + plan.fileNamesLength));
        if (recordSize == 24)
            appendU32(dir, 0);
        block += folderBlockSize(folder);
    }
    for (const auto& folder : plan.folders) {
        dir.push_back(static_cast<std::uint8_t>(folder.name.size() + 1));
        appendBytes(dir, folder.name);
        dir.push_back(0);
        for (const auto& f : folder.files) {
            appendU64(dir, f.hash);
            appendU32(dir, f.size);
            appendU32(dir, f.offset);
        }
    }
    // File records carry no names, so this list must follow the same order as the records for the
    // two to be matched.
    for (const auto* f : order) {
        appendBytes(dir, f->name);
        dir.push_back(0);
    }
    return dir;
}

} // namespace

WriteSummary writeArchive(const std::vector<PackItem>& items, const WriteOptions& options, ArchiveSink& sink)
{
    checkOptions(options);
    // Both name tables are written in every case, so their flags are set whatever the caller
    // passed.
    const std::uint32_t flags = options.archiveFlags | kDirectoryNames | kFileNames;
    const bool compressDefault = (flags & kCompressedByDefault) != 0;
    const bool embed = hasEmbeddedNames(options.version, flags);
    Plan plan = planFolders(items, options, compressDefault, embed);

    const std::size_t recordSize = options.version == kVersionSkyrimSE ? 24 : 16;
    // Must equal what directoryBytes produces, or the directory would overlap the first file or
    // leave a gap. Folder "textures" with only "a.dds" takes 36 + 16 + 6 + 26 = 84 bytes in
    // version 104.
    std::uint64_t dirSize = kHeaderSize + plan.folders.size() * recordSize + plan.fileNamesLength;
    for (const auto& folder : plan.folders)
        dirSize += folderBlockSize(folder);
    // Checked before the sink receives anything.
    if (dirSize > options.maxSize)
        throw WriteError("the archive would exceed the size limit");

    // Pointers into the plan's vectors, so the plan must not gain, lose or move files from here
    // on. Offsets and sizes set through them reach directoryBytes.
    std::vector<PlannedFile*> order;
    for (auto& folder : plan.folders)
        for (auto& f : folder.files)
            order.push_back(&f);

    // The directory's room first; it is written once every file's place is known.
    sink.append(std::vector<std::uint8_t>(dirSize, 0));

    WriteSummary summary;
    std::uint64_t offset = dirSize;
    {
        // The block ends the Compressor, and with it the worker threads, before the directory is
        // written.
        Compressor compressor(items, order, options);
        std::vector<std::uint8_t> bytes;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const FileJob& job = compressor.waitFor(k);
            PlannedFile& f = *order[k];
            if (!job.error.empty())
                throw WriteError(job.error);
            storedBytes(bytes, items[f.item], f, job, options, embed);
            // The record keeps 30 bits for the size, so the embedded name and the size prefix
            // count towards the limit too.
            if (bytes.size() > kSizeMask)
                throw WriteError("file too large for an archive (1 GiB per file): " + items[f.item].path);
            if (offset + bytes.size() > options.maxSize)
                throw WriteError("the archive would exceed the size limit of "
                                 + std::to_string(options.maxSize / (1024 * 1024)) + " MiB");
            f.offset = static_cast<std::uint32_t>(offset);
            // The toggle marks a file that departs from the archive's default: in a compressed
            // archive, one that keepUncompressed held back.
            f.size = static_cast<std::uint32_t>(bytes.size()) | (f.compressed != compressDefault ? kCompressionToggle : 0u);
            sink.append(bytes);
            offset += bytes.size();
            summary.bytesIn += job.content.size();
            // Comes last in the round, because job.content is emptied by it.
            compressor.release(k);
        }
    }

    // Every offset and size is set by now, so the zeroed room at the start can be filled in.
    sink.overwrite(0, directoryBytes(plan, order, options, flags, recordSize, dirSize));
    summary.archiveSize = offset;
    summary.fileCount = order.size();
    return summary;
}

} // namespace qrvl::bsa
