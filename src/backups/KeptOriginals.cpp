/*
 * Sets the original of each file aside before a run replaces it, lists it in an append-only index,
 * and puts it back when the run is undone. A caller first calls keep, then hands its result to
 * replaceKept, and calls recordAfter if the new digest was not known beforehand. The two
 * KeptOriginals methods share m_kept under m_lock. Listing, undo and the size cap work from the
 * folders on disk alone, so they also serve runs whose process was killed. Undo compares digests
 * to leave alone what was changed after the run.
 */
#include "backups/KeptOriginals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Folders.h"
#include "app/ThreadsafeInifile.h"
#include "common/AsciiCase.h"
#include "common/AtomicFile.h"
#include "common/TempFiles.h"
#include "common/ToolLife.h"
#include "hashes/HashStore.h"

namespace qrvl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "index.tsv";
constexpr const char* kUndoneName = "undone";
// The leading '#' makes indexFromText pass over this line as a comment. The names after it give
// the order of the seven fields.
constexpr const char* kIndexHeader = "# kept originals 1\tkey\tbefore\tafter\tsize\tkind\tstored\tpath\n";

std::string runsFolder(const std::string& dataFolder) { return dataFolder + kBackupsFolderName; }

// The error number is a parameter because cleanup calls such as unlink may change errno before the
// message is built.
std::string describe(const std::string& what, const std::string& path, int err)
{
    return what + " " + path + ": " + std::strerror(err);
}

