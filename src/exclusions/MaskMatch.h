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
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qrvl {

// A mask that is not well formed: a set without "]", an empty set, a range with no
// first character, or more than 30 stars (a run of stars counts once).
enum class MaskFault { None, UnclosedSet, EmptySet, RangeWithoutStart, TooManyStars };

class MaskError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // position: the offending character's place in the mask, counted in characters from 1.
    MaskError(const std::string& what, MaskFault fault, std::size_t position)
        : std::runtime_error(what), m_fault(fault), m_position(position)
    {
    }
    MaskFault fault() const { return m_fault; }
    std::size_t position() const { return m_position; }

private:
    MaskFault m_fault = MaskFault::None;
    std::size_t m_position = 0;
};

class FileMask {
public:
    // Compiles mask; throws MaskError when it is malformed. Safe on untrusted input.
    explicit FileMask(std::string_view mask);

    // True when the mask covers the whole of path. Never throws; thread-safe.
    // Time is bounded by mask length x path length (no exponential backtracking).
    bool matches(std::string_view path) const;

    const std::string& text() const { return m_text; }

    // The longest run of characters every matching path must hold, as MaskSet compares
    // them: letters folded, either separator as a backslash. Empty for a mask without one.
    std::u32string requiredText() const;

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

// Many masks matched at once: one pass of an automaton over the path finds the masks
// whose required text it holds, and only those are matched in full. The cost hardly grows
// with the number of masks, as long as few of them share a common required text.
class MaskSet {
public:
    MaskSet() = default;
    explicit MaskSet(std::vector<std::shared_ptr<const FileMask>> masks);

    // True when any of the masks covers path. Never throws; thread-safe.
    bool anyMatches(std::string_view path) const;
    std::size_t size() const { return m_masks.size(); }

private:
    struct Node {
        std::uint32_t fail = 0;
        std::uint32_t output = 0; // nearest node on the fail chain (itself too) ending a text, 0: none
        std::vector<std::uint32_t> ends; // masks whose required text ends here
    };
    std::uint32_t child(std::uint32_t node, char32_t c) const;

    std::vector<std::shared_ptr<const FileMask>> m_masks;
    std::vector<std::uint32_t> m_always; // masks without required text
    std::vector<Node> m_nodes;
    std::vector<std::uint32_t> m_rootAscii; // the root's children for codes below 128
    std::unordered_map<std::uint64_t, std::uint32_t> m_edges; // (node, character) -> child
};

// Compiles and matches in one go; throws MaskError for a malformed mask.
bool MatchesMask(std::string_view path, std::string_view mask);

} // namespace qrvl
