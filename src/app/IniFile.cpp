/*
 * Reads and edits an ini file through a copy in memory with an index of its sections and keys.
 * Ordinary reads call refresh, which reads the file again only when its status on disk has
 * changed; ReadStringIfCurrent works from a status its caller supplies. Writes refresh first, then
 * either patch the file, by overwriting bytes in place or appending, or rewrite it whole when a
 * length changes in the middle. Index entries are offsets into the copy, so text and index must
 * change together. When a write fails on disk or leaves an unexpected size, loaded is cleared and
 * the next refresh reads anew.
 */
#include "app/IniFile.h"
#include "common/AsciiCase.h"
#include "common/Trim.h"

#include "common/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace qrvl {

namespace {

// Just under 2^32, so every offset into an accepted text fits the 32 bits of Entry.
constexpr std::size_t kMaxIniSize = 0xFFFFFFF0u;

// A value as reads return it: trimmed, and without one pair of matching quotes.
std::string_view readValue(std::string_view raw)
{
    auto v = trimmedBlanks(raw);
    // Only one pair goes and blanks inside it stay. The size test keeps a lone quote from counting
    // as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

// The error number is passed in, as calls made before the message is built could overwrite errno.
std::string describe(const std::filesystem::path& path, const char* what, int err)
{
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

} // namespace

bool IsStorableKey(std::string_view ident)
{
    // A line that starts with "[" and holds a "]" reads as a section.
    const std::string_view name = trimmedBlanks(ident);
    // Forbidden characters are sought in the untrimmed name, since that is what gets written. "[x"
    // can be stored, but "[x]y" cannot.
    return ident.find_first_of("\r\n=") == std::string_view::npos && !name.empty()
        && !(name.front() == '[' && name.find(']') != std::string_view::npos);
}

namespace {

// Names and values that would change the file's structure if written as they are.
void checkWritable(const std::filesystem::path& path, std::string_view section, std::string_view ident,
                   std::string_view value)
{
    // A "=" in a value is fine, because a line is split at its first one. A "]" in a section name
    // would end the header early: "[a]b]" reads as "a".
    auto bad = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    if (bad(section) || bad(value) || section.find(']') != std::string_view::npos || !IsStorableKey(ident))
        throw IniError("Cannot store this name or value in " + path.string() +
                       ": line breaks, \"]\" in a section name, \"=\" in a key name and empty key names are not allowed");
}

// One key line, held as positions in Index::text. They stay true through same-length overwrites,
// but not when bytes before them are added or removed. For "key=12" at offset 100, eq is 103, the
// value starts at 104 and lineEnd is 106.
struct Entry {
    // Offsets into the text; 32 bits keep a 200,000-key index small (files are capped at 4 GiB).
    std::uint32_t lineStart = 0;
    std::uint32_t lineEnd = 0; // excludes the line break ("\r\n" or "\n"); the value ends here
    std::uint32_t eq = 0;      // the "=" between key and value
    bool deleted = false;

    std::size_t keyStart() const { return lineStart; }
    std::size_t keyEnd() const { return eq; }
    std::size_t valueStart() const { return std::size_t(eq) + 1; }
    std::size_t valueEnd() const { return lineEnd; }
};

struct SectionIndex {
    // EraseSection cuts from here up to end.
    std::size_t headerStart = 0;
    std::size_t end = 0;        // where the next section line starts, or the end of the text
    std::size_t lastLineEnd = 0; // end of the section's last key line (or of its header line), line break included
    std::string name;
    std::vector<Entry> entries;
    // Open addressing over entry numbers (+1; 0 is empty), hashed by the lower-case key.
    // Every entry is in it, in file order, so along a probe chain an earlier line of a
    // key comes before a later one; deleted entries stay as markers until the next
    // rebuild, which lets a later line of the same key show through, as it should.
    std::vector<std::uint32_t> slots;
    // Filled slots, including those of entries deleted since the last rebuild; addEntry judges by
    // it how full the table is.
    std::size_t used = 0;
};

// Letters are folded as in equalsIgnoringAsciiCase, which entry() compares with; if the two
// differed, a key could be present and not be found.
std::uint64_t keyHash(std::string_view key)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : key) {
        h = (h ^ static_cast<unsigned char>(asciiLower(c))) * 1099511628211ULL;
    }
    // FNV's low bits are weak for keys that differ only near their end; mix before masking.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}


} // namespace

namespace {

// Both sides of sameFile come from the same stat fields, so a status taken by diskStatus can be
// compared with the one kept from a read or write.
CustomIniFile::DiskStatus statusOf(const struct stat& st)
{
    CustomIniFile::DiskStatus s;
    s.regular = S_ISREG(st.st_mode);
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.modifiedSec = st.st_mtim.tv_sec;
    s.modifiedNsec = st.st_mtim.tv_nsec;
    s.changedSec = st.st_ctim.tv_sec;
    s.changedNsec = st.st_ctim.tv_nsec;
    return s;
}

} // namespace

using DiskStatus = CustomIniFile::DiskStatus;

// The copy and what is known about it. With loaded false nothing is known and the next refresh
// reads; loaded without exists is a missing file, which reads as empty; unreadable makes writes
// throw the stored reason.
struct IniFile::Index {
    bool loaded = false;
    bool exists = false;
    bool unreadable = false;
    std::string unreadableReason;
    // These fields up to ctime are the status of the file the text was taken from, compared in
    // sameFile.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    // Changed by every write and rename and settable by no one: a file rewritten to the
    // same size with its modification time put back still shows here.
    timespec ctime{};
    // Parsing starts here; otherwise the mark would hide a section header on the first line.
    std::size_t bodyStart = 0; // after a byte-order mark
    std::string text;
    // Taken from the first line break of the file and used for each added line.
    std::string eol = "\n";
    std::size_t blankBytes = 0; // bytes of lines blanked by DeleteKey
    std::vector<SectionIndex> sections;
    // Positions rather than pointers, because sections moves its elements when it grows.
    std::unordered_map<std::string, std::size_t> firstSection; // lower-case name -> sections index

