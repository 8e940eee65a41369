/*
 * Guards a data folder with a non-blocking flock on its lock file and publishes the held
 * descriptor through setHeldRunLockFd until release.
 */
#include "run/RunLock.h"
#include "common/ToolLife.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qrvl {

bool RunLock::take(const std::string& dataFolder)
{
    // Without this, retaking the same folder would conflict with this object's own descriptor and
    // report busy.
    release();
    m_busy = false;
    m_error.clear();
    const std::string path = dataFolder + kRunLockFileName;
    // Close-on-exec: a tool the run starts must not keep the lock past the run.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        m_error = "Cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // When busy, m_error stays empty.
        m_busy = errno == EWOULDBLOCK;
        if (!m_busy)
            m_error = "Cannot lock " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    setHeldRunLockFd(fd);
    return true;
}

void RunLock::release()
{
    if (m_fd >= 0) {
        // Withdrawn before closing, since the system may reuse the number; another lock's
        // published descriptor stays.
        if (heldRunLockFd() == m_fd)
            setHeldRunLockFd(-1);
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace qrvl
