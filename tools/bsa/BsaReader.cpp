/*
 * Reads BSA archives from a memory-mapped file or a caller's buffer. Opening runs parse(), which
 * checks the header and fills the folder and file lists; file contents are decoded later, when
 * extract() streams them to a sink. read() collects that stream in a vector, and statedSize()
 * looks up the size without decoding. Damage is reported as a ParseError with a byte position.
 * safePathComponents() stands apart and splits an archive path into parts for use on disk.
 */
#include "BsaReader.h"

#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrvl::bsa {

// Owns the mapped memory that m_bytes views. The address stays null for an empty file and for
// fromBytes(), so there is nothing to unmap.
struct Archive::Mapping {
    void* address = nullptr;
    std::size_t size = 0;
    ~Mapping()
    {
        if (address)
            ::munmap(address, size);
    }
};

namespace {

// Upper limit of 262144 bytes for one decompressed piece; larger files reach the sink in several
// pieces.
constexpr std::size_t kChunk = 1 << 18;

// Most files in an archive are small; a full chunk for each would cost more than the
// decoding.
std::size_t bufferSize(std::uint32_t expected) { return std::clamp<std::size_t>(expected, 1, kChunk); }

std::string stripNul(std::string_view s)
{
    if (!s.empty() && s.back() == '\0')
        s.remove_suffix(1);
    return std::string(s);
}

// Xbox archives keep the hash's low word little-endian and its high word big-endian.
std::uint64_t readHash(ByteReader& r, bool xbox)
{
    const std::uint32_t low = r.u32();
    std::uint32_t high = r.u32();
    if (xbox)
        high = __builtin_bswap32(high);
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

void splitPath(std::string_view full, std::string& folder, std::string& name)
{
    const auto cut = full.find_last_of("\\/");
    if (cut == std::string_view::npos) {
        folder.clear();
        name = std::string(full);
    } else {
        folder = std::string(full.substr(0, cut));
        name = std::string(full.substr(cut + 1));
    }
}

// Decodes a zlib stream piece by piece and requires it to give exactly the expected number of
// bytes. Pieces already handed to the sink are not taken back when a later one fails.
void inflateTo(std::span<const std::uint8_t> in, std::uint32_t expected, const ByteSink& sink)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        throw std::runtime_error("cannot start zlib");
    // Releases the zlib state on every way out, including exceptions from the sink.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    std::vector<std::uint8_t> buf(bufferSize(expected));
    std::uint64_t produced = 0;
    for (;;) {
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        const int ret = inflate(&zs, Z_NO_FLUSH);
        const std::size_t got = buf.size() - zs.avail_out;
        produced += got;
        // Checked before the sink call, so the sink never receives more than the stated size.
        if (produced > expected)
            ByteReader::fail("zlib data larger than its stated size", 0);
        if (got)
            sink({buf.data(), got});
        if (ret == Z_STREAM_END)
            break;
        // The output buffer is fresh in each round, so no progress means that the input ran out
        // before the stream's end.
        if (ret == Z_BUF_ERROR)
            ByteReader::fail("truncated zlib data", in.size() - zs.avail_in);
        if (ret != Z_OK)
            ByteReader::fail(std::string("damaged zlib data: ") + (zs.msg ? zs.msg : "error"), in.size() - zs.avail_in);
    }
    if (produced != expected)
        ByteReader::fail("zlib data smaller than its stated size", in.size() - zs.avail_in);
}

// LZ4 counterpart of inflateTo(), with the same size rules.
void lz4FrameTo(std::span<const std::uint8_t> in, std::uint32_t expected, const ByteSink& sink)
{
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
        throw std::runtime_error("cannot start LZ4");
    struct Free {
        LZ4F_dctx* c;
        ~Free() { LZ4F_freeDecompressionContext(c); }
    } freeCtx{ctx};
    std::vector<std::uint8_t> buf(bufferSize(expected));
    const std::uint8_t* src = in.data();
    std::size_t left = in.size();
    std::uint64_t produced = 0;
    for (;;) {
        std::size_t dstSize = buf.size();
        // LZ4F_decompress takes the available sizes in these two variables and returns the amounts
        // consumed and written in them, so they are set anew each round.
        std::size_t srcSize = left;
        const std::size_t ret = LZ4F_decompress(ctx, buf.data(), &dstSize, src, &srcSize, nullptr);
        if (LZ4F_isError(ret))
            ByteReader::fail(std::string("damaged LZ4 data: ") + LZ4F_getErrorName(ret), in.size() - left);
        src += srcSize;
        left -= srcSize;
        produced += dstSize;
        if (produced > expected)
            ByteReader::fail("LZ4 data larger than its stated size", in.size() - left);
        if (dstSize)
            sink({buf.data(), dstSize});
        // Zero means that the frame is complete; other non-error values only hint at how much
        // input to pass next.
        if (ret == 0)
            break;
        // Without this check a cut-off frame would loop forever, since no input is left and no
        // output comes.
        if (srcSize == 0 && dstSize == 0)
            ByteReader::fail("truncated LZ4 data", in.size() - left);
    }
    if (produced != expected)
        ByteReader::fail("LZ4 data smaller than its stated size", in.size() - left);
}

} // namespace