    // Whether the copy is the file with that status (taken successfully).
    bool sameFile(const DiskStatus& st) const
    {
        return st.device == static_cast<std::uint64_t>(dev) && st.inode == static_cast<std::uint64_t>(ino) &&
            st.size == static_cast<std::uint64_t>(size) && st.modifiedSec == mtime.tv_sec &&
            st.modifiedNsec == mtime.tv_nsec && st.changedSec == ctime.tv_sec && st.changedNsec == ctime.tv_nsec;
    }

    // Leaves the flags and the file's status alone; the caller sets those that change.
    void clear()
    {
        text.clear();
        sections.clear();
        firstSection.clear();
        blankBytes = 0;
        eol = "\n";
        bodyStart = 0;
    }

    // The view points into text and is void as soon as text changes.
    std::string_view keyText(const Entry& e) const
    {
        return trimmedBlanks(std::string_view(text).substr(e.keyStart(), e.keyEnd() - e.keyStart()));
    }

    // Needs a table whose size is a power of two and which has a free slot: the mask relies on the
    // first, and the probe would never end without the second.
    void slotIn(SectionIndex& sec, std::size_t entry)
    {
        const std::size_t mask = sec.slots.size() - 1;
        std::size_t i = keyHash(keyText(sec.entries[entry])) & mask;
        while (sec.slots[i] != 0)
            i = (i + 1) & mask;
        sec.slots[i] = static_cast<std::uint32_t>(entry + 1);
        ++sec.used;
    }

    void indexEntries(SectionIndex& sec)
    {
        std::size_t live = 0;
        for (const Entry& e : sec.entries)
            live += !e.deleted;
        // Doubling from 16 keeps the size a power of two and at least half the slots free. For 7
        // live entries 16 is enough; for 20, 42 are needed, which gives 64.
        std::size_t cap = 16;
        while (cap < live * 2 + 2)
            cap *= 2;
        sec.slots.assign(cap, 0);
        sec.used = 0;
        for (std::size_t i = 0; i < sec.entries.size(); ++i)
            if (!sec.entries[i].deleted)
                slotIn(sec, i);
    }

    void addEntry(SectionIndex& sec, const Entry& e)
    {
        sec.entries.push_back(e);
        // The entry is already in the list, so a rebuild covers it. With 16 slots the eighth entry
        // still fits, while the ninth makes 18 > 16 and rebuilds, which also drops the markers of
        // deleted entries.
        if ((sec.used + 1) * 2 > sec.slots.size())
            indexEntries(sec);
        else
            slotIn(sec, sec.entries.size() - 1);
    }

