#include "common/AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrvl {

namespace {

std::string describe(const std::filesystem::path& path, const char* what, int err)
{
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

} // namespace

TempFileBeside::TempFileBeside(const std::filesystem::path& target) : m_target(target)
{
    auto folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    std::string name = ".";
    name += target.filename().string();
    name += ".qrvl-tmp-XXXXXX";
    std::string pattern = (folder / name).string();
    m_fd = ::mkstemp(pattern.data());
    if (m_fd < 0) {
        m_error = describe(target, "Cannot create a temporary file beside", errno);
        return;
    }
    m_tmp = pattern;
    struct stat st {};
    mode_t mode = 0644;
    if (::stat(target.c_str(), &st) == 0)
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
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_committed && !m_tmp.empty())
        ::unlink(m_tmp.c_str());
}

bool TempFileBeside::write(std::span<const char> data)
{
    if (m_fd < 0)
        return false;
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(m_fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = describe(m_target, "Cannot write", errno);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TempFileBeside::commit()
{
    if (m_fd < 0)
        return false;
    if (::fsync(m_fd) != 0) {
        m_error = describe(m_target, "Cannot flush", errno);
        return false;
    }
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        m_error = describe(m_target, "Cannot close", errno);
        return false;
    }
    if (::rename(m_tmp.c_str(), m_target.c_str()) != 0) {
        m_error = describe(m_target, "Cannot replace", errno);
        return false;
    }
    m_committed = true;
    // Make the rename itself durable.
    auto folder = m_target.parent_path();
    if (folder.empty())
        folder = ".";
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

WriteResult writeFileAtomically(const std::filesystem::path& path, std::span<const char> data)
{
    TempFileBeside tmp(path);
    if (!tmp.valid())
        return {false, tmp.error()};
    if (!tmp.write(data) || !tmp.commit())
        return {false, tmp.error()};
    return {true, {}};
}

bool readWholeFile(const std::filesystem::path& path, std::string& out, std::string* error)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = describe(path, "Cannot open", errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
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
