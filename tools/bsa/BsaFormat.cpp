/*
 * Computes the 64-bit name hashes of folders and files. Both public hash functions normalize first
 * and then share hashParts, so spellings that differ only in ASCII case, slash direction or outer
 * separators hash alike.
 */
#include "BsaFormat.h"

#include "common/AsciiCase.h"

namespace qrvl::bsa {

namespace {

std::uint32_t rollingHash(std::string_view s)
{
    std::uint32_t h = 0;
    for (unsigned char c : s)
        h = h * 0x1003Fu + c;
    return h;
}

std::uint64_t hashParts(std::string_view stem, std::string_view ext)
{
    const std::size_t n = stem.size();
    std::uint32_t low = 0;
    if (n > 0) {
        const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(stem[i])); };
        // For "meshes" this gives 0x6D066573: from the lowest byte up, the last letter, the one
        // before it, the length 6 and the first letter. Stems of one or two letters leave the
        // second byte zero.
        low = at(n - 1) | (n > 2 ? at(n - 2) << 8 : 0u) | (static_cast<std::uint32_t>(n) << 16) | (at(0) << 24);
    }
    if (ext == ".kf")
        low |= 0x80u;
    else if (ext == ".nif")
        low |= 0x8000u;
    else if (ext == ".dds")
        low |= 0x8080u;
    else if (ext == ".wav")
        low |= 0x80000000u;
    // Covers the characters that low leaves out, all but the first and the last two: "esh" for
    // "meshes".
    const std::uint32_t middle = n > 3 ? rollingHash(stem.substr(1, n - 3)) : 0u;
    const std::uint32_t high = middle + rollingHash(ext);
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

} // namespace

std::string normalizeName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name)
        out.push_back(c == '/' ? '\\' : asciiLower(c));
    const auto first = out.find_first_not_of('\\');
    if (first == std::string::npos)
        return {};
    const auto last = out.find_last_not_of('\\');
    return out.substr(first, last - first + 1);
}

std::uint64_t hashFolderName(std::string_view folder)
{
    const std::string n = normalizeName(folder);
    return hashParts(n, {});
}

std::uint64_t hashFileName(std::string_view fileName)
{
    const std::string n = normalizeName(fileName);
    const std::string_view v(n);
    // Only the last dot splits the name, and it stays with the extension because hashParts
    // compares against ".dds" and the like.
    const auto dot = v.rfind('.');
    if (dot == std::string_view::npos)
        return hashParts(v, {});
    return hashParts(v.substr(0, dot), v.substr(dot));
}

} // namespace qrvl::bsa