    void parse()
    {
        sections.clear();
        firstSection.clear();
        blankBytes = 0;
        bodyStart = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        const auto firstBreak = text.find('\n');
        eol = (firstBreak != std::string::npos && firstBreak > 0 && text[firstBreak - 1] == '\r') ? "\r\n" : "\n";
        std::string_view all(text);
        std::size_t pos = bodyStart;
        SectionIndex* current = nullptr;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            const std::size_t next = nl == std::string::npos ? text.size() : nl + 1;
            std::size_t end = nl == std::string::npos ? text.size() : nl;
            // Without this the "\r" would count as part of the value, and replacing the value
            // would damage the line break.
            if (end > pos && text[end - 1] == '\r')
                --end;
            std::string_view line = all.substr(pos, end - pos);
            std::string_view t = trimmedBlanks(line);
            const std::size_t close = t.find(']');
            // Text after the "]" is ignored. A line that starts with "[" but has no "]" can still
            // be a key line.
            if (!t.empty() && t.front() == '[' && close != std::string_view::npos) {
                if (current)
                    current->end = pos;
                sections.emplace_back();
                // Set again after each emplace_back, which may have moved the sections.
                current = &sections.back();
                current->headerStart = pos;
                current->lastLineEnd = next;
                current->name = std::string(trimmedBlanks(t.substr(1, close - 1)));
                // emplace keeps the earlier number, so when a section name is repeated, look-ups
                // see only the first one.
                firstSection.emplace(asciiLowered(current->name), sections.size() - 1);
            } else if (current) {
                // Lines before the first header belong to no section and are never indexed. A
                // comment line that holds a "=" is indexed like any key, with its comment sign as
                // part of the name.
                const std::size_t eq = line.find('=');
                if (eq != std::string_view::npos) {
                    Entry e;
                    e.lineStart = static_cast<std::uint32_t>(pos);
                    e.lineEnd = static_cast<std::uint32_t>(end);
                    e.eq = static_cast<std::uint32_t>(pos + eq);
                    current->entries.push_back(e);
                    current->lastLineEnd = next;
                } else if (!t.empty() && t.find_first_not_of(' ') == std::string_view::npos &&
                           line.size() == t.size()) {
                    blankBytes += line.size();
                }
            }
            pos = next;
        }
        if (current)
            current->end = text.size();
        // Done last, when each section's entries are complete, so each table is sized once.
        for (auto& sec : sections)
            indexEntries(sec);
    }

    // Folds and trims the name just as parse() did for the map. The pointer holds only until
    // sections changes.
    SectionIndex* section(std::string_view name)
    {
        auto it = firstSection.find(asciiLowered(trimmedBlanks(name)));
        return it == firstSection.end() ? nullptr : &sections[it->second];
    }

    // Gives the first line of the key in file order that is not deleted, or null. The free slots
    // kept by addEntry and indexEntries are what ends the probe for an unknown key.
    Entry* entry(SectionIndex& sec, std::string_view ident)
    {
        ident = trimmedBlanks(ident);
        if (sec.slots.empty())
            return nullptr;
        const std::size_t mask = sec.slots.size() - 1;
        for (std::size_t i = keyHash(ident) & mask; sec.slots[i] != 0; i = (i + 1) & mask) {
            Entry& e = sec.entries[sec.slots[i] - 1];
            if (!e.deleted && equalsIgnoringAsciiCase(keyText(e), ident))
                return &e;
        }
        return nullptr;
    }

    std::string_view keyOf(const Entry& e) const
    {
        return trimmedBlanks(std::string_view(text).substr(e.keyStart(), e.keyEnd() - e.keyStart()));
    }
    std::string_view valueOf(const Entry& e) const
    {
        return readValue(std::string_view(text).substr(e.valueStart(), e.valueEnd() - e.valueStart()));
    }

    // The text without the lines DeleteKey blanked (lines of nothing but spaces).
    std::string withoutBlankedLines() const
    {
        std::string out;
        out.reserve(text.size());
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            const std::size_t next = nl == std::string::npos ? text.size() : nl + 1;
            std::size_t end = nl == std::string::npos ? text.size() : nl;
            if (end > pos && text[end - 1] == '\r')
                --end;
            std::string_view line = std::string_view(text).substr(pos, end - pos);
            // An empty line is kept. A blanked key line is never empty, since it held at least its
            // "=".
            const bool blanked = !line.empty() && line.find_first_not_of(' ') == std::string_view::npos;
            if (!blanked)
                out.append(text, pos, next - pos);
            pos = next;
        }
        return out;
    }
};