// Index fields may hold any byte but tab and line ends; those, '%' and '#' (a line that
// starts with it is a comment) go as %XX.
std::string escapeField(std::string_view text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '#') {
            out += '%';
            out += hex[(unsigned char)c >> 4];
            out += hex[(unsigned char)c & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses escapeField. A '%' that is not followed by two digits or upper-case hex letters stays
// as it is, so a damaged field does not stop the reading.
std::string unescapeField(std::string_view text)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && nibble(text[i + 1]) >= 0 && nibble(text[i + 2]) >= 0) {
            out += char(nibble(text[i + 1]) * 16 + nibble(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Empty fields are kept: "a\t\tb" gives "a", "" and "b". That lets the caller check a line by its
// field count. The parts are views into the line and must not outlive its text.
std::vector<std::string_view> splitTabs(std::string_view line)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            return parts;
        start = tab + 1;
    }
}

bool fsyncPath(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A new or renamed name is lasting only once its folder is flushed too; flushing the file covers
// its contents. A path without a folder part means the current folder.
bool syncFolderOf(const std::string& path)
{
    std::string folder = fs::path(path).parent_path().string();
    return fsyncPath(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
}

// Copies source to target (which must not exist) through a temporary name, flushed, so
// a kept copy is whole or absent. The mode of the source goes with it.
bool copyWhole(const std::string& source, const std::string& target, std::string* error)
{
    std::string bytes;
    if (!readWholeFile(source, bytes, error))
        return false;
    TempFileBeside tmp(target);
    if (!tmp.valid() || !tmp.write(bytes)) {
        if (error)
            *error = tmp.error();
        return false;
    }
    // The mode is set before the commit, so the copy has it from the moment its final name
    // appears.
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0)
        ::fchmod(tmp.fd(), st.st_mode & 07777);
    if (!tmp.commit()) {
        if (error)
            *error = tmp.error();
        return false;
    }
    return true;
}

// A free name beside target for a hard link that is then renamed over it.
std::string linkNameBeside(const std::string& target)
{
    const fs::path p(target);
    return (p.parent_path() / randomTempName(p.filename().string())).string();
}

// Puts the kept original back over `file` by one rename: a hard link to it where the
// two share a file system (the original's own inode comes back), a copy otherwise.
bool restoreOver(const std::string& original, const std::string& linkOrFile, std::string* error)
{
    // A file reached through a symbolic link gets its original where it lives.
    std::string file = linkOrFile;
    std::error_code linkError;
    if (fs::is_symlink(linkOrFile, linkError)) {
        const fs::path real = fs::canonical(linkOrFile, linkError);
        if (!linkError)
            file = real.string();
    }
    struct stat st {};
    // The link is used only for a file with one name that belongs to this user and group; others
    // go through writeFileAtomically below. A link count of 1 also rules out that the file is
    // already a link to the original, where rename would do nothing and leave the temporary name
    // behind.
    const bool plainFile = ::lstat(file.c_str(), &st) == 0 && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
                           st.st_gid == ::getegid();
    // Only a name that is already taken is worth another random one, up to 8 times. Other link
    // errors, such as two different file systems, lead to the copy below.
    for (int attempt = 0; plainFile && attempt < 8; ++attempt) {
        const std::string tmp = linkNameBeside(file);
        if (::link(original.c_str(), tmp.c_str()) == 0) {
            if (::rename(tmp.c_str(), file.c_str()) != 0) {
                // Saved first, since unlink may overwrite errno.
                const int err = errno;
                ::unlink(tmp.c_str());
                if (error)
                    *error = describe("Cannot replace", file, err);
                return false;
            }
            syncFolderOf(file);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    std::string bytes;
    if (!readWholeFile(original, bytes, error))
        return false;
    const WriteResult written = writeFileAtomically(file, std::string_view(bytes));
    if (!written.ok && error)
        *error = written.error;
    return written.ok;
}

// Reads the index by replaying it: a later line for the same path replaces the earlier one, which
// is how recordAfter updates an entry. The order list receives each path once, at its first line,
// so callers can keep the order in which files were kept.
std::map<std::string, KeptFile> indexFromText(std::string_view text, std::vector<std::string>* order)
{
    std::map<std::string, KeptFile> byPath;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A line without its line end was cut by a kill: it is ignored.
        if (end == std::string::npos)
            break;
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        const auto f = splitTabs(line);
        // Lines with another number of fields, or with a size that is not a number, are skipped
        // one by one; the rest of the index stays usable.
        if (f.size() != 7)
            continue;
        KeptFile entry;
        entry.key = unescapeField(f[0]);
        entry.digestBefore = unescapeField(f[1]);
        entry.digestAfter = unescapeField(f[2]);
        try {
            entry.size = std::stoll(std::string(f[3]));
        } catch (...) {
            continue;
        }
        entry.archive = f[4] == "A";
        entry.stored = unescapeField(f[5]);
        entry.path = unescapeField(f[6]);
        // Checked after unescaping, so an escaped form cannot slip past. Undo joins the stored
        // path to the run folder and later unlinks it, so it must not lead out of there.
        if (entry.stored.find("..") != std::string::npos || entry.stored.starts_with('/'))
            continue;
        if (!byPath.count(entry.path) && order)
            order->push_back(entry.path);
        byPath[entry.path] = std::move(entry);
    }
    return byPath;
}

// An index that cannot be read gives an empty map, the same as one without entries.
std::map<std::string, KeptFile> indexByPath(const std::string& indexFile, std::vector<std::string>* order)
{
    std::string text;
    if (!readWholeFile(indexFile, text))
        return {};
    return indexFromText(text, order);
}

bool isFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes data beside file and renames it over, flushed; never in place.
std::string renameOver(const std::string& file, std::string_view data, const ReplaceCheck& check = {})
{
    const fs::path p(file);
    std::string tmp = (p.parent_path() / tempFilePattern(p.filename().string())).string();
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return describe("Cannot create a temporary file beside", file, errno);
    // mkstemp creates the file readable by its owner alone, so the mode of the file being replaced
    // is carried over before the rename.
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0)
        ::fchmod(fd, st.st_mode & 07777);
    int err = writeAll(fd, data.data(), data.size()) ? 0 : errno;
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    // The check runs last, after the slow write and flush, so its answer is as fresh as possible
    // when the rename follows. A text from it means refusal and becomes the result.
    std::string refused;
    if (err == 0 && check)
        refused = check();
    if (err == 0 && refused.empty() && ::rename(tmp.c_str(), file.c_str()) != 0)
        err = errno;
    ::close(fd); // flushed already
    if (err != 0 || !refused.empty()) {
        ::unlink(tmp.c_str());
        return refused.empty() ? describe("Cannot replace", file, err) : refused;
    }
    syncFolderOf(file);
    return {};
}

} // namespace

std::string replaceKept(const KeptOriginals::Kept& kept, const std::string& file, std::string_view data,
    const ReplaceCheck& check)
{
    // A linked original shares its inode with the file, so writing in place would change both. The
    // rename gives the file a new inode and leaves the old one to the kept name.
    if (kept.linked)
        return renameOver(file, data, check);
    const WriteResult written = writeFileAtomically(file, data, check);
    return written.ok ? std::string() : written.error;
}

// The id is made of UTC time parts from the year down, so sorting ids as text puts runs in time
// order. A second run in the same second gets "-02" at the end. The name is not reserved here; the
// folder appears with the first kept file.
std::string newRunId(const std::string& dataFolder)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char base[32];
    std::strftime(base, sizeof base, "%Y%m%d-%H%M%S", &utc);
    std::string id = base;
    std::error_code ec;
    for (int n = 2; fs::exists(runsFolder(dataFolder) + id, ec) && n < 1000; ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%02d", n);
        id = std::string(base) + suffix;
    }
    return id;
}

// Maps a key to a path below "files", taking both slashes as separators: "a.bsa\textures\b.dds"
// gives "files/a.bsa/textures/b.dds". Empty and dot parts are wrapped in underscores, so an empty
// key gives "files/__" and the result is always a path of ordinary names.
std::string storedPathForKey(std::string_view key)
{
    std::string out = "files";
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = key.size();
        std::string part(key.substr(start, end - start));
        if (part.empty() || part == "." || part == "..")
            part = "_" + part + "_";
        out += "/" + part;
        start = end + 1;
    }
    return out;
}

