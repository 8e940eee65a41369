/*
 * Compiles file masks into token lists and tests whole paths against them, singly or many at once.
 * FileMask decodes a mask code point by code point when it is built and throws MaskError at the
 * first fault; matches() then walks tokens and path together, going back to the latest star on a
 * mismatch. MaskSet puts the requiredText() of its masks into a trie with fail links
 * (Aho-Corasick), so anyMatches() scans the path once to pick candidates and leaves the decision
 * to matches(). Both sides must fold letters and separators alike, or a candidate would be missed.
 */
#include "exclusions/MaskMatch.h"
#include "common/UnicodeCase.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace qrvl {
namespace {

constexpr int kMaxStarRuns = 30;
// Bytes that are not valid UTF-8 become code points above Unicode, so they only ever
// equal themselves and are never members of a set.
constexpr char32_t kRawByteBase = 0x110000;

// Decodes the code point at s[i] and advances i. Overlong forms, surrogates and
// truncated sequences fall back to one raw byte.
char32_t nextCodePoint(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // The length test comes before the continuation bytes are read, so the loop below stays inside
    // s.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return kRawByteBase + b0;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kRawByteBase + b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        // Only the first byte is used up, so ED A0 80, a surrogate, comes out as three raw
        // characters.
        ++i;
        return kRawByteBase + b0;
    }
    i += len;
    return cp;
}

// A character as MaskSet compares it: what a mask's character or separator must equal.
char32_t setKey(char32_t c)
{
    return c == '/' || c == '\\' ? U'\\' : c;
}

std::uint64_t edgeKey(std::uint32_t node, char32_t c)
{
    return std::uint64_t(node) << 22 | c; // code points and raw bytes stay below 2^22
}

// `at` is the byte offset of the character at fault.
[[noreturn]] void malformed(std::string_view mask, std::size_t at, MaskFault fault, const char* why)
{
    // Counts characters, not bytes: in "éé[" the bracket is at byte offset 4 and is reported as
    // character 3.
    std::size_t position = 1;
    for (std::size_t i = 0; i < at && i < mask.size(); ++position)
        nextCodePoint(mask, i);
    throw MaskError("Invalid mask \"" + std::string(mask) + "\": " + why + " at character " + std::to_string(position),
        fault, position);
}

} // namespace

bool FileMask::CharSet::contains(char32_t c) const
{
    return c < 256 && (bits[c >> 6] >> (c & 63) & 1) != 0;
}

FileMask::FileMask(std::string_view mask)
    : m_text(mask)
{
    int starRuns = 0;
    std::size_t i = 0;
    while (i < mask.size()) {
        const std::size_t at = i;
        const char32_t c = nextCodePoint(mask, i);
        if (c == '*') {
            if (m_tokens.empty() || m_tokens.back().kind != Kind::Star) {
                if (++starRuns > kMaxStarRuns)
                    malformed(mask, at, MaskFault::TooManyStars, "more than 30 stars");
                m_tokens.push_back({Kind::Star});
            }
        } else if (c == '?') {
            m_tokens.push_back({Kind::Any});
        } else if (c == '\\') {
            m_tokens.push_back({Kind::Separator});
        } else if (c == '[') {
            CharSet set;
            bool haveMember = false;
            if (i < mask.size() && mask[i] == '!') {
                set.negated = true;
                ++i;
            }
            // Stops at 255, the last code the bitmap holds. A range that runs backwards adds
            // nothing but still counts as a member, so [z-a] matches no character.
            auto add = [&set](char32_t from, char32_t to) {
                for (char32_t m = from; m <= to && m < 256; ++m)
                    set.bits[m >> 6] |= std::uint64_t(1) << (m & 63);
            };
            for (;;) {
                if (i >= mask.size())
                    malformed(mask, at, MaskFault::UnclosedSet, "set without closing bracket");
                const std::size_t memberAt = i;
                const char32_t first = nextCodePoint(mask, i);
                if (first == ']') {
                    // A "]" ends the set wherever it stands, so "[]" and "[!]" are faults and not
                    // sets holding a bracket.
                    if (!haveMember)
                        malformed(mask, at, MaskFault::EmptySet, "empty set");
                    break;
                }
                // A dash can begin a member only just before "]": "[a-]" is fine, while in
                // "[a-c-e]" the second dash is a fault.
                if (first == '-' && i < mask.size() && mask[i] != ']')
                    malformed(mask, memberAt, MaskFault::RangeWithoutStart, "range with no first character");
                haveMember = true;
                // "x-" just before "]" keeps the dash as a member of its own.
                if (i + 1 < mask.size() && mask[i] == '-' && mask[i + 1] != ']') {
                    ++i;
                    const char32_t last = nextCodePoint(mask, i);
                    add(first, last);
                } else {
                    add(first, first);
                }
            }
            m_tokens.push_back({Kind::Set, 0, static_cast<std::uint32_t>(m_sets.size())});
            m_sets.push_back(set);
        } else {
            m_tokens.push_back({Kind::Char, foldCase(c)});
        }
    }
}