IniFile::IniFile(std::filesystem::path path, bool syncWrites)
    : m_path(std::move(path)), m_syncWrites(syncWrites), m_index(std::make_unique<Index>())
{
}

IniFile::~IniFile() = default;

// Writes begin here, so the offsets they use come from a copy just compared with the disk.
IniFile::Index& IniFile::writableIndex()
{
    refresh();
    if (m_index->unreadable)
        throw IniError(m_index->unreadableReason);
    return *m_index;
}

// Records failures instead of throwing. The copy is emptied first, so reads of an unreadable file
// give defaults, while writes learn the reason through writableIndex.
void IniFile::refresh()
{
    Index& ix = *m_index;
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0) {
        const int err = errno;
        // ENOTDIR means that part of the path above is not a folder, so the file cannot exist
        // there either.
        const bool missing = err == ENOENT || err == ENOTDIR;
        if (ix.loaded && !ix.exists && !ix.unreadable && missing)
            return;
        ix.clear();
        ix.loaded = true;
        ix.exists = false;
        ix.unreadable = !missing;
        ix.unreadableReason = missing ? std::string() : describe(m_path, "Cannot read", err);
        return;
    }
    // An unreadable file never passes this test, so it is tried again on each call and recovers
    // once it can be read.
    if (ix.loaded && ix.exists && !ix.unreadable && ix.sameFile(statusOf(st)))
        return;

    ix.clear();
    ix.loaded = true;
    ix.exists = true;
    ix.unreadable = false;
    // Checked before opening, as opening a pipe could block.
    if (!S_ISREG(st.st_mode)) {
        ix.unreadable = true;
        ix.unreadableReason = "Cannot use " + m_path.string() + ": not a regular file";
        return;
    }
    int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ix.unreadable = true;
        ix.unreadableReason = describe(m_path, "Cannot read", errno);
        return;
    }
    // The identity is taken before reading: a change during the read shows at the next call.
    struct stat fst {};
    ::fstat(fd, &fst);
    std::string text;
    // The size is only a hint; the loop reads to the end even if the file has grown.
    text.reserve(static_cast<std::size_t>(fst.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ix.unreadable = true;
            ix.unreadableReason = describe(m_path, "Cannot read", errno);
            ::close(fd);
            return;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.size() >= kMaxIniSize) {
        ix.unreadable = true;
        ix.unreadableReason = "Cannot use " + m_path.string() + ": too large for an ini file";
        return;
    }
    // Set only after a complete read, so a partial text is never parsed.
    ix.dev = fst.st_dev;
    ix.ino = fst.st_ino;
    ix.size = fst.st_size;
    ix.mtime = fst.st_mtim;
    ix.ctime = fst.st_ctim;
    ix.text = std::move(text);
    ix.parse();
}

