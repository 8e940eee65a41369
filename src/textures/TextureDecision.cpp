/*
 * Picks a re-encoding target from pixel format, opacity and path. The shorter DecideTextureTarget
 * forwards to the longer one with both BC7 flags false; that one settles BC7 input itself,
 * otherwise takes the answer of decide and turns some DXT5 and DXT1 results into BC7. decide
 * branches on the format and consults the two IsForced tests, which match the path against one
 * shared mask table and trace a line when they hold.
 */
#include "textures/TextureDecision.h"

#include "exclusions/MaskMatch.h"

namespace qrvl {

namespace {

const FileMask& mask(int which)
{
    static const FileMask masks[] = { FileMask("*_msn.dds"), FileMask("*\\effects\\*"),
        FileMask("*\\effects\\*_g.dds"), FileMask("*\\sky\\*"), FileMask("*_n.dds") };
    return masks[which];
}

// Indexes into masks, so both must keep the same order: kSky is 3 and picks the fourth pattern.
enum { kMsn, kEffects, kEffectsGlow, kSky, kNormal };

void emit(const TextureTrace& trace, std::string_view line)
{
    // Calling an empty std::function throws, so an absent trace is skipped.
    if (trace)
        trace(line);
}

bool isOneOf(std::string_view format, std::string_view a, std::string_view b) { return format == a || format == b; }

// The original edition's table.
TextureTarget decide(
    std::string_view format, bool opaque, std::string_view path, bool msnOption, const TextureTrace& trace);

} // namespace

bool IsForcedR5G6B5(std::string_view path, const TextureTrace& trace)
{
    const bool forced = mask(kMsn).matches(path);
    if (forced)
        emit(trace, "Forced R5G6B5");
    return forced;
}

bool IsForcedDXT5(std::string_view path, const TextureTrace& trace)
{
    // The _g.dds exception cancels only the effects match; a path that also matches the sky mask
    // is still forced.
    const bool forced = (mask(kEffects).matches(path) && !mask(kEffectsGlow).matches(path)) || mask(kSky).matches(path);
    if (forced)
        emit(trace, "Forced DXT5");
    return forced;
}

bool IsFullyOpaque(const std::uint8_t* pixels, std::size_t pixelCount)
{
    // Reads four bytes per pixel, so pixels must hold pixelCount * 4 bytes; pixel 2 is judged by
    // byte 11.
    for (std::size_t i = 0; i < pixelCount; ++i)
        if (pixels[i * 4 + 3] != 255)
            return false;
    return true;
}

TextureTarget DecideTextureTarget(
    std::string_view format, bool opaque, std::string_view path, bool msnOption, const TextureTrace& trace)
{
    return DecideTextureTarget(format, opaque, path, msnOption, false, false, trace);
}

TextureTarget DecideTextureTarget(std::string_view format, bool opaque, std::string_view path, bool msnOption,
    bool bc7, bool missingMips, const TextureTrace& trace)
{
    // Handled before decide, which answers None for BC7. The name test gets no trace here, so this
    // path writes no line.
    if (bc7 && format == "BC7")
        return missingMips && !(IsForcedR5G6B5(path) && !msnOption) ? TextureTarget::BC7 : TextureTarget::None;
    const TextureTarget target = decide(format, opaque, path, msnOption, trace);
    if (!bc7)
        return target;
    if (target == TextureTarget::DXT5)
        return TextureTarget::BC7;
    // Uncompressed normal maps only: an opaque DXT3/DXT5 one going to DXT1 stays as it is.
    const bool uncompressed = isOneOf(format, "A8R8G8B8", "X8R8G8B8") || format == "R8G8B8";
    if (target == TextureTarget::DXT1 && uncompressed && mask(kNormal).matches(path))
        return TextureTarget::BC7;
    return target;
}

namespace {

TextureTarget decide(
    std::string_view format, bool opaque, std::string_view path, bool msnOption, const TextureTrace& trace)
{
    // The plain MSN fact writes no line; only the consulted name tests do.
    const bool msn = IsForcedR5G6B5(path);
    // Past this point a matching _msn.dds path implies msnOption is on, so the branches below need
    // not test it again.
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
        // opaque is not consulted for R8G8B8: the path alone chooses between DXT5 and DXT1.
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

} // namespace

} // namespace qrvl
