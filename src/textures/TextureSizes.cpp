#include "textures/TextureSizes.h"
#include "common/AsciiCase.h"

#include <sys/stat.h>

namespace qrvl {

const TargetInfo* FindTargetInfo(TextureTarget target)
{
    for (const TargetInfo& info : kTextureTargets)
        if (info.target == target)
            return &info;
    return nullptr;
}

bool IsPowerOfTwo(std::int64_t value) { return (value & (value - 1)) == 0; }

std::int64_t SnapToPowerOfTwo(std::int64_t value)
{
    for (auto it = kPowerOfTwoSizes.rbegin(); it != kPowerOfTwoSizes.rend(); ++it)
        if (*it <= value)
            return *it;
    return value;
}

std::int64_t FileSizeOf(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return S_ISREG(st.st_mode) ? std::int64_t(st.st_size) : 0;
}

namespace {


std::size_t findIgnoringCase(std::string_view text, std::string_view part)
{
    if (text.size() < part.size())
        return std::string_view::npos;
    for (std::size_t start = 0; start + part.size() <= text.size(); ++start) {
        std::size_t i = 0;
        while (i < part.size() && asciiLower(text[start + i]) == asciiLower(part[i]))
            ++i;
        if (i == part.size())
            return start;
    }
    return std::string_view::npos;
}

} // namespace

std::string TextureDisplayName(std::string_view fileName, bool belowDataTextures, std::string_view folderText)
{
    if (belowDataTextures) {
        constexpr std::string_view kDataTextures = "/Data/textures/";
        const std::size_t at = findIgnoringCase(fileName, kDataTextures);
        if (at == std::string_view::npos)
            return std::string(fileName);
        return std::string(fileName.substr(at + kDataTextures.size()));
    }
    if (folderText.size() >= fileName.size())
        return {};
    return std::string(fileName.substr(folderText.size()));
}

} // namespace qrvl