namespace {

// Closes on every way out, including the throws in patch.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Continues after short writes and interruptions. at counts only for positioned writes, and on
// failure errno is left for the caller's message.
bool writeAll(int fd, const char* p, std::size_t n, off_t at, bool positioned)
{
    while (n > 0) {
        ssize_t w = positioned ? ::pwrite(fd, p, n, at) : ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0) {
            // A write of zero bytes sets no errno, and trying again might never end.
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return true;
}

} // namespace

// Writes to the file first and then makes the same change in ix.text. Patches must replace bytes
// with as many others, or all later offsets would shift. Entries for appended lines are the
// caller's job, and only if loaded is still true afterwards, because otherwise the copy may not
// match the disk.
void IniFile::patch(const std::vector<Patch>& patches, const std::string* append, bool flush)
{
    const std::filesystem::path& path = m_path;
    const bool sync = m_syncWrites && flush;
    bool* deferred = m_deferFlushes ? &m_flushPending : nullptr;
    Index& ix = *m_index;
    if (ix.unreadable)
        throw IniError(ix.unreadableReason);
    // Checked before the file is opened, so a refused append changes nothing.
    if (append && ix.text.size() + append->size() >= kMaxIniSize)
        throw IniError("Cannot write " + path.string() + ": too large for an ini file");
    const bool creating = !ix.exists;
    Fd f;
    // Only an append may create the file; overwriting one that has vanished must fail. Callers
    // pass patches or an append, not both, as O_APPEND would send positioned writes to the end.
    f.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND | O_CREAT : 0), 0666);
    if (f.fd < 0) {
        const int err = errno;
        ix.loaded = false;
        throw IniError(describe(path, "Cannot write", err));
    }
    for (const auto& p : patches) {
        if (!writeAll(f.fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.offset), true)) {
            const int err = errno;
            ix.loaded = false;
            throw IniError(describe(path, "Cannot write", err));
        }
    }
    if (append) {
        // One write call: a kill cannot leave half a line. A failed write is cut back off
        // so that no partial line stays behind.
        if (!writeAll(f.fd, append->data(), append->size(), 0, false)) {
            const int err = errno;
            if (::ftruncate(f.fd, static_cast<off_t>(ix.text.size())) != 0) {
                // Nothing more to do; the next read sees what is there.
            }
            ix.loaded = false;
            throw IniError(describe(path, "Cannot write", err));
        }
    }
    // When deferring, the flush is only noted here, and takeFlushHandle later gives out a
    // descriptor for it.
    if (sync && deferred)
        *deferred = true;
    else if (sync && ::fdatasync(f.fd) != 0) {
        const int err = errno;
        ix.loaded = false;
        throw IniError(describe(path, "Cannot flush", err));
    }
    struct stat st {};
    // Taken after the write and through the same descriptor, so the next refresh does not mistake
    // this write for someone else's. A failure does not throw, since the data is already written.
    if (::fstat(f.fd, &st) != 0) {
        ix.loaded = false;
        return;
    }
    // The name of a new file is stored in its folder, which needs a flush of its own.
    if (creating && sync) { // rare: flushed at once, also when deferring
        auto folder = path.parent_path();
        if (folder.empty())
            folder = ".";
        Fd d;
        d.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d.fd >= 0)
            ::fsync(d.fd);
    }
    for (const auto& p : patches)
        ix.text.replace(p.offset, p.bytes.size(), p.bytes);
    if (append)
        ix.text += *append;
    ix.exists = true;
    ix.dev = st.st_dev;
    ix.ino = st.st_ino;
    ix.size = st.st_size;
    ix.mtime = st.st_mtim;
    ix.ctime = st.st_ctim;
    if (static_cast<std::size_t>(st.st_size) != ix.text.size())
        ix.loaded = false; // someone else wrote too: read it again next time
}

