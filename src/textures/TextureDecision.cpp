#include "textures/TextureDecision.h"

namespace qrvl {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Masks are written with backslashes; a backslash matches either separator.
bool sameChar(char pathChar, char maskChar)
{
    if (maskChar == '\\')
        return pathChar == '\\' || pathChar == '/';
    return lowerAscii(pathChar) == lowerAscii(maskChar);
}

bool endsWithMask(std::string_view path, std::string_view tail)
{
    if (path.size() < tail.size())
        return false;
    const std::size_t start = path.size() - tail.size();
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (!sameChar(path[start + i], tail[i]))
            return false;
    return true;
}

bool containsMask(std::string_view path, std::string_view part)
{
    if (path.size() < part.size())
        return false;
    for (std::size_t start = 0; start + part.size() <= path.size(); ++start) {
        std::size_t i = 0;
        while (i < part.size() && sameChar(path[start + i], part[i]))
            ++i;
        if (i == part.size())
            return true;
    }
    return false;
}

void emit(const TextureTrace& trace, std::string_view line)
{
    if (trace)
        trace(line);
}

bool isOneOf(std::string_view format, std::string_view a, std::string_view b) { return format == a || format == b; }

} // namespace

// "*_msn.dds" is a plain suffix test.
bool IsForcedR5G6B5(std::string_view path, const TextureTrace& trace)
{
    const bool forced = endsWithMask(path, "_msn.dds");
    if (forced)
        emit(trace, "Forced R5G6B5");
    return forced;
}

// "*\effects\*_g.dds" is "*\effects\*" plus the suffix: the suffix has no separator, so it
// always lies behind the folder part.
bool IsForcedDXT5(std::string_view path, const TextureTrace& trace)
{
    const bool effects = containsMask(path, "\\effects\\");
    const bool forced = (effects && !endsWithMask(path, "_g.dds")) || containsMask(path, "\\sky\\");
    if (forced)
        emit(trace, "Forced DXT5");
    return forced;
}

bool IsFullyOpaque(const std::uint8_t* pixels, std::size_t pixelCount)
{
    for (std::size_t i = 0; i < pixelCount; ++i)
        if (pixels[i * 4 + 3] != 255)
            return false;
    return true;
}

TextureTarget DecideTextureTarget(
    std::string_view format, bool opaque, std::string_view path, bool msnOption, const TextureTrace& trace)
{
    // The plain MSN fact writes no line; only the consulted name tests do.
    const bool msn = IsForcedR5G6B5(path);
    if (msn && !msnOption)
        return TextureTarget::None;

    if (isOneOf(format, "A8R8G8B8", "X8R8G8B8")) {
        if (opaque)
            return msn ? TextureTarget::R5G6B5 : TextureTarget::DXT1;
        return IsForcedR5G6B5(path, trace) ? TextureTarget::None : TextureTarget::DXT5;
    }
    if (format == "R8G8B8") {
        if (IsForcedR5G6B5(path, trace))
            return TextureTarget::R5G6B5;
        return IsForcedDXT5(path, trace) ? TextureTarget::DXT5 : TextureTarget::DXT1;
    }
    if (isOneOf(format, "X1R5G5B5", "R5G6B5"))
        return IsForcedR5G6B5(path, trace) ? TextureTarget::None : TextureTarget::DXT5;
    if (isOneOf(format, "DXT3", "DXT5")) {
        if (!opaque)
            return TextureTarget::None;
        // Consulted only for its trace line: an opaque normal map still goes to DXT1.
        IsForcedR5G6B5(path, trace);
        return IsForcedDXT5(path, trace) ? TextureTarget::None : TextureTarget::DXT1;
    }
    return TextureTarget::None;
}

} // namespace qrvl