// The run id is computed from the member, not from the moved-from parameter, so m_dataFolder has
// to be declared before m_runId. Nothing is created on disk yet.
KeptOriginals::KeptOriginals(std::string dataFolder)
    : m_dataFolder(std::move(dataFolder)), m_runId(newRunId(m_dataFolder))
{
}

std::string KeptOriginals::runFolder() const { return runsFolder(m_dataFolder) + m_runId + "/"; }

int KeptOriginals::keptCount() const
{
    std::lock_guard lock(m_lock);
    return int(m_kept.size());
}

// Called with m_lock held and a non-null error. The folder is made on the first keep, so a run
// that replaces nothing leaves none behind. m_folderMade is set only at the end, so a failed
// attempt is made again by the next keep.
bool KeptOriginals::ensureFolder(std::string* error)
{
    if (m_folderMade)
        return true;
    std::error_code ec;
    fs::create_directories(runFolder() + "files", ec);
    if (ec) {
        *error = "Cannot create " + runFolder() + ": " + ec.message();
        return false;
    }
    const std::string index = runFolder() + kIndexName;
    // O_EXCL lets only the creator of the index write the header; an index that already exists is
    // left as it is and used.
    const int fd = ::open(index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
        *error = describe("Cannot create", index, errno);
        return false;
    }
    if (fd >= 0) {
        const std::string_view header = kIndexHeader;
        const bool ok = ::write(fd, header.data(), header.size()) == ssize_t(header.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) {
            *error = describe("Cannot write", index, errno);
            ::unlink(index.c_str());
            return false;
        }
    }
    m_folderMade = true;
    return true;
}