bool FileMask::tokenMatches(const Token& t, char32_t c) const
{
    switch (t.kind) {
    case Kind::Char:
        return foldCase(c) == t.ch;
    case Kind::Separator:
        return c == '\\' || c == '/';
    case Kind::Any:
        return true;
    case Kind::Set: {
        const CharSet& set = m_sets[t.set];
        // Trying both cases lets [A-C] match "b" through its upper form, and [a-c] match "B"
        // through its folded one.
        bool in = set.contains(c) || set.contains(foldCase(c)) || set.contains(upperCase(c));
        if (c == '/')
            in = in || set.contains('\\');
        return in != set.negated;
    }
    case Kind::Star:
        break;
    }
    return false;
}

bool FileMask::matches(std::string_view path) const
{
    thread_local std::vector<char32_t> chars;
    chars.clear();
    for (std::size_t i = 0; i < path.size();)
        chars.push_back(nextCodePoint(path, i));

    // Classic wildcard walk: on a mismatch, let the latest star swallow one more
    // character. Every token but the star consumes exactly one character, so this
    // finds a match whenever one exists.
    const std::size_t n = chars.size(), m = m_tokens.size();
    std::size_t p = 0, t = 0;
    // starToken == m means no star has been met yet. For "*ab" on "aab", the "b" fails against the
    // second "a", so the walk returns to the token after the star with starPos 1 and then matches
    // to the end.
    std::size_t starToken = m, starPos = 0;
    while (p < n) {
        if (t < m && m_tokens[t].kind == Kind::Star) {
            starToken = t++;
            starPos = p;
        } else if (t < m && tokenMatches(m_tokens[t], chars[p])) {
            ++t;
            ++p;
        } else if (starToken != m) {
            t = starToken + 1;
            p = ++starPos;
        } else {
            return false;
        }
    }
    // With the path used up, only stars may be left, since they alone match nothing: "a*" covers
    // "a", "a?" does not.
    while (t < m && m_tokens[t].kind == Kind::Star)
        ++t;
    return t == m;
}

// Cuts the mask at each star, "?" and set and keeps the longest piece, the first one on a tie.
// "*\textures\*.dds" has the pieces "\textures\" and ".dds" and gives the first.
std::u32string FileMask::requiredText() const
{
    std::u32string best, run;
    for (const Token& t : m_tokens) {
        if (t.kind == Kind::Char || t.kind == Kind::Separator) {
            run.push_back(t.kind == Kind::Separator ? U'\\' : setKey(t.ch));
            continue;
        }
        if (run.size() > best.size())
            best = run;
        run.clear();
    }
    return run.size() > best.size() ? run : best;
}

