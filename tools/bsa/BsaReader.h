#pragma once

// Reading "BSA\0" archives of versions 103, 104 and 105.
//
// Archive::open maps the file, so a large archive is paged in as its files are read,
// never loaded whole. Everything read from the archive is outside input: counts,
// offsets and sizes are checked against the file before use, and a damaged archive is
// a ParseError, never a crash or a read past the end. Names are returned as stored;
// safePathComponents() says whether one may become a path on disk.

#include "BsaFormat.h"
#include "common/ByteReader.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrvl::bsa {

// A file the archive holds but this reader cannot decode (the Xbox codec).
class UnsupportedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FileEntry {
    std::string folder;       // as stored ("." or "" for files at the root)
    std::string name;         // file name as stored, or the embedded path's last part
    std::uint64_t hash = 0;   // as stored (Xbox byte order already undone)
    std::uint32_t sizeField = 0; // raw size field, toggle bit included
    std::uint32_t offset = 0;
    bool compressed = false;  // after the archive default and the toggle bit

    std::uint32_t storedSize() const { return sizeField & kSizeMask; }
    // "folder\name", or the bare name for files at the root.
    std::string path() const;
};

struct FolderEntry {
    std::string name;
    std::uint64_t hash = 0;
    std::uint32_t firstFile = 0; // index into Archive::files()
    std::uint32_t fileCount = 0;
};

// Receives decoded file content in pieces, in order.
using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

class Archive {
public:
    // Maps and parses the archive at path. Throws ParseError for a damaged or
    // unsupported layout and std::runtime_error when the file cannot be opened.
    static Archive open(const std::filesystem::path& path);
    // Parses an archive held in memory; the bytes must outlive the Archive.
    static Archive fromBytes(std::span<const std::uint8_t> bytes);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    std::uint32_t version() const { return m_version; }
    std::uint32_t archiveFlags() const { return m_flags; }
    std::uint16_t fileFlags() const { return m_fileFlags; }
    const std::vector<FolderEntry>& folders() const { return m_folders; }
    const std::vector<FileEntry>& files() const { return m_files; }

    // Streams one file's content to sink. Throws ParseError when its data is damaged
    // and UnsupportedError for the Xbox codec. Safe to call from several threads.
    void extract(const FileEntry& file, const ByteSink& sink) const;
    std::vector<std::uint8_t> read(const FileEntry& file) const;
    // The size the file's content decodes to, as its record states it (not checked
    // against the data). Throws ParseError when the record's data lie outside the archive.
    std::uint64_t statedSize(const FileEntry& file) const;

private:
    struct Mapping;
    Archive() = default;
    void parse();

    std::unique_ptr<Mapping> m_mapping;
    std::span<const std::uint8_t> m_bytes;
    std::uint32_t m_version = 0;
    std::uint32_t m_flags = 0;
    std::uint16_t m_fileFlags = 0;
    std::vector<FolderEntry> m_folders;
    std::vector<FileEntry> m_files;
};

// Splits an archive path into the parts of a relative path on disk, leaving out empty
// and "." parts. Returns nothing when the name could land outside the output folder
// or is not a usable name: "..", a leading separator, a drive letter, a NUL, or no
// file name at all.
std::optional<std::vector<std::string>> safePathComponents(std::string_view archivePath);

} // namespace qrvl::bsa