// Needs m_lock, a non-null error and the index made by ensureFolder, as it does not create one.
// The line is flushed before success is returned, so the record is there before the caller
// replaces the file.
bool KeptOriginals::appendIndexLine(const KeptFile& e, std::string* error)
{
    const std::string line = keptIndexLine(e);
    const std::string index = runFolder() + kIndexName;
    const int fd = ::open(index.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        *error = describe("Cannot open", index, errno);
        return false;
    }
    // One write with O_APPEND: a kill leaves the line whole or cut, and a cut line
    // (no line end) is ignored on reading.
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int err = errno;
    const bool ok = n == ssize_t(line.size()) && ::fdatasync(fd) == 0;
    ::close(fd);
    // A short write gives no error number of its own, so "no space" stands in when errno is zero.
    if (!ok) {
        *error = describe("Cannot write", index, n < 0 ? err : (errno ? errno : ENOSPC));
        return false;
    }
    return true;
}

// Stores the original first and lists it second. A kill between the two leaves an unlisted file,
// but not an index line that points to nothing. The caller may change the file only when ok is
// set; linked has to reach replaceKept unchanged.
KeptOriginals::Kept KeptOriginals::keep(const std::string& key, const std::string& file,
    const std::string& digestBefore, const std::string& digestAfter, bool archive, bool byRename)
{
    Kept result;
    std::lock_guard lock(m_lock);
    if (!ensureFolder(&result.error))
        return result;
    for (const KeptFile& e : m_kept)
        if (e.path == file) {
            // Kept once already in this run: that copy is the true original.
            result.ok = true;
            // The digests passed this time are not used, and linked stays false because no new
            // link was made.
            return result;
        }

    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        result.error = describe("Cannot read", file, errno);
        return result;
    }
    KeptFile entry { key, digestBefore, digestAfter, std::int64_t(st.st_size), archive, storedPathForKey(key), file };
    std::string stored = runFolder() + entry.stored;
    // Two files with one key (an odd standalone tree): the second gets a numbered name.
    for (int n = 2; fs::exists(fs::symlink_status(stored)); ++n) {
        // Built from the key each time, so the numbers do not pile up: "files/a.dds", then
        // "files/a.dds.2", then "files/a.dds.3".
        entry.stored = storedPathForKey(key) + "." + std::to_string(n);
        stored = runFolder() + entry.stored;
    }
    std::error_code ec;
    fs::create_directories(fs::path(stored).parent_path(), ec);
    if (ec) {
        result.error = "Cannot create " + fs::path(stored).parent_path().string() + ": " + ec.message();
        return result;
    }
    // A link only where the replace is a rename of a file of ours: a file with other links
    // (a mod manager's deployment) or of another owner is written in place, and that would
    // write through a linked original too.
    const bool mayLink = byRename && st.st_nlink == 1 && st.st_uid == ::geteuid() && st.st_gid == ::getegid();
    if (mayLink && ::link(file.c_str(), stored.c_str()) == 0) {
        result.linked = true;
        syncFolderOf(stored);
    } else if (!copyWhole(file, stored, &result.error)) {
        return result;
    }
    if (!appendIndexLine(entry, &result.error)) {
        ::unlink(stored.c_str());
        return result;
    }
    m_kept.push_back(std::move(entry));
    result.ok = true;
    return result;
}

// Adds a second, complete line for the file instead of editing the first, so a kill during the
// write cannot damage the earlier record. The file must be given by the same path text as in keep;
// a path not kept in this run is an error.
bool KeptOriginals::recordAfter(const std::string& file, const std::string& digestAfter, std::string* error)
{
    std::lock_guard lock(m_lock);
    for (KeptFile& e : m_kept)
        if (e.path == file) {
            e.digestAfter = digestAfter;
            std::string why;
            const bool ok = appendIndexLine(e, &why);
            if (!ok && error)
                *error = why;
            return ok;
        }
    if (error)
        *error = file + ": not kept in this run";
    return false;
}

