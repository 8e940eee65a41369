#pragma once

// Names the program compares "without regard to case" (ini keys, folder names, masks, file
// kinds) fold ASCII letters only, as the game's own tools do; other bytes compare as they are.

#include <string>
#include <string_view>

namespace qrvl {

constexpr char asciiLower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

// Position of the first occurrence of part in text, letters in any case; npos when none.
inline std::size_t findIgnoringAsciiCase(std::string_view text, std::string_view part) noexcept
{
    if (text.size() < part.size())
        return std::string_view::npos;
    for (std::size_t start = 0; start + part.size() <= text.size(); ++start)
        if (equalsIgnoringAsciiCase(text.substr(start, part.size()), part))
            return start;
    return std::string_view::npos;
}

// Whether a sorts before b with letters folded to lower case; other bytes compare as
// unsigned values.
inline bool lessIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept
{
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char x = asciiLower(a[i]), y = asciiLower(b[i]);
        if (x != y)
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

inline bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view head) noexcept
{
    return text.size() >= head.size() && equalsIgnoringAsciiCase(text.substr(0, head.size()), head);
}

inline bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view tail) noexcept
{
    return text.size() >= tail.size() && equalsIgnoringAsciiCase(text.substr(text.size() - tail.size()), tail);
}

inline std::string asciiLowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

} // namespace qrvl
