/*
 * Turns the list of unpacked files into a packer script in three steps: contentFlagsOf matches
 * paths against masks and sets flags, packerScriptText picks the script's lines from those flags,
 * and writePackerScript puts the text on disk. The first two touch no files, so the script can be
 * examined without writing it.
 */
#include "archives/PackerScriptWriter.h"

#include <stdexcept>

#include "common/AtomicFile.h"
#include "exclusions/MaskMatch.h"

namespace qrvl {

namespace {

struct FlagMasks {
    bool ContentFlags::*flag;
    std::vector<const char*> masks;
};

const std::vector<FlagMasks>& flagMasks()
{
    static const std::vector<FlagMasks> table = {
        {&ContentFlags::HasSounds, {"*Data\\sound\\fx\\*", "*Data\\music\\*"}},
        {&ContentFlags::HasMenus, {"*Data\\interface\\*"}},
        {&ContentFlags::HasMeshes, {"*Data\\meshes\\*"}},
        {&ContentFlags::HasShaders, {"*Data\\shadersfx\\*"}},
        {&ContentFlags::HasMisc, {"*Data\\grass\\*", "*Data\\scripts\\*"}},
        {&ContentFlags::HasTextures, {"*Data\\textures\\*"}},
        {&ContentFlags::HasVoices, {"*Data\\sound\\Voice\\*"}},
    };
    return table;
}

} // namespace

ContentFlags contentFlagsOf(const std::vector<std::string>& files, std::string_view unpackFolder)
{
    struct Compiled {
        bool ContentFlags::*flag;
        std::vector<FileMask> masks;
    };
    // Compiled once, on the first call; C++ makes the set-up of a local static thread-safe, and
    // afterwards the table is only read.
    static const std::vector<Compiled> compiled = [] {
        std::vector<Compiled> out;
        for (const FlagMasks& entry : flagMasks()) {
            Compiled c{entry.flag, {}};
            for (const char* mask : entry.masks)
                c.masks.emplace_back(mask);
            out.push_back(std::move(c));
        }
        return out;
    }();

    // The closing slash makes the prefix end at a folder boundary: "w/Data" must not match
    // "w/Database/a.nif".
    std::string folder(unpackFolder);
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    ContentFlags flags;
    for (const std::string& file : files) {
        // With the folder "w/Data/", the file "w/Data/meshes/a.nif" becomes "Data/meshes/a.nif"
        // and sets HasMeshes. A path that matches no mask sets no flag.
        const std::string inner =
            "Data/" + (file.starts_with(folder) ? file.substr(folder.size()) : file);
        for (const Compiled& entry : compiled)
            for (const FileMask& mask : entry.masks)
                if (mask.matches(inner))
                    flags.*entry.flag = true;
    }
    return flags;
}

std::string packerScriptText(const ContentFlags& f, std::string_view archivePath, GameEdition game)
{
    std::string text;
    auto line = [&text](std::string_view l) {
        text += l;
        text += "\r\n";
    };
    line("New Archive");
    if (game == GameEdition::SpecialEdition)
        line("Archive Version: 105");
    // One sound, voice, menu or shader file turns compression off for the whole archive; meshes,
    // textures and misc files do not.
    if (!f.HasSounds && !f.HasVoices && !f.HasMenus && !f.HasShaders) {
        line("Compression Level: 9");
        line("Check: Compress Archive");
    }
    line("Set File Group Root: Data\\");
    if (f.HasSounds || f.HasMisc)
        line("Check: Retain File Names");
    if (f.HasMeshes)
        line("Check: Retain Strings During Startup");
    // The pairs fix the order of the check lines, whatever order the files came in.
    const std::pair<bool, const char*> checks[] = {
        {f.HasSounds, "Check: Sounds"},   {f.HasVoices, "Check: Voices"}, {f.HasMenus, "Check: Menus"},
        {f.HasMeshes, "Check: Meshes"},   {f.HasShaders, "Check: Shaders"}, {f.HasMisc, "Check: Misc"},
        {f.HasTextures, "Check: Textures"},
    };
    for (const auto& [on, check] : checks)
        if (on)
            line(check);
    line("Add Directory: Data");
    line("Save Archive: " + std::string(archivePath));
    return text;
}

void writePackerScript(const std::string& scriptPath, const ContentFlags& flags, std::string_view archivePath,
                       GameEdition game)
{
    // The write reports failure by value; it becomes an exception here, with a text that names the
    // script when the writer gave none.
    const std::string text = packerScriptText(flags, archivePath, game);
    const WriteResult written = writeFileAtomically(scriptPath, std::string_view(text));
    if (!written.ok)
        throw std::runtime_error(written.error.empty() ? "cannot write " + scriptPath : written.error);
}

} // namespace qrvl