// Ownership of the descriptor passes to the caller, who must close it. -1 means that nothing is
// pending or that the file could not be opened; the request counts as taken either way.
int IniFile::takeFlushHandle()
{
    if (!m_flushPending)
        return -1;
    m_flushPending = false;
    return ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Replaces the whole file and indexes the new text. content must not be ix.text itself, because
// clear() empties that before the copy is made; callers build a separate string.
void IniFile::rewrite(const std::string& content)
{
    Index& ix = *m_index;
    if (ix.unreadable)
        throw IniError(ix.unreadableReason);
    // A linked file is replaced where it really lives, so the link stays a link.
    std::error_code ec;
    std::filesystem::path target = m_path;
    if (std::filesystem::is_symlink(m_path, ec)) {
        auto real = std::filesystem::canonical(m_path, ec);
        if (!ec)
            target = real;
    }
    auto result = writeFileAtomically(target, std::string_view(content));
    if (!result.ok) {
        ix.loaded = false;
        throw IniError(result.error);
    }
    struct stat st {};
    // Another size means that someone else has written since, so content is not taken as the state
    // of the file.
    if (::stat(m_path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != content.size()) {
        ix.loaded = false;
        return;
    }
    ix.clear();
    ix.text = content;
    ix.exists = true;
    ix.dev = st.st_dev;
    ix.ino = st.st_ino;
    ix.size = st.st_size;
    ix.mtime = st.st_mtim;
    ix.ctime = st.st_ctim;
    ix.parse();
}

// A failed stat is an answer too: the result is still true and the reason is in status.error. The
// index is not touched.
bool IniFile::diskStatus(DiskStatus& status) const
{
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0) {
        status = DiskStatus{};
        status.error = errno;
        return true;
    }
    status = statusOf(st);
    return true;
}

// No value means that the copy cannot answer for this status and the file would have to be read. A
// missing file, section or key is a real answer and gives def.
std::optional<std::string> IniFile::ReadStringIfCurrent(
    const DiskStatus& status, std::string_view section, std::string_view ident, std::string_view def) const
{
    // The same test as refresh(), so that this answers exactly when refresh() would not read.
    Index& ix = *m_index;
    if (!ix.loaded || ix.unreadable)
        return std::nullopt;
    if (status.error != 0) {
        const bool missing = status.error == ENOENT || status.error == ENOTDIR;
        // The copy and the status must agree that the file is missing; other errors say nothing
        // about its content.
        if (ix.exists || !missing)
            return std::nullopt;
        return std::string(def);
    }
    if (!ix.exists || !ix.sameFile(status))
        return std::nullopt;
    SectionIndex* sec = ix.section(section);
    if (!sec)
        return std::string(def);
    Entry* e = ix.entry(*sec, ident);
    return e ? std::string(ix.valueOf(*e)) : std::string(def);
}

// def stands in for a missing key, section or file and also for an unreadable file. A key with
// nothing after its "=" gives an empty text, not def.
std::string IniFile::ReadString(std::string_view section, std::string_view ident, std::string_view def)
{
    refresh();
    Index& ix = *m_index;
    SectionIndex* sec = ix.section(section);
    if (!sec)
        return std::string(def);
    Entry* e = ix.entry(*sec, ident);
    return e ? std::string(ix.valueOf(*e)) : std::string(def);
}

// Stores the values with at most two patch calls, one for overwrites and one for new lines. This
// works only if the section is the last one and each existing value keeps its length; otherwise
// the values go through the base class. That choice is made before anything is written.
void IniFile::WriteStrings(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values)
{
    // All are checked first, so one bad name or value leaves the file untouched.
    for (const auto& [ident, value] : values)
        checkWritable(m_path, section, ident, value);
    Index& ix = writableIndex();
    SectionIndex* sec = ix.section(section);
    const auto oneByOne = [&] { CustomIniFile::WriteStrings(section, values); };
    if (values.size() < 2 || !sec || &ix.sections.back() != sec)
        return oneByOne();
    std::vector<Patch> patches;
    std::string add;
    if (!ix.text.empty() && ix.text.back() != '\n')
        add = ix.eol;
    struct Added {
        std::size_t at;
        std::size_t lineSize;
        std::size_t identSize;
    };
    std::vector<Added> added;
    std::vector<const std::pair<std::string, std::string>*> newValues;
    std::vector<std::string> seen;
    for (const auto& v : values) {
        const std::string& ident = v.first;
        const std::string& value = v.second;
        // A new key is not indexed until it is written, so entry() would not notice it twice in
        // one batch, even in another case.
        const std::string folded = asciiLowered(trimmedBlanks(ident));
        if (std::find(seen.begin(), seen.end(), folded) != seen.end())
            return oneByOne(); // the same key twice
        seen.push_back(folded);
        if (Entry* e = ix.entry(*sec, ident)) {
            // Compares the raw width between "=" and the line's end, including blanks and quotes
            // that reads strip.
            if (e->valueEnd() - e->valueStart() != value.size())
                return oneByOne();
            patches.push_back(Patch{e->valueStart(), value});
            continue;
        }
        const std::string line = ident + "=" + value + ix.eol;
        // With a text of 100 bytes ending in a line break, the line "a=1" plus "\n" is recorded at
        // 100 with lineSize 4 and identSize 1, so below lineEnd becomes 103 and eq 101.
        added.push_back({ix.text.size() + add.size(), line.size(), ident.size()});
        newValues.push_back(&v);
        add += line;
    }
    // In place first: an appending descriptor would put positioned writes at the end too.
    if (!patches.empty())
        patch(patches, nullptr);
    if (added.empty())
        return;
    if (!ix.loaded) { // someone else wrote meanwhile: the offsets no longer hold
        // Each WriteString refreshes and looks its key up again, so it finds whatever the other
        // writer left.
        for (const auto* v : newValues)
            WriteString(section, v->first, v->second);
        return;
    }
    // The new lines go out as one append, so the batch is not spread over separate writes.
    patch({}, &add);
    if (!ix.loaded)
        return;
    for (const Added& a : added) {
        Entry e;
        e.lineStart = static_cast<std::uint32_t>(a.at);
        e.lineEnd = static_cast<std::uint32_t>(a.at + a.lineSize - ix.eol.size());
        e.eq = static_cast<std::uint32_t>(a.at + a.identSize);
        ix.addEntry(*sec, e);
    }
    if (!added.empty()) {
        sec->end = ix.text.size();
        sec->lastLineEnd = ix.text.size();
    }
}

// Takes the cheapest way that fits: overwrite a value of equal length, append when the new text
// belongs at the end, and otherwise rewrite the file.
void IniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value)
{
    checkWritable(m_path, section, ident, value);
    Index& ix = writableIndex();
    SectionIndex* sec = ix.section(section);
    if (sec) {
        if (Entry* e = ix.entry(*sec, ident)) {
            // Changing "10" to "20" overwrites two bytes; changing it to "9" would shift all that
            // follows, so the file is rewritten.
            if (e->valueEnd() - e->valueStart() == value.size()) {
                patch({Patch{e->valueStart(), std::string(value)}}, nullptr);
                return;
            }
            std::string text;
            text.reserve(ix.text.size() + value.size());
            text.append(ix.text, 0, e->valueStart());
            text.append(value);
            text.append(ix.text, e->valueEnd(), std::string::npos);
            if (ix.blankBytes) {
                // withoutBlankedLines works on ix.text, so the new text is swapped in for the
                // call. The index no longer fits ix.text from here until the next parse.
                ix.text.swap(text);
                text = ix.withoutBlankedLines();
            }
            ix.loaded = false; // until rewrite succeeds and re-indexes
            rewrite(text);
            return;
        }
        std::string line = std::string(ident) + "=" + std::string(value) + ix.eol;
        const bool last = &ix.sections.back() == sec;
        if (last) {
            // If the last line has no line break, the append supplies it first, or the new key
            // would run on from the old value.
            std::string add;
            if (!ix.text.empty() && ix.text.back() != '\n')
                add = ix.eol;
            // Taken before line is added, so it is the offset where the new line starts.
            const std::size_t at = ix.text.size() + add.size();
            add += line;
            patch({}, &add);
            // Entries are added only after patch() has extended ix.text, because hashing a key
            // reads it from there.
            if (ix.loaded) {
                Entry e;
                e.lineStart = static_cast<std::uint32_t>(at);
                e.lineEnd = static_cast<std::uint32_t>(at + line.size() - ix.eol.size());
                e.eq = static_cast<std::uint32_t>(at + ident.size());
                ix.addEntry(*sec, e);
                sec->end = ix.text.size();
                sec->lastLineEnd = ix.text.size();
            }
            return;
        }
        // A section in the middle: the new line goes after its last key line.
        std::string text;
        text.reserve(ix.text.size() + line.size() + 2);
        // lastLineEnd rather than end: blank lines and comments that stand before the next header
        // stay below the new key.
        text.append(ix.text, 0, sec->lastLineEnd);
        if (!text.empty() && text.back() != '\n')
            text += ix.eol;
        text += line;
        text.append(ix.text, sec->lastLineEnd, std::string::npos);
        if (ix.blankBytes) {
            ix.text.swap(text);
            text = ix.withoutBlankedLines();
        }
        ix.loaded = false;
        rewrite(text);
        return;
    }
    // No such section yet, or no file at all, in which case the append creates it. Header and key
    // go out together.
    std::string add;
    if (!ix.text.empty() && ix.text.back() != '\n')
        add = ix.eol;
    const std::size_t headerAt = ix.text.size() + add.size();
    add += "[" + std::string(section) + "]" + ix.eol;
    const std::size_t lineAt = ix.text.size() + add.size();
    add += std::string(ident) + "=" + std::string(value) + ix.eol;
    patch({}, &add);
    if (ix.loaded) {
        // The section that was last now stops where the new header begins.
        if (!ix.sections.empty())
            ix.sections.back().end = headerAt;
        SectionIndex s;
        s.headerStart = headerAt;
        s.name = std::string(trimmedBlanks(section));
        Entry e;
        e.lineStart = static_cast<std::uint32_t>(lineAt);
        // The text now ends with this line, so taking off its line break gives the end of the
        // value.
        e.lineEnd = static_cast<std::uint32_t>(ix.text.size() - ix.eol.size());
        e.eq = static_cast<std::uint32_t>(lineAt + ident.size());
        s.entries.push_back(e);
        s.end = ix.text.size();
        s.lastLineEnd = ix.text.size();
        ix.sections.push_back(std::move(s));
        ix.indexEntries(ix.sections.back());
        ix.firstSection.emplace(asciiLowered(trimmedBlanks(section)), ix.sections.size() - 1);
    }
}