std::string FileEntry::path() const
{
    // Files at the archive's root have an empty folder or "."; both give the bare name.
    if (folder.empty() || folder == ".")
        return name;
    return folder + "\\" + name;
}

// Defaulted here, where Mapping is a complete type and can be deleted. A move leaves the mapped
// address unchanged, so the view in m_bytes stays valid.
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Archive Archive::open(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("Cannot read " + path.string() + ": not a regular file");
    }
    Archive a;
    a.m_mapping = std::make_unique<Mapping>();
    // A 32-bit build maps at most half its address space: every archive the game reads
    // (up to kMaxArchiveSize), nothing larger.
    const auto mappable = std::max<std::uintmax_t>(std::numeric_limits<std::size_t>::max() / 2, kMaxArchiveSize);
    if (static_cast<std::uintmax_t>(st.st_size) > mappable) {
        ::close(fd);
        throw std::runtime_error("Cannot map " + path.string() + ": " + std::to_string(st.st_size)
            + " bytes are too large for this build (at most " + std::to_string(mappable) + ")");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero. An empty file is left unmapped and parse() refuses it as too
    // short for a header.
    if (size > 0) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            // close() may change errno, so the reason is saved first.
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("Cannot map " + path.string() + ": " + std::strerror(err));
        }
        // The mapping outlasts the descriptor, which can be closed below. Once stored here, it is
        // also released if parse() throws.
        a.m_mapping->address = p;
        a.m_mapping->size = size;
        a.m_bytes = {static_cast<const std::uint8_t*>(p), size};
    }
    ::close(fd);
    a.parse();
    return a;
}

Archive Archive::fromBytes(std::span<const std::uint8_t> bytes)
{
    Archive a;
    // The bytes are viewed, not copied: the caller must keep them alive and unchanged while the
    // archive is in use.
    a.m_bytes = bytes;
    a.parse();
    return a;
}

