/*
 * Finds a target's table row, tests and snaps sizes to powers of two, and gets result-row names
 * from RowNameOf.
 */
#include "textures/TextureSizes.h"
#include "results/RunResults.h"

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
    // Walks the ascending table backwards, so the first hit is the greatest: 1000 gives 512, 10000
    // gives 8192.
    for (auto it = kPowerOfTwoSizes.rbegin(); it != kPowerOfTwoSizes.rend(); ++it)
        if (*it <= value)
            return *it;
    return value;
}

std::string TextureDisplayName(std::string_view fileName, bool belowDataTextures, std::string_view folderText)
{
    return RowNameOf(fileName, "/Data/textures/", belowDataTextures, folderText);
}

} // namespace qrvl
