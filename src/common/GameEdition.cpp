/*
 * Works out which edition a run is for, either from the executables lying directly in a folder or
 * from the stored setting, and returns nothing when neither source names one.
 */
#include "common/GameEdition.h"

#include <filesystem>
#include <system_error>

#include "common/AsciiCase.h"

namespace qrvl {

std::optional<GameEdition> editionOfGameFolder(const std::string& folder)
{
    if (folder.empty())
        return std::nullopt; // no folder chosen, not the current one
    // Both flags are gathered over the whole listing because entries come in no fixed order: with
    // both programs present, returning at the first match could give either edition. A listing
    // error ends the loop, and what was found before it still counts.
    bool special = false;
    bool original = false;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A link to the program counts; a folder of that name does not.
        std::error_code typeError;
        if (!std::filesystem::is_regular_file(it->path(), typeError))
            continue;
        if (equalsIgnoringAsciiCase(name, "SkyrimSE.exe"))
            special = true;
        else if (equalsIgnoringAsciiCase(name, "TESV.exe"))
            original = true;
    }
    if (special)
        return GameEdition::SpecialEdition;
    if (original)
        return GameEdition::OriginalEdition;
    return std::nullopt;
}

std::optional<GameEdition> editionFromSetting(std::string_view text)
{
    if (text == "0")
        return GameEdition::OriginalEdition;
    if (text == "1")
        return GameEdition::SpecialEdition;
    return std::nullopt;
}

} // namespace qrvl