// Works in order: header, folder records, each folder's block of file records, the file name
// table, and last the names embedded in file data. Later steps rely on counts checked by earlier
// ones.
void Archive::parse()
{
    ByteReader r(m_bytes);
    if (r.remaining() < kHeaderSize)
        r.fail("too short for an archive header");
    if (r.chars(4) != std::string_view("BSA\0", 4))
        r.fail("not a BSA archive", 0);
    m_version = r.u32();
    if (m_version != kVersionOblivion && m_version != kVersionSkyrim && m_version != kVersionSkyrimSE)
        r.fail("unsupported archive version " + std::to_string(m_version), 4);
    const std::uint32_t folderOffset = r.u32();
    m_flags = r.u32();
    const std::uint32_t folderCount = r.u32();
    const std::uint32_t fileCount = r.u32();
    const std::uint32_t folderNamesLength = r.u32();
    const std::uint32_t fileNamesLength = r.u32();
    m_fileFlags = r.u16();
    r.u16();

    const bool xbox = (m_flags & kXbox) != 0;
    const bool dirNames = (m_flags & kDirectoryNames) != 0;
    const bool fileNames = (m_flags & kFileNames) != 0;
    const bool embedded = hasEmbeddedNames(m_version, m_flags);
    // Names can come from the two tables or from the file data; one table alone is enough only
    // when embedded names supply the other half.
    if (!(dirNames && fileNames) && !embedded)
        r.fail("the archive has no folder and file names, so its files cannot be named", 12);

    // Version 105 records have 8 more bytes: a word after the count and one after the offset, both
    // skipped below.
    const std::size_t recordSize = m_version == kVersionSkyrimSE ? 24 : 16;
    r.seek(folderOffset);
    r.requireElements(folderCount, recordSize);
    {
        // The file records are spread over the folder blocks, so their total is checked against
        // the whole archive. This bounds fileCount before it is used to reserve memory.
        ByteReader whole(m_bytes);
        whole.requireElements(fileCount, 16);
    }

    struct RawFolder {
        std::uint64_t hash;
        std::uint32_t count;
        std::uint32_t offset;
    };
    std::vector<RawFolder> raw(folderCount);
    for (auto& f : raw) {
        f.hash = readHash(r, xbox);
        f.count = r.u32();
        if (recordSize == 24)
            r.u32();
        f.offset = r.u32();
        if (recordSize == 24)
            r.u32();
    }

    m_folders.reserve(folderCount);
    m_files.reserve(fileCount);
    const bool compressedDefault = (m_flags & kCompressedByDefault) != 0;
    for (const auto& f : raw) {
        // Stored offsets include the length of the file name table. With a table of 200 bytes, an
        // offset of 1000 means byte 800. A smaller offset than the length would wrap around in the
        // subtraction.
        if (f.offset < fileNamesLength)
            r.fail("folder record points before the start of the file", folderOffset);
        ByteReader b(m_bytes, r.order());
        b.seek(static_cast<std::size_t>(f.offset) - fileNamesLength);
        FolderEntry folder;
        folder.hash = f.hash;
        // A folder's files lie next to each other in m_files, from firstFile on, for fileCount
        // entries.
        folder.firstFile = static_cast<std::uint32_t>(m_files.size());
        folder.fileCount = f.count;
        if (dirNames) {
            const std::uint8_t len = b.u8();
            folder.name = stripNul(b.chars(len));
        }
        // Comparing with what is left avoids an overflowing sum; the subtraction cannot wrap
        // because this check keeps m_files within fileCount.
        if (f.count > fileCount - m_files.size())
            b.fail("folders hold more files than the header counts");
        b.requireElements(f.count, 16);
        for (std::uint32_t i = 0; i < f.count; ++i) {
            FileEntry file;
            file.folder = folder.name;
            file.hash = readHash(b, xbox);
            file.sizeField = b.u32();
            file.offset = b.u32();
            // The toggle inverts the default: in an archive compressed by default, a file with the
            // bit set is stored plain.
            file.compressed = compressedDefault != ((file.sizeField & kCompressionToggle) != 0);
            m_files.push_back(std::move(file));
        }
        m_folders.push_back(std::move(folder));
    }
    if (m_files.size() != fileCount)
        r.fail("folders hold fewer files than the header counts", 20);

    if (fileNames) {
        // The name table follows the last file record. With folderOffset 36, 2 folders of 16
        // bytes, 20 bytes of folder names and 3 files, it starts at 36 + 32 + 22 + 48 = 138; the
        // 22 includes one length byte per folder. The sum is 64-bit so that large counts cannot
        // wrap.
        const std::uint64_t namesAt = std::uint64_t{folderOffset} + std::uint64_t{folderCount} * recordSize
            + (dirNames ? std::uint64_t{folderNamesLength} + folderCount : 0) + std::uint64_t{fileCount} * 16;
        if (namesAt > m_bytes.size())
            r.fail("file names past the end of the file", 28);
        ByteReader all(m_bytes);
        all.seek(static_cast<std::size_t>(namesAt));
        // A reader of its own keeps names from running on into the file data behind the table.
        ByteReader names(all.take(std::min<std::size_t>(fileNamesLength, all.remaining())));
        if (names.size() != fileNamesLength)
            r.fail("file names past the end of the file", 28);
        for (auto& file : m_files) {
            try {
                // The table holds no indexes: names belong to files purely by order, so m_files
                // must still be in record order.
                file.name = std::string(names.zstring());
            } catch (const ParseError& e) {
                // The offset counts from the start of the table, so namesAt makes it absolute.
                throw ParseError("file name table too short", namesAt + e.offset());
            }
        }
    }

    // Without both name tables the names come from the data of each file.
    if (!(dirNames && fileNames)) {
        for (auto& file : m_files) {
            ByteReader d(m_bytes);
            d.seek(file.offset);
            const std::uint8_t len = d.u8();
            std::string folder, name;
            splitPath(d.chars(len), folder, name);
            if (!dirNames)
                file.folder = folder;
            if (!fileNames)
                file.name = name;
        }
        // The folder takes the name found in its first file. An empty folder has no data to read
        // one from and stays unnamed.
        if (!dirNames)
            for (auto& folder : m_folders)
                if (folder.fileCount > 0)
                    folder.name = m_files[folder.firstFile].folder;
    }
}