// The field order has to stay in step with the positions indexFromText reads. Size and kind cannot
// contain a tab or line end, so they need no escaping.
std::string keptIndexLine(const KeptFile& e)
{
    return escapeField(e.key) + "\t" + escapeField(e.digestBefore) + "\t" + escapeField(e.digestAfter) + "\t" +
           std::to_string(e.size) + "\t" + (e.archive ? "A" : "F") + "\t" + escapeField(e.stored) + "\t" +
           escapeField(e.path) + "\n";
}

// Gives each path once, in the order of its first line but with the values of its last.
std::vector<KeptFile> parseKeptIndex(std::string_view text)
{
    std::vector<std::string> order;
    auto byPath = indexFromText(text, &order);
    std::vector<KeptFile> out;
    for (const std::string& path : order)
        out.push_back(std::move(byPath[path]));
    return out;
}

std::vector<KeptFile> readKeptIndex(const std::string& dataFolder, const std::string& runId)
{
    std::vector<std::string> order;
    auto byPath = indexByPath(runsFolder(dataFolder) + runId + "/" + kIndexName, &order);
    std::vector<KeptFile> out;
    for (const std::string& path : order)
        out.push_back(std::move(byPath[path]));
    return out;
}

// Oldest run first, which lastKeptRun and the cap both rely on. Subfolders without an index are
// not runs and are passed over, as are symbolic links. The byte count adds up the sizes recorded
// in the index; it does not measure the folder.
std::vector<KeptRun> listKeptRuns(const std::string& dataFolder)
{
    std::vector<KeptRun> runs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runsFolder(dataFolder), ec)) {
        if (!entry.is_directory(ec) || entry.is_symlink(ec))
            continue;
        KeptRun run;
        run.id = entry.path().filename().string();
        if (!isFile(entry.path().string() + "/" + kIndexName))
            continue;
        for (const KeptFile& f : readKeptIndex(dataFolder, run.id)) {
            ++run.files;
            run.bytes += f.size;
        }
        run.undone = fs::exists(entry.path() / kUndoneName, ec);
        runs.push_back(std::move(run));
    }
    std::sort(runs.begin(), runs.end(), [](const KeptRun& a, const KeptRun& b) { return a.id < b.id; });
    return runs;
}

// Walks from the newest run back. Runs already undone and runs without a usable index entry are
// passed over.
std::optional<std::string> lastKeptRun(const std::string& dataFolder)
{
    const auto runs = listKeptRuns(dataFolder);
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        if (!it->undone && it->files > 0)
            return it->id;
    return std::nullopt;
}

namespace {

// An archive the packer replaced in a run that was killed before it recorded the digest.
bool packedByTheRun(const std::string& runFolder, const KeptFile& file)
{
    std::string receipt;
    return file.archive && readWholeFile(runFolder + kPackedReceiptName, receipt)
        && namedByPackedReceipt(receipt, file.path);
}

} // namespace

