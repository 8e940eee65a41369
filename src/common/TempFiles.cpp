/*
 * Builds temporary names that carry the writer's process id, and reads that id back to settle what
 * ended processes left behind. Both folder scans gather names first and pass each match to
 * settleDeadTempFile, which checks the process and the entry's type before it deletes anything or
 * has finishInPlace complete a rewrite. Entries are reached through the open folder's descriptor,
 * so the work stays in that folder even if its path changes meanwhile.
 */
#include "common/TempFiles.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "common/AtomicFile.h"

namespace qrvl {

namespace {

constexpr std::string_view kTmpMark = ".qrvl-tmp-";
constexpr std::string_view kPutMark = ".qrvl-put-";

// The limit of ten digits fits the largest id accepted, 2147483647, and keeps the std::stoll in
// parseTempFileName from overflowing; the empty text it would throw on is refused too.
bool allDigits(std::string_view s)
{
    if (s.empty() || s.size() > 10)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Finishes an interrupted in-place rewrite of target from the complete copy put.
void finishInPlace(int dirFd, const std::string& put, const std::string& target)
{
    const int from = ::openat(dirFd, put.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0)
        return;
    struct stat st {};
    // Only a regular file we wrote ourselves is copied anywhere.
    if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(from);
        return;
    }
    const int to = ::openat(dirFd, target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat tst {};
    // The copy is unlinked only after copyContentInPlace returned 0, which includes the flush to
    // disk. A kill before that leaves the copy in the folder, and a later run can start the
    // rewrite again from its beginning.
    if (to >= 0 && ::fstat(to, &tst) == 0 && S_ISREG(tst.st_mode) && copyContentInPlace(from, to) == 0) {
        ::close(to);
        ::close(from);
        ::unlinkat(dirFd, put.c_str(), 0);
        return;
    }
    if (to >= 0)
        ::close(to);
    ::close(from);
    // The target cannot be written in place: the complete copy takes its name, so at
    // least this name holds whole new bytes (a target that is gone just gets them back
    // only when it was a regular file before; a link or folder in its place stays).
    if (::fstatat(dirFd, target.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(tst.st_mode))
        ::renameat(dirFd, put.c_str(), dirFd, target.c_str());
    else
        ::unlinkat(dirFd, put.c_str(), 0);
}

// Removes the entry name of dirFd and, for a folder, everything in it; links are removed,
// never followed.
void removeTreeAt(int dirFd, const char* name, int depth)
{
    // A plain unlink is tried first, as it removes files and links without opening them. EISDIR
    // (Linux) or EPERM (POSIX) is the answer for a folder, and only then does the function go on
    // to open and empty it.
    if (::unlinkat(dirFd, name, 0) == 0 || (errno != EISDIR && errno != EPERM) || depth > 64)
        return;
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    // Names are collected before anything is removed, since it is unspecified how readdir treats
    // entries that change during the scan.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
            names.emplace_back(e->d_name);
    for (const auto& n : names)
        removeTreeAt(::dirfd(d), n.c_str(), depth + 1);
    ::closedir(d);
    ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

// Takes ownership of dirFd: closedir closes it at the end, or close does when fdopendir fails. One
// descriptor stays open per level during the descent, which the depth limit of 64 bounds.
int settleBelow(int dirFd, int depth)
{
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return 0;
    }
    std::vector<std::string> ours, folders;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        // A folder bearing one of our names goes into ours and is never descended into, so the
        // private folder of a living process is left alone as a whole.
        if (parseTempFileName(name))
            ours.emplace_back(name);
        else if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)
            folders.emplace_back(name);
    }
    int settled = 0;
    for (const auto& n : ours)
        settled += settleDeadTempFile(::dirfd(d), n) ? 1 : 0;
    for (const auto& n : folders) {
        if (depth >= 64)
            break;
        // Entries of unknown type were listed as folders as well; O_DIRECTORY makes the open fail
        // for those that are not, and O_NOFOLLOW for links.
        const int fd = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            settled += settleBelow(fd, depth + 1);
    }
    ::closedir(d);
    return settled;
}

} // namespace

std::string randomTempName(std::string_view targetName, bool inPlace)
{
    static constexpr char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // One generator per thread, so that concurrent writers need no lock.
    static thread_local std::mt19937_64 random { std::random_device {}() };
    std::string name = tempFilePattern(targetName, inPlace);
    // Overwrites the six X at the end of the pattern. The array's size less one leaves out its
    // closing NUL, giving 62 characters to choose from.
    for (std::size_t i = name.size() - 6; i < name.size(); ++i)
        name[i] = kLetters[random() % (sizeof kLetters - 1)];
    return name;
}

// For "a.dds" in process 1234 this gives ".a.dds.qrvl-tmp-1234-XXXXXX". parseTempFileName relies
// on this exact layout, so the two must change together.
std::string tempFilePattern(std::string_view targetName, bool inPlace)
{
    std::string name = ".";
    name += targetName;
    name += inPlace ? kPutMark : kTmpMark;
    name += std::to_string(::getpid());
    name += "-XXXXXX";
    return name;
}

std::optional<TempFileName> parseTempFileName(std::string_view name)
{
    // .NAME<mark>PID-XXXXXX with a non-empty NAME
    if (name.size() < 2 || name[0] != '.' || name.size() < 7 + kTmpMark.size() + 3)
        return std::nullopt;
    const std::string_view random = name.substr(name.size() - 6);
    for (char c : random)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return std::nullopt;
    if (name[name.size() - 7] != '-')
        return std::nullopt;
    const std::string_view rest = name.substr(0, name.size() - 7); // .NAME<mark>PID
    // The last mark is the one that counts, so a NAME that itself contains ".qrvl-" comes back
    // whole. In ".a.dds.qrvl-tmp-1234" the mark is at 6, the target is the 5 characters from 1,
    // and the id starts at 16. A mark below 2 would mean an empty NAME.
    const std::size_t mark = rest.rfind(".qrvl-");
    if (mark == std::string_view::npos || mark < 2)
        return std::nullopt;
    const std::string_view markText = rest.substr(mark, kTmpMark.size());
    TempFileName out;
    if (markText == kTmpMark)
        out.inPlace = false;
    else if (markText == kPutMark)
        out.inPlace = true;
    else
        return std::nullopt;
    // Both marks have the same length, so one offset serves either kind.
    const std::string_view pid = rest.substr(mark + kTmpMark.size());
    if (!allDigits(pid))
        return std::nullopt;
    const long long value = std::stoll(std::string(pid));
    if (value <= 0 || value > 0x7FFFFFFF)
        return std::nullopt;
    out.pid = static_cast<pid_t>(value);
    out.target = std::string(rest.substr(1, mark - 1));
    return out;
}

bool processGone(pid_t pid)
{
    // To kill, zero and negative ids mean process groups, not one process.
    if (pid <= 0)
        return false;
    // Only ESRCH proves that the process is gone. EPERM means that it exists under another user,
    // so its files are left alone.
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    // A process that has ended but is not reaped yet (an orphan waits for the system's
    // reaper) still answers; it writes nothing any more.
    std::string stat;
    // When the state cannot be read, the process counts as living, which at worst leaves a file
    // for a later run.
    if (!readWholeFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return false;
    // The program name stands in parentheses and may itself contain spaces or a ')', so the search
    // runs from the end. In "12 (a) b) Z 1" the last ')' is followed by a space and then the state
    // letter.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size()
        && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

bool settleDeadTempFile(int dirFd, std::string_view name)
{
    const auto parsed = parseTempFileName(name);
    if (!parsed || !processGone(parsed->pid))
        return false;
    const std::string own(name);
    struct stat st {};
    // The entry itself is examined, not what a link points to, so a link with one of our names
    // fails both type checks below and stays.
    if (::fstatat(dirFd, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISDIR(st.st_mode) && !parsed->inPlace) {
        removeTreeAt(dirFd, own.c_str(), 0); // a private folder of a preview copy
        return true;
    }
    if (!S_ISREG(st.st_mode))
        return false;
    if (parsed->inPlace)
        finishInPlace(dirFd, own, parsed->target);
    else
        ::unlinkat(dirFd, own.c_str(), 0);
    return true;
}

int settleDeadTempFiles(const std::filesystem::path& folder)
{
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d)
        return 0;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (parseTempFileName(e->d_name))
            names.emplace_back(e->d_name);
    int settled = 0;
    for (const auto& n : names)
        settled += settleDeadTempFile(::dirfd(d), n) ? 1 : 0;
    ::closedir(d);
    return settled;
}

int settleDeadTempFilesBelow(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // settleBelow closes fd. The starting folder may itself be reached through a link; those below
    // it may not.
    return fd < 0 ? 0 : settleBelow(fd, 0);
}

int copyContentInPlace(int from, int to)
{
    // Either descriptor may have been used already, so both are set back to the start.
    if (::lseek(from, 0, SEEK_SET) < 0 || ::lseek(to, 0, SEEK_SET) < 0)
        return errno;
    static constexpr std::size_t kChunk = 1 << 20;
    std::vector<char> buffer(kChunk);
    off_t total = 0;
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        if (!writeAll(to, buffer.data(), static_cast<std::size_t>(n)))
            return errno;
        total += n;
    }
    // The cut comes after the copy: a 6 MB content over a 10 MB file would otherwise keep the old
    // last 4 MB. The flush must succeed before 0 is returned, because finishInPlace then deletes
    // the only other complete copy.
    if (::ftruncate(to, total) != 0 || ::fsync(to) != 0)
        return errno;
    return 0;
}

} // namespace qrvl