void Archive::extract(const FileEntry& file, const ByteSink& sink) const
{
    // Offset and size are 32-bit values whose sum can exceed 32 bits, so it is formed in 64.
    const std::uint64_t end = std::uint64_t{file.offset} + file.storedSize();
    if (end > m_bytes.size())
        throw ParseError("file data past the end of the archive", file.offset);
    ByteReader d(m_bytes.subspan(file.offset, file.storedSize()));
    try {
        // An embedded name, a length byte and its characters, precedes the contents and counts
        // towards the stored size.
        if (hasEmbeddedNames(m_version, m_flags))
            d.skip(d.u8());
        if (!file.compressed) {
            // Plain data goes out as one piece whatever its size, and the sink is called even for
            // an empty file.
            sink(d.take(d.remaining()));
            return;
        }
        if (m_version == kVersionSkyrim && (m_flags & kXMemCodec))
            throw UnsupportedError("compressed with the Xbox codec (XMem), which cannot be decoded here");
        // Compressed data starts with its unpacked size, which the decoders enforce.
        const std::uint32_t original = d.u32();
        const auto packed = d.take(d.remaining());
        if (m_version == kVersionSkyrimSE)
            lz4FrameTo(packed, original, sink);
        else
            inflateTo(packed, original, sink);
    } catch (const ParseError& e) {
        // Offsets inside the file's data, made absolute for the message.
        std::string what = e.what();
        // The old suffix gives a position relative to this file's data and would contradict the
        // absolute one passed along.
        const auto cut = what.rfind(" (at byte ");
        throw ParseError(cut == std::string::npos ? what : what.substr(0, cut), file.offset + e.offset());
    }
}

// For compressed files this is the size the archive claims, read without decoding; whether the
// data matches shows only in extract().
std::uint64_t Archive::statedSize(const FileEntry& file) const
{
    const std::uint64_t end = std::uint64_t{file.offset} + file.storedSize();
    if (end > m_bytes.size())
        throw ParseError("file data past the end of the archive", file.offset);
    ByteReader d(m_bytes.subspan(file.offset, file.storedSize()));
    if (hasEmbeddedNames(m_version, m_flags))
        d.skip(d.u8());
    if (!file.compressed)
        return d.remaining();
    return d.u32();
}

std::vector<std::uint8_t> Archive::read(const FileEntry& file) const
{
    std::vector<std::uint8_t> out;
    extract(file, [&](std::span<const std::uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    return out;
}

// Splits at both kinds of separator: "a\.\b/c.dds" gives "a", "b", "c.dds". Names that are empty,
// hold a NUL, start at a root or drive, or contain ".." give nullopt.
std::optional<std::vector<std::string>> safePathComponents(std::string_view archivePath)
{
    if (archivePath.empty() || archivePath.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (archivePath.front() == '\\' || archivePath.front() == '/')
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    bool first = true;
    // The last part sets start to size + 1, which ends the loop; with a trailing separator, one
    // more round sees an empty part and skips it.
    while (start <= archivePath.size()) {
        auto stop = archivePath.find_first_of("\\/", start);
        if (stop == std::string_view::npos)
            stop = archivePath.size();
        const auto part = archivePath.substr(start, stop - start);
        start = stop + 1;
        // Refuses "C:\x" and also "C:x". A drive letter counts only in the first part.
        if (first && part.size() >= 2 && part[1] == ':'
            && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z')))
            return std::nullopt;
        first = false;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return std::nullopt;
        parts.emplace_back(part);
    }
    // Reached by names such as ".", which leave nothing to create.
    if (parts.empty())
        return std::nullopt;
    return parts;
}

} // namespace qrvl::bsa
