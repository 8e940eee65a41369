#pragma once

// The ini objects behind the settings file and the two shared stores.
//
// File format (the profile format the program's files use): "[Section]" lines open a
// section, "key=value" lines follow. Section and key names match without regard to
// (ASCII) case, blanks around names and values are ignored, a value in matching quotes
// ("..." or '...') reads without them. Lines before the first section and lines without
// "=" are ignored by reads; when a section or key occurs twice the first one counts.
// Text is UTF-8; a UTF-8 byte-order mark is skipped. Lines end in "\n" or "\r\n"; new
// lines are written in the style the file already uses ("\n" for a new file).
//
// None of these classes locks: one thread at a time per object. TThreadsafeInifile
// (ThreadsafeInifile.h) adds the lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrvl {

// A store operation that could not be carried out (file cannot be written or read).
// what() names the file and the reason. The object stays usable after it.
class IniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether a key name can be written and read back as itself: no line break, no "=", not
// blank, and not a "[" with a "]" after it (the line would read as a section).
bool IsStorableKey(std::string_view ident);

// Days since 1899-12-30 with the time of day as fraction, as the stores' date values count.
using TDateTime = double;

// The operations every ini kind offers. Reads of a missing file, section or key give the
// default; writes throw IniError when they cannot be stored.
class CustomIniFile {
public:
    virtual ~CustomIniFile() = default;

    virtual std::string ReadString(std::string_view section, std::string_view ident, std::string_view def) = 0;
    virtual void WriteString(std::string_view section, std::string_view ident, std::string_view value) = 0;
    // Replaces list with the key names of the section, in file order.
    virtual void ReadSection(std::string_view section, std::vector<std::string>& list) = 0;
    // Replaces list with the section names, in file order.
    virtual void ReadSections(std::vector<std::string>& list) = 0;
    // Replaces list with the section's lines as "key=value" (value as read), in file order.
    virtual void ReadSectionValues(std::string_view section, std::vector<std::string>& list) = 0;
    // Removes every section of that name with its keys; nothing when missing.
    virtual void EraseSection(std::string_view section) = 0;
    // Removes one key; nothing when missing.
    virtual void DeleteKey(std::string_view section, std::string_view ident) = 0;
    // Removes several keys of one section in one step (one flush); missing ones are skipped.
    virtual void DeleteKeys(std::string_view section, const std::vector<std::string>& idents);
    // Writes several keys of one section, as WriteString would one after the other; the file
    // kind does it in one write where it can.
    virtual void WriteStrings(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values);
    virtual bool SectionExists(std::string_view section);
    virtual bool ValueExists(std::string_view section, std::string_view ident);
    // Writes a memory copy back; nothing for the kinds that write through.
    virtual void UpdateFile() {}
    // A descriptor to flush (fdatasync) and close for the writes whose flush was deferred
    // (see IniFile::deferFlushes), or -1 when there is nothing to flush.
    virtual int takeFlushHandle() { return -1; }
    // Whether a deferred flush is waiting (see takeFlushHandle).
    virtual bool flushPending() const { return false; }

    // A read that leaves the object as it is, for an owner that lets readers in side by
    // side (excluding only writers): first the file's status, taken without any lock
    // (it reads the disk only), then the look-up under the readers' lock, which gives
    // the value when the object's copy is still the file as that status shows it and
    // nothing when the file must be read again first (a plain ReadString, exclusively).
    struct DiskStatus {
        int error = 0; // errno of the status call, 0 when it succeeded
        bool regular = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
    };
    // False for the kinds that have no such read.
    virtual bool diskStatus(DiskStatus& status) const
    {
        (void)status;
        return false;
    }
    virtual std::optional<std::string> ReadStringIfCurrent(
        const DiskStatus& status, std::string_view section, std::string_view ident, std::string_view def) const
    {
        (void)status, (void)section, (void)ident, (void)def;
        return std::nullopt;
    }

    // Typed values, all stored as text through ReadString/WriteString.
    // Integers: strict decimal (optional sign, digits, 32-bit range) else the default.
    std::int32_t ReadInteger(std::string_view section, std::string_view ident, std::int32_t def);
    void WriteInteger(std::string_view section, std::string_view ident, std::int32_t value);
    // A stored whole number other than 0 is true; anything else not a number gives def.
    bool ReadBool(std::string_view section, std::string_view ident, bool def);
    void WriteBool(std::string_view section, std::string_view ident, bool value); // "1" / "0"
    // Floats in the C locale's shortest round-trip form.
    double ReadFloat(std::string_view section, std::string_view ident, double def);
    void WriteFloat(std::string_view section, std::string_view ident, double value);
    // Dates "YYYY-MM-DD", times "HH:MM:SS", date-times "YYYY-MM-DD HH:MM:SS".
    TDateTime ReadDate(std::string_view section, std::string_view ident, TDateTime def);
    TDateTime ReadDateTime(std::string_view section, std::string_view ident, TDateTime def);
    TDateTime ReadTime(std::string_view section, std::string_view ident, TDateTime def);
    void WriteDate(std::string_view section, std::string_view ident, TDateTime value);
    void WriteDateTime(std::string_view section, std::string_view ident, TDateTime value);
    void WriteTime(std::string_view section, std::string_view ident, TDateTime value);
};

