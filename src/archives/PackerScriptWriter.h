#pragma once

// The packer script: the lines that tell the archive packer how to rebuild one archive
// from the unpack folder, chosen by what the archive holds.

#include <string>
#include <string_view>
#include <vector>

#include "common/GameEdition.h"

namespace qrvl {

// What an unpacked archive holds; chooses the script's optional lines.
struct ContentFlags {
    bool HasSounds = false;
    bool HasMenus = false;
    bool HasMeshes = false;
    bool HasShaders = false;
    bool HasMisc = false;
    bool HasTextures = false;
    bool HasVoices = false;

    bool operator==(const ContentFlags&) const = default;
};

// The flags of the files below unpackFolder (full paths). Each file is matched by its
// place inside the archive ("Data/" and its inner path), so the folders that lead to the
// work folder cannot set a flag.
ContentFlags contentFlagsOf(const std::vector<std::string>& files, std::string_view unpackFolder);

// The script's text: one line after the other, each ending with CR LF. For the Special
// Edition a second line "Archive Version: 105" makes every archive version 105 (LZ4
// frames); without it the packer keeps the version of the archive it replaces.
std::string packerScriptText(const ContentFlags& flags, std::string_view archivePath,
                             GameEdition game = GameEdition::OriginalEdition);

// Writes the script (UTF-8, as the packer reads it), replacing an earlier one. Throws
// std::runtime_error naming the file when it cannot be written.
void writePackerScript(const std::string& scriptPath, const ContentFlags& flags, std::string_view archivePath,
                       GameEdition game = GameEdition::OriginalEdition);

} // namespace qrvl