void IniFile::ReadSection(std::string_view section, std::vector<std::string>& list)
{
    list.clear();
    refresh();
    Index& ix = *m_index;
    SectionIndex* sec = ix.section(section);
    if (!sec)
        return;
    list.reserve(sec->entries.size());
    // A key that stands on several lines is listed once for each, although ReadString answers from
    // the first.
    for (const Entry& e : sec->entries)
        if (!e.deleted)
            list.emplace_back(ix.keyOf(e));
}

void IniFile::ReadSections(std::vector<std::string>& list)
{
    list.clear();
    refresh();
    Index& ix = *m_index;
    // The map holds the first section of each name, so a repeated name is listed once, at its
    // first place and in that spelling.
    for (std::size_t i = 0; i < ix.sections.size(); ++i)
        if (ix.firstSection[asciiLowered(ix.sections[i].name)] == i)
            list.push_back(ix.sections[i].name);
}

void IniFile::ReadSectionValues(std::string_view section, std::vector<std::string>& list)
{
    list.clear();
    refresh();
    Index& ix = *m_index;
    SectionIndex* sec = ix.section(section);
    if (!sec)
        return;
    // Keys and values are trimmed and a pair of quotes is removed, so an item can differ from its
    // line in the file.
    for (const Entry& e : sec->entries)
        if (!e.deleted)
            list.push_back(std::string(ix.keyOf(e)) + "=" + std::string(ix.valueOf(e)));
}

