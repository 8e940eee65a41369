/*
 * Ties a helper process to the one that started it, and answers two questions from the file
 * system: whether a folder's run lock is held, and whether a file is one that a receipt recorded.
 * Receipts are written from an open descriptor and checked by path, both through one identity
 * string, so the two sides compare as plain text.
 */
#include "common/ToolLife.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/AtomicFile.h"

namespace qrvl {

namespace {

extern "C" void removeTempFilesAndEnd(int signal)
{
    // _exit skips atexit handlers and static destructors, which must not run inside a signal
    // handler. SIGTERM is 15, so the status is 143.
    removeTempFilesBeingWritten();
    ::_exit(128 + signal);
}

std::string identity(const struct stat& st)
{
    return std::to_string(st.st_dev) + "\t" + std::to_string(st.st_ino) + "\t" + std::to_string(st.st_size) + "\t"
        + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::atomic<int> g_heldRunLock { -1 };

} // namespace

bool runLockFree(const std::string& dataFolder)
{
    const std::string path = dataFolder + kRunLockName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A missing lock file means that nobody holds it. Other open failures, such as a symbolic link
    // refused by O_NOFOLLOW, count as held.
    if (fd < 0)
        return errno == ENOENT;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd); // and with it the lock
    return free;
}

int heldRunLockFd()
{
    return g_heldRunLock.load();
}

void setHeldRunLockFd(int fd)
{
    g_heldRunLock = fd;
}

bool tieToParent()
{
    const char* named = std::getenv(kToolParentVariable);
    if (!named || !*named)
        return true; // started by hand
    char* end = nullptr;
    const long parent = std::strtol(named, &end, 10);
    // A value like "12x" leaves end on the "x" and is ignored, as an unset variable is.
    if (*end != '\0' || parent <= 0)
        return true;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The signal is only sent for a parent that dies from now on.
    return ::getppid() == pid_t(parent);
}

void removeTempFilesWhenStopped()
{
    // Tracking starts before the handlers are installed, so no signal reaches them without it.
    trackTempFilesForSignals();
    struct sigaction action {};
    action.sa_handler = removeTempFilesAndEnd;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

std::string packedReceiptLine(int fd, const std::string& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    std::string line = identity(st) + "\t";
    for (char c : path)
        line += (c == '\n' || c == '\t') ? ' ' : c;
    return line + "\n";
}

bool namedByPackedReceipt(const std::string& receiptText, const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // The closing tab ends the last number: without it, nanoseconds 12 would also match a line
    // holding 123.
    const std::string wanted = identity(st) + "\t";
    std::size_t start = 0;
    while (start < receiptText.size()) {
        const std::size_t end = receiptText.find('\n', start);
        if (end == std::string::npos)
            break; // cut by a kill
        if (std::string_view(receiptText).substr(start, end - start).starts_with(wanted))
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace qrvl
