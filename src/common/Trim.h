#pragma once

// The two trims the program's text formats use, each written once.

#include <string_view>

namespace qrvl {

// Spaces and tabs at both ends: the ini format's blanks around names and values.
constexpr std::string_view trimmedBlanks(std::string_view s) noexcept
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Every byte up to the space (blanks and control characters) at both ends, as the
// classic Trim of the list's revision line removes them.
constexpr std::string_view trimmedControls(std::string_view s) noexcept
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

} // namespace qrvl
