#include "common/AtomicFile.h"
#include "common/TempFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace qrvl {

namespace {

// The error number is a parameter because building the strings here could change errno.
std::string describe(const std::filesystem::path& path, const char* what, int err)
{
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// The files a signal handler removes: fixed buffers, so the handler reads no memory that
// could be freed under it. A slot's state: 0 free, 1 being filled or emptied, 2 in use.
constexpr int kTrackedSlots = 16;
std::atomic<bool> g_tracking { false };
std::atomic<int> g_slotState[kTrackedSlots];
char g_slotPath[kTrackedSlots][4096];

int track(const std::filesystem::path& path)
{
    if (!g_tracking.load() || path.native().size() >= sizeof g_slotPath[0])
        return -1;
    for (int i = 0; i < kTrackedSlots; ++i) {
        int free = 0;
        if (g_slotState[i].compare_exchange_strong(free, 1)) {
            std::memcpy(g_slotPath[i], path.c_str(), path.native().size() + 1);
            g_slotState[i].store(2);
            return i;
        }
    }
    return -1;
}

// Makes the temporary file unnamed in folder and then names it `name` (its last six
// characters replaced until the name is free): making a named file keeps its folder locked
// while the file system finds a free inode, which can take long (a journal-less ext4 looks
// past every inode freed lately), and every file made or renamed in that folder waits for
// it; an unnamed file gets its inode without the lock. -1 where the file system makes no
// unnamed files or one cannot be named here; the caller then makes a named one.
int openUnnamedThenName(const std::filesystem::path& folder, char* name)
{
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // Naming by the descriptor needs a privilege; by its /proc entry only /proc. Once the
    // first is refused, the second is tried straight away.
    static std::atomic<bool> byDescriptor { true };
    const std::size_t length = std::strlen(name);
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100 && length >= 6; ++attempt) {
        const std::string random = randomTempName("", false);
        std::memcpy(name + length - 6, random.data() + random.size() - 6, 6);
        int linked = -1;
        if (byDescriptor.load(std::memory_order_relaxed)) {
            linked = ::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH);
            if (linked != 0 && errno == ENOENT)
                byDescriptor.store(false, std::memory_order_relaxed);
        }
        if (!byDescriptor.load(std::memory_order_relaxed))
            linked = ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
        if (linked == 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    ::close(fd);
    return -1;
}

} // namespace

void trackTempFilesForSignals()
{
    g_tracking = true;
}

void removeTempFilesBeingWritten()
{
    for (int i = 0; i < kTrackedSlots; ++i)
        if (g_slotState[i].load() == 2)
            ::unlink(g_slotPath[i]);
}

void TempFileBeside::untrack()
{
    if (m_slot >= 0)
        g_slotState[m_slot].store(0);
    m_slot = -1;
}

// Flushes the folder's entries, so that a rename in it survives a power loss. Failures are
// ignored, as the file itself is already in place.
void syncFolder(const std::filesystem::path& folder)
{
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    int dfd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}


TempFileBeside::TempFileBeside(const std::filesystem::path& target) : m_target(target)
{
    // A file reached through a symbolic link is replaced where it lives: the link stays.
    std::error_code linkError;
    if (std::filesystem::is_symlink(target, linkError)) {
        const auto real = std::filesystem::canonical(target, linkError);
        if (!linkError)
            m_target = real;
    }
    auto folder = m_target.parent_path();
    if (folder.empty())
        folder = ".";
    std::string pattern = (folder / tempFilePattern(m_target.filename().string())).string();
    // Listed before it exists and named in place: a stop that comes while the file is
    // being made (the open may wait long on a busy folder) still removes it.
    m_slot = track(pattern);
    char* name = m_slot >= 0 ? g_slotPath[m_slot] : pattern.data();
    m_fd = openUnnamedThenName(folder, name);
    if (m_fd < 0) {
        std::memcpy(name + std::strlen(name) - 6, "XXXXXX", 6);
        m_fd = ::mkstemp(name);
    }
    if (m_fd < 0) {
        const int err = errno;
        untrack();
        m_error = describe(target, "Cannot create a temporary file beside", err);
        return;
    }
    m_tmp = name;
    struct stat st {};
    mode_t mode = 0644;
    if (::stat(m_target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    else {
        // mkstemp makes 0600; a new file should get what the user's umask allows.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(m_fd, mode);
}

TempFileBeside::~TempFileBeside()
{
    untrack();
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_committed && !m_tmp.empty())
        ::unlink(m_tmp.c_str());
    if (m_heldTarget >= 0)
        ::close(m_heldTarget); // a replaced target is freed now
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. On failure
// errno is left for the caller's message.
bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TempFileBeside::write(std::span<const char> data)
{
    if (m_fd < 0)
        return false;
    if (writeAll(m_fd, data.data(), data.size()))
        return true;
    m_error = describe(m_target, "Cannot write", errno);
    return false;
}

bool TempFileBeside::writeAt(std::uint64_t offset, std::span<const char> data, std::string& why) const
{
    if (m_fd < 0) {
        why = m_error;
        return false;
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(m_fd, data.data() + done, data.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = describe(m_target, "Cannot write", errno);
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

void TempFileBeside::startWriteback()
{
    // Offset 0 and length 0 mean the whole file. This only starts the writing, so commit still
    // needs its fsync.
    if (m_fd >= 0)
        ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void TempFileBeside::holdTarget()
{
    struct stat st {};
    if (m_fd < 0 || m_heldTarget >= 0 || ::lstat(m_target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_nlink != 1)
        return;
    m_heldTarget = ::open(m_target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool TempFileBeside::flush()
{
    if (m_fd < 0)
        return false;
    if (m_flushed == 0) {
        if (::fsync(m_fd) == 0)
            m_flushed = 1;
        else {
            m_error = describe(m_target, "Cannot flush", errno);
            m_flushed = -1;
        }
    }
    return m_flushed == 1;
}

bool TempFileBeside::commit(bool syncFolder, const ReplaceCheck& check)
{
    if (m_fd < 0)
        return false;
    // Everything slow comes first, so that nothing but the rename follows the check.
    if (!flush())
        return false;
    // A file with other hard links is rewritten in place, so every link sees the new
    // bytes; so is one whose owner we cannot give to a new file.
    struct stat target {};
    bool inPlace = false;
    if (::lstat(m_target.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
        struct stat own {};
        ::fstat(m_fd, &own);
        if (target.st_nlink > 1)
            inPlace = true;
        else if (target.st_uid != own.st_uid || target.st_gid != own.st_gid) {
            if (::fchown(m_fd, target.st_uid, target.st_gid) == 0)
                ::fchmod(m_fd, target.st_mode & 07777); // chown clears set-id bits
            else
                inPlace = true;
        }
    }
    bool asked = false;
    if (inPlace) {
        if (commitInPlace(check, asked))
            return true;
        if (!m_error.empty())
            return false; // refused
    }
    if (check && !asked) {
        if (std::string why = check(); !why.empty()) {
            m_error = std::move(why);
            return false;
        }
    }
    // Renamed while still open: the close's few microseconds come after, not between.
    if (::rename(m_tmp.c_str(), m_target.c_str()) != 0) {
        m_error = describe(m_target, "Cannot replace", errno);
        return false;
    }
    m_committed = true;
    untrack();
    const int fd = m_fd;
    m_fd = -1;
    ::close(fd); // flushed already: a late error here cannot lose the bytes
    if (syncFolder)
        qrvl::syncFolder(m_target.parent_path()); // the function, not the flag
    return true;
}

bool TempFileBeside::commitInPlace(const ReplaceCheck& check, bool& asked)
{
    // The complete copy is renamed to a "put" name first: from then on a kill leaves a
    // file that the next start copies into the target, so the target ends up whole.
    std::string putName = m_tmp.filename().string();
    const std::size_t mark = putName.rfind(".qrvl-tmp-");
    if (mark == std::string::npos)
        return false;
    putName.replace(mark, 10, ".qrvl-put-");
    const std::filesystem::path put = m_tmp.parent_path() / putName;
    // A put file is finished, never removed: a stop from here on leaves it to be settled.
    untrack();
    if (::rename(m_tmp.c_str(), put.c_str()) != 0)
        return false;
    m_tmp = put;
    syncFolder(m_target.parent_path());
    const int to = ::open(m_target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (to < 0)
        return false; // renamed over instead
    if (check) {
        asked = true;
        if (std::string why = check(); !why.empty()) {
            ::close(to);
            m_error = std::move(why);
            return false; // the destructor removes the put file: the target stays as it is
        }
    }
    struct stat st {};
    const bool ok = ::fstat(to, &st) == 0 && S_ISREG(st.st_mode) && copyContentInPlace(m_fd, to) == 0;
    ::close(to);
    if (!ok)
        return false; // the complete copy is renamed over the target instead
    ::close(m_fd);
    m_fd = -1;
    ::unlink(m_tmp.c_str());
    m_committed = true;
    return true;
}

WriteResult writeFileAtomically(
    const std::filesystem::path& path, std::span<const char> data, const ReplaceCheck& check)
{
    TempFileBeside tmp(path);
    if (!tmp.valid())
        return {false, tmp.error()};
    if (!tmp.write(data) || !tmp.commit(true, check))
        return {false, tmp.error()};
    return {true, {}};
}

bool readWholeFile(const std::filesystem::path& path, std::string& out, std::string* error, ReadStatus* status)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = describe(path, "Cannot open", errno);
        return false;
    }
    if (status) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        status->clockNs = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    if (status && known)
        status->status = st;
    if (known && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = describe(path, "Cannot read", errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

} // namespace qrvl
