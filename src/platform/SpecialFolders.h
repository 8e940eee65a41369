#pragma once

// Where the user's folders are on Linux. All paths end with "/".
// Each returns std::nullopt when the folder cannot be named (no usable HOME or
// variable). Nothing is created. Thread-safe (reads the environment only).

#include <optional>
#include <string>

namespace qrvl::platform {

// $HOME when it is an absolute path.
std::optional<std::string> homeFolder();
// $XDG_DATA_HOME when absolute, else ~/.local/share. Stands in for the local
// application-data folder.
std::optional<std::string> dataHomeFolder();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::string> configHomeFolder();
// $XDG_DOCUMENTS_DIR, else XDG_DOCUMENTS_DIR from <config home>/user-dirs.dirs (with
// "$HOME" expanded), else ~/Documents. Stands in for My Documents. A value naming the
// home folder itself is not taken (xdg-user-dirs writes that for a disabled folder).
std::optional<std::string> documentsFolder();
// The folder of the running executable (from /proc/self/exe).
std::optional<std::string> executableFolder();

} // namespace qrvl::platform
