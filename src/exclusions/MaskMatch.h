#pragma once

// File masks as the exclusion lists use them. A mask covers a whole path:
//   *        any run of characters, also none, separators included
//   ?        exactly one character
//   [a-z_]   one character of the set; "!" right after "[" negates it; only
//            characters up to code 255 can be members
//   other    itself; letters (any script) without regard to case, everything else exact
// A backslash in a mask stands for a path separator and matches "\" or "/".
// Paths and masks are UTF-8; a character is a code point (a byte that is not valid
// UTF-8 is a character of its own that only matches itself or "?" / "*").

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qrvl {

// A mask that is not well formed: a set without "]", an empty set, a range with no
// first character, or more than 30 stars (a run of stars counts once).
class MaskError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileMask {
public:
    // Compiles mask; throws MaskError when it is malformed. Safe on untrusted input.
    explicit FileMask(std::string_view mask);

    // True when the mask covers the whole of path. Never throws; thread-safe.
    // Time is bounded by mask length x path length (no exponential backtracking).
    bool matches(std::string_view path) const;

    const std::string& text() const { return m_text; }

private:
    enum class Kind : std::uint8_t { Char, Separator, Any, Star, Set };
    struct Token {
        Kind kind;
        char32_t ch = 0;     // Kind::Char, already folded to lower case
        std::uint32_t set = 0; // index into m_sets for Kind::Set
    };
    struct CharSet {
        std::uint64_t bits[4] = {0, 0, 0, 0};
        bool negated = false;
        bool contains(char32_t c) const;
    };
    bool tokenMatches(const Token& t, char32_t c) const;

    std::string m_text;
    std::vector<Token> m_tokens;
    std::vector<CharSet> m_sets;
};

// Compiles and matches in one go; throws MaskError for a malformed mask.
bool MatchesMask(std::string_view path, std::string_view mask);

} // namespace qrvl