void IniFile::EraseSection(std::string_view section)
{
    Index& ix = writableIndex();
    if (!ix.section(section))
        return;
    const std::string name = asciiLowered(trimmedBlanks(section));
    std::string text;
    text.reserve(ix.text.size());
    std::size_t pos = 0;
    // Every section of that name goes; if only the first went, a later one would come to light.
    // With matches at 50 to 120 and 200 to 260 in a text of 300, what stays is 0 to 50, 120 to 200
    // and 260 to 300.
    for (const auto& sec : ix.sections) {
        if (asciiLowered(sec.name) != name)
            continue;
        text.append(ix.text, pos, sec.headerStart - pos);
        pos = sec.end;
    }
    text.append(ix.text, pos, std::string::npos);
    if (ix.blankBytes) {
        ix.text.swap(text);
        text = ix.withoutBlankedLines();
    }
    ix.loaded = false;
    rewrite(text);
}

void IniFile::DeleteKey(std::string_view section, std::string_view ident)
{
    DeleteKeys(section, {std::string(ident)});
}

// Blanks the lines in place, so the offsets of all other entries stay valid. Unknown keys are
// skipped, and if none is found nothing is written.
void IniFile::DeleteKeys(std::string_view section, const std::vector<std::string>& idents)
{
    Index& ix = writableIndex();
    SectionIndex* sec = ix.section(section);
    if (!sec)
        return;
    std::vector<Patch> patches;
    std::vector<std::size_t> gone;
    for (const auto& ident : idents) {
        Entry* found = ix.entry(*sec, ident);
        if (!found)
            continue;
        Entry& e = *found;
        // The line becomes spaces: reads ignore a line without "=", and a same-length
        // overwrite is as safe against a kill as any other in-place write.
        patches.push_back(Patch{e.lineStart, std::string(e.lineEnd - e.lineStart, ' ')});
        // Remembered so that the marks can be taken back if the write fails.
        gone.push_back(static_cast<std::size_t>(&e - sec->entries.data()));
        e.deleted = true; // a later line of the same key, if any, counts from now on
    }
    if (patches.empty())
        return;
    std::size_t blanked = 0;
    for (const auto& p : patches)
        blanked += p.bytes.size();
    try {
        // Passing false leaves out the flush, so a deletion alone neither waits for the disk nor
        // sets the pending flag.
        patch(patches, nullptr, false);
    } catch (...) {
        for (auto i : gone)
            sec->entries[i].deleted = false;
        ix.loaded = false;
        throw;
    }
    ix.blankBytes += blanked;
    // Compact once the blanked lines are most of a sizeable file.
    if (ix.loaded && ix.blankBytes > 64 * 1024 && ix.blankBytes * 2 > ix.text.size()) {
        // Reached, for example, with 70,000 blanked bytes in a text of 130,000, but not in one of
        // 200,000. The lines then really leave the file.
        std::string text = ix.withoutBlankedLines();
        rewrite(text);
    }
}

// A header without any keys counts as a section.
bool IniFile::SectionExists(std::string_view section)
{
    refresh();
    return m_index->section(section) != nullptr;
}

// True also for a key whose value is empty, which ReadString with an empty def cannot tell from a
// missing one.
bool IniFile::ValueExists(std::string_view section, std::string_view ident)
{
    refresh();
    SectionIndex* sec = m_index->section(section);
    return sec && m_index->entry(*sec, ident) != nullptr;
}

} // namespace qrvl
