// Feeds the mask matcher a mask and a path split from one input at the first NUL.
// Besides crashes it checks that matching agrees with a slow reference matcher on the
// masks that compile, and that rejection is the only way compiling fails.

#include "exclusions/MaskMatch.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Small inputs only for the exponential reference.
bool referenceMatch(std::string_view mask, std::string_view path)
{
    if (mask.empty())
        return path.empty();
    const unsigned char m = static_cast<unsigned char>(mask[0]);
    if (m == '*')
        for (std::size_t k = 0; k <= path.size(); ++k)
            if (referenceMatch(mask.substr(1), path.substr(k)))
                return true;
    if (m == '*' || path.empty())
        return false;
    const unsigned char p = static_cast<unsigned char>(path[0]);
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    bool ok = false;
    if (m == '?')
        ok = true;
    else if (m == '\\')
        ok = p == '\\' || p == '/';
    else
        ok = fold(m) == fold(p);
    return ok && referenceMatch(mask.substr(1), path.substr(1));
}

bool asciiOnlyNoSets(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '[')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view mask = input.substr(0, split);
    const std::string_view path = split == std::string_view::npos ? std::string_view {} : input.substr(split + 1);
    try {
        const qrvl::FileMask compiled(mask);
        const bool matched = compiled.matches(path);
        if (asciiOnlyNoSets(mask) && asciiOnlyNoSets(path) && mask.size() <= 12 && path.size() <= 16
            && matched != referenceMatch(mask, path))
            std::abort();
    } catch (const qrvl::MaskError&) {
    }
    return 0;
}
