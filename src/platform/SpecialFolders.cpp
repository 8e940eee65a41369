/*
 * Finds the user's folders from environment variables, with fallbacks below the home folder, and
 * the program's own folder from /proc. A variable that does not hold an absolute path counts as
 * unset, so a lookup moves on to its next source. The documents lookup has the longest chain: the
 * variable, a line parsed out of user-dirs.dirs in the config folder, then a fixed name under
 * home.
 */
#include "platform/SpecialFolders.h"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <filesystem>

namespace qrvl::platform {

namespace {

// An empty value is turned down too, since its first character is the terminator and not a slash.
std::optional<std::string> absoluteEnv(const char* name)
{
    const char* v = std::getenv(name);
    if (!v || v[0] != '/')
        return std::nullopt;
    return std::string(v);
}

std::string slashed(std::string s)
{
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: a shell assignment with a
// quoted value that may start with $HOME.
std::optional<std::string> documentsFromUserDirs(const std::string& file, const std::string& home)
{
    // A file that cannot be opened makes the first getline fail, which ends in nullopt like a file
    // without the key.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l(line);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t'))
            l.remove_prefix(1);
        constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
        if (!l.starts_with(kKey))
            continue;
        l.remove_prefix(kKey.size());
        if (l.size() < 2 || l.front() != '"')
            return std::nullopt;
        const auto close = l.find('"', 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        // For "$HOME/Docs" in quotes, close is 11 and the ten characters from index 1 are taken.
        std::string value(l.substr(1, close - 1));
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                out += value[++i];
            else
                out += value[i];
        }
        if (out.starts_with("$HOME"))
            out = home + out.substr(5);
        if (out.empty() || out[0] != '/')
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Compares text only, so "/home/u" equals "/home/u/", but symbolic links are not resolved.
bool sameFolder(const std::string& a, const std::string& b)
{
    return slashed(a) == slashed(b);
}

} // namespace

std::optional<std::string> homeFolder()
{
    auto home = absoluteEnv("HOME");
    if (!home)
        return std::nullopt;
    return slashed(*home);
}

std::optional<std::string> dataHomeFolder()
{
    if (auto v = absoluteEnv("XDG_DATA_HOME"))
        return slashed(*v);
    auto home = homeFolder();
    if (!home)
        return std::nullopt;
    return *home + ".local/share/";
}

std::optional<std::string> configHomeFolder()
{
    if (auto v = absoluteEnv("XDG_CONFIG_HOME"))
        return slashed(*v);
    auto home = homeFolder();
    if (!home)
        return std::nullopt;
    return *home + ".config/";
}

std::optional<std::string> documentsFolder()
{
    auto home = homeFolder();
    if (auto v = absoluteEnv("XDG_DOCUMENTS_DIR"))
        if (!home || !sameFolder(*v, *home))
            return slashed(*v);
    if (!home)
        return std::nullopt;
    if (auto config = configHomeFolder()) {
        // Drops the slash homeFolder added, so "$HOME/Docs" becomes "/home/u/Docs" without a
        // double slash. With HOME set to "/" this is empty and the result is "/Docs".
        std::string h = home->substr(0, home->size() - 1);
        if (auto v = documentsFromUserDirs(*config + "user-dirs.dirs", h))
            if (!sameFolder(*v, *home))
                return slashed(*v);
    }
    return *home + "Documents/";
}

std::optional<std::string> executableFolder()
{
    std::error_code ec;
    // The error_code overload reports a failed read through ec instead of throwing.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return std::nullopt;
    return slashed(exe.parent_path().string());
}

} // namespace qrvl::platform
