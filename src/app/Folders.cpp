/*
 * Walks and edits directory trees and finds the folders the program works from. listFolder reads
 * one directory into entries and serves both searches: findFilesIn, which recurses for FindFiles,
 * and foldersAnyCase, which narrows a list of candidate folders one step at a time.
 * DeleteFolderTree has its own recursion in removeAt, which works on open folder descriptors
 * instead of full paths. File-system errors in these walks end only the branch they occur in,
 * while the three Get functions turn a missing folder into an exception.
 */
#include "app/Folders.h"
#include "common/AsciiCase.h"
#include "common/TempFiles.h"

#include "platform/SpecialFolders.h"
#include "translation/Translation.h"

#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrvl {

namespace {


// The entries of a folder in directory order, without "." and "..".
struct DirEntry {
    std::string name;
    bool isFile = false;
    bool isFolder = false; // a folder, or a link to one when links are followed
};

// Appends to out and returns false only when the folder cannot be opened. Entries that are neither
// file nor folder are appended too, with both flags false, so callers must test the flags.
bool listFolder(const std::string& folder, std::vector<DirEntry>& out, bool followLinkedFolders = false)
{
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d)
        return false;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        // What a killed writer left is settled as it is met; a live writer's file is
        // never listed.
        if (parseTempFileName(name)) {
            settleDeadTempFile(::dirfd(d), name);
            continue;
        }
        DirEntry entry;
        entry.name = e->d_name;
        unsigned char type = e->d_type;
        // Some file systems give no type in readdir. The entry itself is examined here, not its
        // target, so a link still reaches the branch below that decides about following.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : 0;
        }
        if (type == DT_REG) {
            entry.isFile = true;
        } else if (type == DT_DIR) {
            entry.isFolder = true;
        } else if (type == DT_LNK) {
            struct stat st {};
            // Flags of 0 follow the link. A dangling link fails here and stays neither file nor
            // folder.
            if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) {
                entry.isFile = S_ISREG(st.st_mode);
                entry.isFolder = followLinkedFolders && S_ISDIR(st.st_mode);
            }
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return true;
}

// Removes name inside the open folder parentFd; links are removed, never followed.
void removeAt(int parentFd, const char* name)
{
    struct stat st {};
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(parentFd, name, 0);
        return;
    }
    // O_NOFOLLOW makes this fail if the name has become a link since the check above, so the
    // recursion cannot leave the tree.
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // From here the stream owns fd and closedir closes it; only a failed fdopendir leaves it
        // to be closed by hand.
        if (DIR* d = ::fdopendir(fd)) {
            // Names are gathered before anything is removed, because readdir promises little about
            // a directory that changes while it is read.
            std::vector<std::string> names;
            while (dirent* e = ::readdir(d)) {
                std::string_view n(e->d_name);
                if (n != "." && n != "..")
                    names.emplace_back(n);
            }
            for (const auto& n : names)
                removeAt(::dirfd(d), n.c_str());
            ::closedir(d);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

} // namespace

std::string GetLocalAppDataFolder()
{
    auto folder = platform::dataHomeFolder();
    if (!folder)
        throw FolderLookupError(Translate(kNoAppDataText));
    return *folder;
}

std::string GetDocumentsFolder()
{
    auto folder = platform::documentsFolder();
    if (!folder)
        throw FolderLookupError(Translate(kNoDocumentsText));
    return *folder;
}

std::string GetProgramFolder()
{
    auto folder = platform::executableFolder();
    if (!folder)
        throw FolderLookupError("Could not find the program's folder.");
    return *folder;
}

std::string withTrailingSlash(std::string_view folder)
{
    std::string out(folder);
    if (!out.empty() && out.back() != '/')
        out += '/';
    return out;
}

bool matchesMask(std::string_view name, std::string_view mask)
{
    if (mask == "*.*")
        mask = "*";
    // Greedy match with one back-track point: linear in practice, never exponential.
    std::size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
    // Example: name "abcbd", mask "*bd". The star is noted with starN 0; "a" fails, so starN
    // becomes 1; "b" matches but "c" is not "d", so starN becomes 2, then 3; from there "bd"
    // matches and both texts end together.
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || (mask[m] != '*' && asciiLower(mask[m]) == asciiLower(name[n])))) {
            ++n;
            ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            starM = m++;
            starN = n;
        } else if (starM != std::string_view::npos) {
            // The latest star swallows one more character and matching resumes right after it.
            // Earlier stars need no second try, since the latest one can absorb whatever they
            // could.
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left over match nothing at all, so "abc" fits "abc*"; another character left in the
    // mask means no match.
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

namespace {

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator<(const FolderId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

void findFilesIn(const std::string& base, std::string_view mask, bool recursive, std::vector<std::string>& list,
    std::set<FolderId>& seen)
{
    // Every real folder once, however many links lead to it: a link loop ends here.
    struct stat st {};
    // The folder is recorded before it is listed, so a link back to a folder still being walked is
    // already known. An empty base fails the stat and finds nothing.
    if (::stat(base.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second)
        return;
    std::vector<DirEntry> entries;
    if (!listFolder(base, entries, true))
        return;
    for (const auto& e : entries)
        if (e.isFile && matchesMask(e.name, mask))
            list.push_back(base + e.name);
    if (!recursive)
        return;
    for (const auto& e : entries)
        if (e.isFolder && !e.name.starts_with('.'))
            findFilesIn(base + e.name + "/", mask, true, list, seen);
}

} // namespace

void FindFiles(std::string_view folder, std::string_view mask, bool recursive, std::vector<std::string>& list)
{
    std::set<FolderId> seen;
    findFilesIn(withTrailingSlash(folder), mask, recursive, list, seen);
}

std::string realPathNote(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    return realPathNote(path, error ? std::filesystem::path() : real);
}

std::string realPathNote(const std::string& path, const std::filesystem::path& real)
{
    // lexically_normal works on the text alone, so "/a/./b" equals "/a/b" and gets no note.
    if (real.empty() || real == std::filesystem::path(path).lexically_normal())
        return {};
    return " -> " + real.string();
}

void DeleteFolderTree(std::string_view path)
{
    std::string p(path);
    // A trailing "/" would leave the name below empty, and would make a link stand for its target
    // folder.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.empty() || p == "/")
        return;
    // "a/b/c" splits into "a/b" and "c", "/x" into "/" and "x", and a bare "x" into "." and "x".
    const auto slash = p.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // These names would reach the folder itself or the one above it.
    if (name == "." || name == "..")
        return;
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    removeAt(fd, name.c_str());
    ::close(fd);
}

std::vector<std::string> foldersAnyCase(std::string_view root, const std::vector<std::string>& steps)
{
    // With no steps the root comes back without a check that it exists. For root "/g" and step
    // "data", a disk holding "Data" and "data" gives "/g/Data/" and "/g/data/", and the next step
    // is looked for in both.
    std::vector<std::string> current{withTrailingSlash(root)};
    for (const auto& step : steps) {
        std::vector<std::string> next;
        for (const auto& folder : current) {
            std::vector<DirEntry> entries;
            if (!listFolder(folder, entries, true))
                continue;
            for (const auto& e : entries)
                if (e.isFolder && equalsIgnoringAsciiCase(e.name, step))
                    next.push_back(folder + e.name + "/");
        }
        current.swap(next);
        if (current.empty())
            break;
    }
    return current;
}

} // namespace qrvl