// The file kind: every read sees the file as it is on disk, every write is in the file
// when the call returns. Built for a section of hundreds of thousands of keys:
// - the file is parsed once and indexed; it is parsed again only when its size,
//   modification time or inode changed since this object last saw it (a same-size
//   change by someone else within one file-time tick can go unnoticed);
// - a value of unchanged length is overwritten in place, a new key in the file's last
//   section (or a new section) is appended, a deleted key is blanked in place (its line
//   becomes spaces, which reads ignore); anything else rewrites the file atomically
//   (temporary file and rename), which also drops the blanked lines;
// - with syncWrites (the default) every write is flushed to disk (fdatasync) before the
//   call returns. Deletions are written through but ride on the next flush, so that
//   clearing many keys one by one does not wait for the disk each time.
// A process killed at any moment leaves a file that parses, in which every completed
// call is present and the one in progress is either whole or absent.
// A missing file reads as empty and is created by the first write (its folder must exist).
class IniFile : public CustomIniFile {
public:
    explicit IniFile(std::filesystem::path path, bool syncWrites = true);
    ~IniFile() override;
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // For an owner that locks around this object (TThreadsafeInifile): in-place and
    // appended writes skip their own flush, and the owner flushes through
    // takeFlushHandle() after releasing its lock, so that concurrent writers share disk
    // flushes instead of queueing behind each other's. Whole-file rewrites still flush.
    void deferFlushes(bool on) { m_deferFlushes = on; }
    int takeFlushHandle() override;
    bool flushPending() const override { return m_flushPending; }
    bool diskStatus(DiskStatus& status) const override;
    std::optional<std::string> ReadStringIfCurrent(
        const DiskStatus& status, std::string_view section, std::string_view ident, std::string_view def) const override;

    std::string ReadString(std::string_view section, std::string_view ident, std::string_view def) override;
    void WriteString(std::string_view section, std::string_view ident, std::string_view value) override;
    void ReadSection(std::string_view section, std::vector<std::string>& list) override;
    void ReadSections(std::vector<std::string>& list) override;
    void ReadSectionValues(std::string_view section, std::vector<std::string>& list) override;
    void EraseSection(std::string_view section) override;
    void DeleteKey(std::string_view section, std::string_view ident) override;
    void DeleteKeys(std::string_view section, const std::vector<std::string>& idents) override;
    // Keys whose values keep their length are written in place and new keys of the last
    // section appended in one write (a kill leaves each key whole or absent); anything else
    // goes key by key.
    void WriteStrings(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values) override;
    bool SectionExists(std::string_view section) override;
    bool ValueExists(std::string_view section, std::string_view ident) override;

    struct Index; // the parsed file; opaque

private:
    void refresh();
    // The current index, for a change: throws when the file could not be read.
    Index& writableIndex();
    void rewrite(const std::string& content);
    struct Patch {
        std::size_t offset;
        std::string bytes;
    };
    // Writes pieces in place and/or appends, flushes (or defers the flush) and keeps the
    // cached text and file identity in step, so the next call need not re-read.
    void patch(const std::vector<Patch>& patches, const std::string* append, bool flush = true);

    std::filesystem::path m_path;
    bool m_syncWrites;
    bool m_deferFlushes = false;
    bool m_flushPending = false;
    std::unique_ptr<Index> m_index;
};

// The memory kind: the file is read once at construction (missing: empty); reads and
// writes use the copy; UpdateFile writes the whole copy back atomically.
class MemIniFile : public CustomIniFile {
public:
    explicit MemIniFile(std::filesystem::path path);
    ~MemIniFile() override;

    std::string ReadString(std::string_view section, std::string_view ident, std::string_view def) override;
    void WriteString(std::string_view section, std::string_view ident, std::string_view value) override;
    void ReadSection(std::string_view section, std::vector<std::string>& list) override;
    void ReadSections(std::vector<std::string>& list) override;
    void ReadSectionValues(std::string_view section, std::vector<std::string>& list) override;
    void EraseSection(std::string_view section) override;
    void DeleteKey(std::string_view section, std::string_view ident) override;
    void UpdateFile() override;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> values; // key, value as read
    };
    Section* find(std::string_view section);

    std::filesystem::path m_path;
    std::vector<Section> m_sections;
};

// The registry kind on Linux: the key aFilename (for example "Software\Quarvell") under
// the current user's root is kept as an ini file of the file kind under
// $XDG_CONFIG_HOME (else ~/.config) + "/Quarvell/registry/", one file per key, named
// after the key with separators as "/" folders; sections are its subkeys. The access
// mask is accepted for the interface's sake; the user's own files need no other rights.
// Key names with "." or ".." components, or empty ones, throw IniError.
class RegistryIniFile : public IniFile {
public:
    RegistryIniFile(std::string_view key, std::uint32_t access);

    // The file a key is kept in (for tests and the docs).
    static std::filesystem::path fileForKey(std::string_view key);
};

} // namespace qrvl
