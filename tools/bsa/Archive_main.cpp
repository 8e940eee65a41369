// Archive <script>: builds the archives a packer script describes, from its working folder.

#include "PackerScript.h"

#include "common/AtomicFile.h"
#include "common/ToolLife.h"

#include <exception>
#include <filesystem>
#include <iostream>

// Reads one script file, parses it into archive descriptions and packs each in turn, handing the
// working folder to every step. The exit status is 0 when every archive was packed, 1 when
// reading, parsing or packing failed, 2 for a wrong argument count, and 143 (128 + 15, as for
// SIGTERM) when the process cannot be tied to its parent.
int main(int argc, char** argv)
{
    // Started by a run: ends with it (its parent may already be gone).
    if (!qrvl::tieToParent())
        return 143;
    // Stopped or orphaned: what it was writing goes with it.
    qrvl::removeTempFilesWhenStopped();
    if (argc != 2) {
        std::cerr
            << "usage: Archive <script>\n"
               "Reads the script file from the working folder and builds the archive it describes.\n"
               "Lines: New Archive | Archive Version: 104|105 | Compression Level: 0-9 |\n"
               "  Check: Compress Archive |\n"
               "  Set File Group Root: <folder> | Check: Retain Directory Names | Check: Retain File Names |\n"
               "  Check: Retain File Name Offsets | Check: Retain Strings During Startup |\n"
               "  Check: Embed File Names | Check: Meshes, Textures, Menus, Sounds, Voices, Shaders,\n"
               "  Trees, Fonts, Misc | Add Directory: <folder> | Save Archive: <path>\n"
               "The archive is written in the version the script names, else in the version of the\n"
               "archive it replaces (104 or 105), and as version 104 when it is new. A replaced archive's first original is kept beside it as\n"
               "<archive>.bak. Sounds and voices are always stored uncompressed. Archives over 2 GiB\n"
               "are not written.\n";
        return 2;
    }
    try {
        // Taken once, so the script path and every packArchive call start from the same folder. An
        // absolute script path replaces it in the join.
        const auto work = std::filesystem::current_path();
        std::string text, error;
        if (!qrvl::readWholeFile(work / argv[1], text, &error)) {
            std::cerr << "Archive: " << error << "\n";
            return 1;
        }
        const auto script = qrvl::bsa::parseScript(text);
        // A single parse error stops the whole script, but only after all of them are printed.
        if (!script.errors.empty()) {
            for (const auto& e : script.errors)
                std::cerr << "Archive: " << argv[1] << ": " << e << "\n";
            std::cerr << "Archive: nothing written\n";
            return 1;
        }
        bool ok = true;
        // packArchive stands left of && so that it still runs after an earlier archive failed;
        // swapped, the first failure would skip the rest.
        for (const auto& archive : script.archives)
            ok = qrvl::bsa::packArchive(archive, work, std::cerr) && ok;
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "Archive: " << e.what() << "\n";
        return 1;
    }
}
