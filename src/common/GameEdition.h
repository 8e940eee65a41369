#pragma once

// The edition of the game a run is for. The two editions load different archive versions
// and meshes, so the texture decision, the mesh tool, the archive filter and the packer
// all read this one value; it is fixed when a run starts and never changes during it.

#include <optional>
#include <string>
#include <string_view>

namespace qrvl {

enum class GameEdition {
    OriginalEdition = 0, // the 2011 game: TESV.exe, archives of version 104, mesh stream 83
    SpecialEdition = 1,  // also the Anniversary Edition: SkyrimSE.exe, version 105, stream 100
};

// The edition whose executable lies directly in the game folder, letters in any case;
// nothing when neither is there. SkyrimSE.exe wins over TESV.exe: the original edition's
// program left in a Special Edition folder does not make it the original game.
std::optional<GameEdition> editionOfGameFolder(const std::string& folder);

// The stored form: 0 original, 1 special. Anything else is no edition.
std::optional<GameEdition> editionFromSetting(std::string_view text);
inline int settingOf(GameEdition edition) { return edition == GameEdition::SpecialEdition ? 1 : 0; }

// The English name shown to the user (translated by the caller) and in the debug trace.
inline const char* editionName(GameEdition edition)
{
    return edition == GameEdition::SpecialEdition ? "Special Edition" : "Original edition";
}

} // namespace qrvl
