#include "backups/PreviewCopy.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdlib.h>

#include "app/Folders.h"

namespace qrvl {

namespace fs = std::filesystem;

PreviewCopy::PreviewCopy(const std::string& dataFolder, const std::string& file)
{
    std::error_code ec;
    fs::create_directories(dataFolder + kPreviewFolderName, ec);
    std::string pattern = dataFolder + kPreviewFolderName + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        m_error = "Cannot create a folder in " + dataFolder + kPreviewFolderName + ": " + std::strerror(errno);
        return;
    }
    m_folder = pattern + "/";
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
    if (!m_folder.empty())
        DeleteFolderTree(m_folder);
}

} // namespace qrvl
