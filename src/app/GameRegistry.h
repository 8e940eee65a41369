#pragma once

// The look-up of the game's folder. The program asks for the value "Installed Path"
// under two machine keys of the original edition, then two of the Special Edition, in a
// fixed order; on Linux the answers come from Steam's own records of where the game is
// installed (app 72850, the original edition; app 489830, the Special Edition).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/GameEdition.h"

namespace qrvl {

// The keys under HKEY_LOCAL_MACHINE, in the order they are consulted.
inline constexpr const char* kGameRegistryKeys[] = {
    "SOFTWARE\\Wow6432Node\\Bethesda Softworks\\Skyrim",
    "SOFTWARE\\Bethesda Softworks\\Skyrim",
};
// Asked only when the original edition's keys give nothing.
inline constexpr const char* kSpecialEditionRegistryKeys[] = {
    "SOFTWARE\\Wow6432Node\\Bethesda Softworks\\Skyrim Special Edition",
    "SOFTWARE\\Bethesda Softworks\\Skyrim Special Edition",
};
inline constexpr const char* kInstalledPathValue = "Installed Path";
inline constexpr const char* kGameSteamAppId = "72850";
inline constexpr const char* kSpecialEditionSteamAppId = "489830";

// Read-only string values under the machine root.
class GameRegistry {
public:
    virtual ~GameRegistry() = default;
    // The value's text, or empty when the key or the value is missing.
    virtual std::string readMachineString(std::string_view key, std::string_view value) const = 0;
};

// Answers "Installed Path" of the original edition's keys (app 72850) and of the Special
// Edition's (app 489830) from Steam's records below home: the Steam
// folders ~/.steam/steam, ~/.steam/root, ~/.local/share/Steam and the Flatpak one
// (~/.var/app/com.valvesoftware.Steam/.local/share/Steam), the libraries listed in
// their steamapps/libraryfolders.vdf (and the Steam folder itself), and in each library
// steamapps/appmanifest_<app>.acf, whose "installdir" names the folder under
// steamapps/common/. Only an existing folder is answered. Other keys give nothing.
// The records are read on each call and parsed with bounds checks; damaged ones count
// as missing.
class SteamGameRegistry : public GameRegistry {
public:
    // home: the user's home folder; empty means $HOME.
    explicit SteamGameRegistry(std::filesystem::path home = {});
    std::string readMachineString(std::string_view key, std::string_view value) const override;

    // The app's folder from Steam's records, without trailing "/", or empty.
    std::string findInstalledGame(std::string_view appId = kGameSteamAppId) const;

private:
    std::filesystem::path m_home;
};

// Start-up's look-up: the first key in order whose "Installed Path" is not empty, with a
// trailing "/" added; empty when none answers. The edition is the folder's executable's,
// else that of the key that named it; nothing when no key answers.
struct FoundGame {
    std::string folder;
    std::optional<GameEdition> edition;
};
FoundGame lookUpGame(const GameRegistry& registry);
std::string lookUpGameFolder(const GameRegistry& registry);

// Parses Valve's text key-value format into a flat list of (path, value) pairs, the
// path being the keys from the root joined with "/" (for example
// "libraryfolders/1/path"). Throws ParseError on damaged text. Exposed for tests.
std::vector<std::pair<std::string, std::string>> parseValveKeyValues(std::string_view text);

} // namespace qrvl
