#pragma once

// A preview must not touch the user's files, yet the mesh tool works on files in place.
// It gets a copy in a private folder under the data folder (preview/), which goes again,
// with everything in it, when the object is destroyed; the folder is named as our
// temporary files are (common/TempFiles.h), so a killed run's copy is settled at start-up. A run that keeps originals uses
// such a copy too, so that it can replace the user's file by a rename itself.

#include <string>
#include <string_view>

namespace qrvl {

inline constexpr const char* kPreviewFolderName = "preview/";

class PreviewCopy {
public:
    // Copies `file` into a new folder below dataFolder/preview/, keeping its name.
    // valid() is false (and error() says why) when that fails.
    PreviewCopy(const std::string& dataFolder, const std::string& file);
    // The same, with `bytes` (the file's content as read before) as the copy's content.
    PreviewCopy(const std::string& dataFolder, const std::string& file, std::string_view bytes);
    ~PreviewCopy();
    PreviewCopy(const PreviewCopy&) = delete;
    PreviewCopy& operator=(const PreviewCopy&) = delete;

    bool valid() const { return !m_copy.empty(); }
    const std::string& path() const { return m_copy; }     // the copy
    const std::string& folder() const { return m_folder; } // its private folder, ends with '/'
    const std::string& error() const { return m_error; }

private:
    bool makeFolder(const std::string& dataFolder);

    std::string m_folder;
    std::string m_copy;
    std::string m_error;
};

} // namespace qrvl
