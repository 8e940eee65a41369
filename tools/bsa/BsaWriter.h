#pragma once

// Writing "BSA\0" archives of versions 104 and 105: folders and files in the game's
// hash order, names, per-file compression (zlib for 104, LZ4 frames for 105) done on
// every processor, and the game's size limit.

#include "BsaFormat.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qrvl::bsa {

class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PackItem {
    std::string path;                 // path inside the archive, "folder\name"; case and "/" are normalized
    std::filesystem::path source;     // the file to read, or empty to take `data`
    std::vector<std::uint8_t> data;
};

struct WriteOptions {
    std::uint32_t version = kVersionSkyrim;                      // 104 or 105
    std::uint32_t archiveFlags = kDirectoryNames | kFileNames; // names are always written; Xbox flags refused
    std::uint16_t fileFlags = 0;                                // content kinds
    int level = 9;                                              // zlib 0..9 (104); LZ4 level (105)
    unsigned threads = 0;                                       // compression threads, 0: one per processor
    std::uint64_t maxSize = kMaxArchiveSize;                    // larger archives are refused
    // Files stored uncompressed whatever the archive default (sounds, for example).
    std::function<bool(std::string_view normalizedPath)> keepUncompressed;
};

// Where the archive goes: appended in order, with the directory written last over the
// room kept for it at the start.
class ArchiveSink {
public:
    virtual ~ArchiveSink() = default;
    virtual void append(std::span<const std::uint8_t> bytes) = 0;
    virtual void overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
};

class MemorySink : public ArchiveSink {
public:
    void append(std::span<const std::uint8_t> bytes) override;
    void overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    std::vector<std::uint8_t> bytes;
};

// Writes to a file descriptor from its current end (the temporary file of a replace).
class FdSink : public ArchiveSink {
public:
    explicit FdSink(int fd) : m_fd(fd) {}
    void append(std::span<const std::uint8_t> bytes) override;
    void overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;

private:
    int m_fd;
    std::uint64_t m_size = 0;
};

struct WriteSummary {
    std::uint64_t archiveSize = 0;
    std::uint64_t bytesIn = 0; // the files' own sizes
    std::size_t fileCount = 0;
};

// Builds the archive from items into sink. Throws WriteError on bad names (too long,
// two names with one hash), unreadable sources, an archive past options.maxSize, or
// a failing sink; the sink then holds an incomplete archive that must be thrown away.
WriteSummary writeArchive(const std::vector<PackItem>& items, const WriteOptions& options, ArchiveSink& sink);

} // namespace qrvl::bsa