// Works file by file: one that cannot be restored is reported with its reason and the others go
// on. The hash store may be null, and then no keys are removed. A run without an index returns
// with found still false.
UndoReport undoKeptRun(const std::string& dataFolder, const std::string& runId, TThreadsafeInifile* hashStore)
{
    UndoReport report;
    // A run id is a folder name, never a path.
    if (runId.empty() || runId.find('/') != std::string::npos || runId == "." || runId == "..")
        return report;
    const std::string folder = runsFolder(dataFolder) + runId + "/";
    if (!isFile(folder + kIndexName))
        return report;
    report.found = true;

    std::vector<std::string> keysGone;
    std::vector<std::string> archivesGone;
    for (const KeptFile& f : readKeptIndex(dataFolder, runId)) {
        // What a killed run left beside the file (its replace's temporary file) goes first.
        std::error_code linkError;
        settleDeadTempFiles(fs::path(f.path).parent_path());
        if (fs::is_symlink(f.path, linkError))
            settleDeadTempFiles(fs::canonical(f.path, linkError).parent_path());
        const std::string original = folder + f.stored;
        std::string current;
        try {
            current = FileMD5Hex(f.path);
        } catch (...) {
            report.notRestored.push_back({ f.path, fs::exists(f.path) ? "cannot be read" : "missing" });
            continue;
        }
        // Say the run turned digest A into B. A now means nothing needs doing, B means the
        // original goes back, and C means someone changed the file since, so it is left alone.
        // Without a recorded B, only an archive named in the run's packed receipt is restored.
        if (current == f.digestBefore) {
            // Already its original (the run left it, or an undo was cut short).
        } else if (f.digestAfter.empty() ? !packedByTheRun(folder, f) : current != f.digestAfter) {
            report.notRestored.push_back({ f.path, "changed since the run" });
            continue;
        } else {
            std::string error;
            if (!isFile(original)) {
                report.notRestored.push_back({ f.path, "original not found" });
                continue;
            }
            // Only the bytes the run found go back.
            std::string keptDigest;
            try {
                keptDigest = FileMD5Hex(original);
            } catch (...) {
            }
            if (keptDigest != f.digestBefore) {
                report.notRestored.push_back({ f.path, "original damaged" });
                continue;
            }
            if (!restoreOver(original, f.path, &error)) {
                report.notRestored.push_back({ f.path, error });
                continue;
            }
            // The original is back in place; its kept name would only hold a second link.
            ::unlink(original.c_str());
        }
        // Reached also by files that already were their originals, so a repeated undo reports them
        // as restored again.
        report.restored.push_back(f.path);
        keysGone.push_back(f.key);
        if (f.archive)
            archivesGone.push_back(f.key);
    }

    if (hashStore) {
        if (!archivesGone.empty()) {
            // An archive comes back whole, so the digests of its inner files go too.
            std::vector<std::string> keys;
            // For the archive "x.bsa" the keys "x.bsa\a.dds" and "x.bsa_2" go, in any ASCII case;
            // "x.bsa2" and "x.bsa_12" stay. The character after the name decides, so an archive
            // whose name merely begins the same keeps its keys.
            hashStore->ReadSection(kHashSection, keys);
            // Inner files are keyed "<archive>\\<path>", the archive per content option
            // "<archive>_<option>".
            for (const std::string& k : keys)
                for (const std::string& a : archivesGone)
                    if (k.size() > a.size() && equalsIgnoringAsciiCase(std::string_view(k).substr(0, a.size()), a) &&
                        (k[a.size()] == '\\' ||
                            (k.size() == a.size() + 2 && k[a.size()] == '_' && k.back() >= '0' && k.back() <= '9')))
                        keysGone.push_back(k);
        }
        hashStore->DeleteKeys(kHashSection, keysGone);
    }

    // Written even when some files were not restored. lastKeptRun then passes over this run, but
    // undoKeptRun does not look at the marker and can be called for it again.
    const WriteResult marker = writeFileAtomically(folder + kUndoneName, std::string_view("undone\n"));
    (void)marker; // without the marker a second undo finds the files restored and does nothing
    return report;
}

// Removes the oldest runs until the total is within the cap and returns their ids. With a cap of
// 100 and runs of 60, 50 and 30, the total of 140 falls to 80 after the first, and the other two
// stay. The run named by keep is passed over, so the total may remain above the cap.
std::vector<std::string> applyKeptOriginalsCap(const std::string& dataFolder, std::int64_t capBytes,
    const std::string& keep)
{
    std::vector<std::string> removed;
    auto runs = listKeptRuns(dataFolder);
    std::int64_t total = 0;
    for (const KeptRun& r : runs)
        total += r.bytes;
    for (const KeptRun& r : runs) {
        if (total <= capBytes)
            break;
        if (r.id == keep)
            continue;
        DeleteFolderTree(runsFolder(dataFolder) + r.id);
        total -= r.bytes;
        removed.push_back(r.id);
    }
    return removed;
}

} // namespace qrvl