// Node 0 is the root. As it is nobody's child, 0 also serves as "no child" in every lookup.
MaskSet::MaskSet(std::vector<std::shared_ptr<const FileMask>> masks)
    : m_masks(std::move(masks))
    , m_nodes(1)
    , m_rootAscii(128, 0)
{
    // A trie of the required texts, then the fail links breadth first.
    std::vector<std::vector<std::pair<char32_t, std::uint32_t>>> children(1);
    for (std::uint32_t i = 0; i < m_masks.size(); ++i) {
        const std::u32string text = m_masks[i]->requiredText();
        // There is nothing fixed to search for, as in "*" or "?*", so such a mask has to be
        // matched in full by anyMatches().
        if (text.empty()) {
            m_always.push_back(i);
            continue;
        }
        std::uint32_t node = 0;
        for (const char32_t c : text) {
            std::uint32_t next = child(node, c);
            if (next == 0) {
                next = std::uint32_t(m_nodes.size());
                m_nodes.emplace_back();
                children.emplace_back();
                children[node].emplace_back(c, next);
                // child() looks for these only in the table, so the two places must split the
                // characters alike.
                if (node == 0 && c < 128)
                    m_rootAscii[c] = next;
                else
                    m_edges.emplace(edgeKey(node, c), next);
            }
            node = next;
        }
        m_nodes[node].ends.push_back(i);
    }
    std::deque<std::uint32_t> queue;
    for (const auto& [c, v] : children[0])
        queue.push_back(v), m_nodes[v].output = m_nodes[v].ends.empty() ? 0 : v;
    while (!queue.empty()) {
        const std::uint32_t u = queue.front();
        queue.pop_front();
        for (const auto& [c, v] : children[u]) {
            // Finds the longest proper suffix of v's text that is also a path in the trie. With
            // the texts "abcd" and "bc", node "abc" fails to "bc" and takes its output from there.
            // Breadth-first order means that f, which is shallower, is already finished.
            std::uint32_t f = m_nodes[u].fail;
            for (;;) {
                if (const std::uint32_t w = child(f, c)) {
                    f = w;
                    break;
                }
                if (f == 0)
                    break;
                f = m_nodes[f].fail;
            }
            m_nodes[v].fail = f;
            m_nodes[v].output = m_nodes[v].ends.empty() ? m_nodes[f].output : v;
            queue.push_back(v);
        }
    }
}

std::uint32_t MaskSet::child(std::uint32_t node, char32_t c) const
{
    if (node == 0 && c < 128)
        return m_rootAscii[c];
    const auto it = m_edges.find(edgeKey(node, c));
    return it == m_edges.end() ? 0 : it->second;
}

bool MaskSet::anyMatches(std::string_view path) const
{
    for (const std::uint32_t i : m_always)
        if (m_masks[i]->matches(path))
            return true;
    // A default-built set has no nodes and an empty root table, so this return also keeps child()
    // from indexing it.
    if (m_nodes.size() <= 1)
        return false; // no required text, or no masks at all
    thread_local std::vector<std::uint32_t> candidates;
    candidates.clear();
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < path.size();) {
        const char32_t c = setKey(foldCase(nextCodePoint(path, i)));
        for (;;) {
            if (const std::uint32_t w = child(node, c)) {
                node = w;
                break;
            }
            if (node == 0)
                break;
            node = m_nodes[node].fail;
        }
        // Each step goes to the next shorter text ending at this character and stops at 0, the
        // root's output.
        for (std::uint32_t o = m_nodes[node].output; o != 0; o = m_nodes[m_nodes[o].fail].output)
            candidates.insert(candidates.end(), m_nodes[o].ends.begin(), m_nodes[o].ends.end());
    }
    // A text found twice in the path lists its masks twice; this keeps each full match to one run.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const std::uint32_t i : candidates)
        if (m_masks[i]->matches(path))
            return true;
    return false;
}

bool MatchesMask(std::string_view path, std::string_view mask)
{
    return FileMask(mask).matches(path);
}

} // namespace qrvl
