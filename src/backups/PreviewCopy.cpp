/*
 * Makes a private folder under the data folder with one file in it, from given bytes or from the
 * file itself. Both constructors call makeFolder first and set m_copy last, so valid() holds only
 * for a completely written copy. A failure leaves its text in m_error.
 */
#include "backups/PreviewCopy.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/Folders.h"
#include "common/AtomicFile.h"
#include "common/TempFiles.h"

namespace qrvl {

namespace fs = std::filesystem;

bool PreviewCopy::makeFolder(const std::string& dataFolder)
{
    std::error_code ec;
    fs::create_directories(dataFolder + kPreviewFolderName, ec);
    // Named as every temporary file of ours, so that a killed run's folder is settled.
    std::string pattern = dataFolder + kPreviewFolderName + tempFilePattern("copy");
    // mkdtemp writes the real name over the pattern in place, so the string must be writable and
    // holds the folder's path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        m_error = "Cannot create a folder in " + dataFolder + kPreviewFolderName + ": " + std::strerror(errno);
        return false;
    }
    m_folder = pattern + "/";
    return true;
}

PreviewCopy::PreviewCopy(const std::string& dataFolder, const std::string& file, std::string_view bytes)
{
    if (!makeFolder(dataFolder))
        return;
    const std::string copy = m_folder + fs::path(file).filename().string();
    // A throwaway copy: no flush, nothing to keep whole across a crash.
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    int err = fd >= 0 && writeAll(fd, bytes.data(), bytes.size()) ? 0 : errno;
    // A close error counts only when open and write went well, so the first cause is reported.
    if (fd >= 0 && ::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        m_error = "Cannot write " + copy + ": " + std::strerror(err);
        return;
    }
    m_copy = copy;
}

PreviewCopy::PreviewCopy(const std::string& dataFolder, const std::string& file)
{
    if (!makeFolder(dataFolder))
        return;
    std::error_code ec;
    const std::string copy = m_folder + fs::path(file).filename().string();
    fs::copy_file(file, copy, ec);
    if (ec) {
        m_error = "Cannot copy " + file + ": " + ec.message();
        return;
    }
    m_copy = copy;
}

PreviewCopy::~PreviewCopy()
{
    // Also runs after a failed copy, since the constructors return instead of throwing.
    if (!m_folder.empty())
        DeleteFolderTree(m_folder);
}

} // namespace qrvl
