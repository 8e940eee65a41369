/*
 * Compiles a wildcard mask into a list of tokens once and then matches paths against it. The
 * constructor does all the syntax checking and throws on a malformed mask, so matching works on
 * well-formed tokens only. Mask and path go through the same UTF-8 decoder, which is what makes a
 * token correspond to one character and not to one byte. Bracket sets are kept in a table of their
 * own, and their tokens refer to it by index.
 */
#include "exclusions/MaskMatch.h"
#include "common/UnicodeCase.h"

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
    // Overlong forms and surrogates fail here after a complete decode; only the first byte is
    // consumed, and the rest is decoded afresh.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kRawByteBase + b0;
    }
    i += len;
    return cp;
}

[[noreturn]] void malformed(std::string_view mask, const char* why)
{
    throw MaskError("Invalid mask \"" + std::string(mask) + "\": " + why);
}

} // namespace

bool FileMask::CharSet::contains(char32_t c) const
{
    // Four 64-bit words hold 256 flags: "a" is 97, so word 1, bit 33. The range test comes first
    // because it also guards the array index.
    return c < 256 && (bits[c >> 6] >> (c & 63) & 1) != 0;
}

FileMask::FileMask(std::string_view mask)
    : m_text(mask)
{
    int starRuns = 0;
    std::size_t i = 0;
    while (i < mask.size()) {
        const char32_t c = nextCodePoint(mask, i);
        if (c == '*') {
            // Adjacent stars mean the same as one, so they share a token and count once towards
            // the limit.
            if (m_tokens.empty() || m_tokens.back().kind != Kind::Star) {
                if (++starRuns > kMaxStarRuns)
                    malformed(mask, "more than 30 stars");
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
            // Members past 255 are cut off, which also bounds the loop for a range such as "a" to
            // a very high code point. A range whose end lies below its start adds nothing.
            auto add = [&set](char32_t from, char32_t to) {
                for (char32_t m = from; m <= to && m < 256; ++m)
                    set.bits[m >> 6] |= std::uint64_t(1) << (m & 63);
            };
            for (;;) {
                if (i >= mask.size())
                    malformed(mask, "set without closing bracket");
                const char32_t first = nextCodePoint(mask, i);
                // A "]" in this position ends the set, so it cannot be listed as a member, not
                // even directly after "[".
                if (first == ']') {
                    if (!haveMember)
                        malformed(mask, "empty set");
                    break;
                }
                // A dash here has no start character, as in "[-a]" or after a finished range in
                // "[a-z-9]". "[-]" passes and has the dash as its member.
                if (first == '-' && i < mask.size() && mask[i] != ']')
                    malformed(mask, "range with no first character");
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
            // The index is the table size before the push below, so these two statements must stay
            // in this order.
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
        // The bits hold the members as written, so case is ignored by testing three forms: "q" is
        // found in "[A-Z]" through its upper-case form, "Q" in "[a-z]" through its folded one.
        bool in = set.contains(c) || set.contains(foldCase(c)) || set.contains(upperCase(c));
        if (c == '/')
            in = in || set.contains('\\');
        // Flips the result for a negated set; characters above 255 are not members and therefore
        // match one.
        return in != set.negated;
    }
    case Kind::Star:
        break;
    }
    return false;
}

bool FileMask::matches(std::string_view path) const
{
    // Kept per thread to reuse its memory between calls while concurrent matches stay independent.
    thread_local std::vector<char32_t> chars;
    chars.clear();
    for (std::size_t i = 0; i < path.size();)
        chars.push_back(nextCodePoint(path, i));

    // Classic wildcard walk: on a mismatch, let the latest star swallow one more
    // character. Every token but the star consumes exactly one character, so this
    // finds a match whenever one exists.
    const std::size_t n = chars.size(), m = m_tokens.size();
    std::size_t p = 0, t = 0;
    // starToken == m means that no star has been passed yet, so a mismatch is final.
    std::size_t starToken = m, starPos = 0;
    while (p < n) {
        // The star first takes no characters; starPos records where to resume if that turns out
        // too short.
        if (t < m && m_tokens[t].kind == Kind::Star) {
            starToken = t++;
            starPos = p;
        } else if (t < m && tokenMatches(m_tokens[t], chars[p])) {
            ++t;
            ++p;
        } else if (starToken != m) {
            // Mask "*ab" on "aab": "b" fails against the second "a", so the star takes the first
            // "a" and matching restarts at position 1, where "ab" fits.
            t = starToken + 1;
            p = ++starPos;
        } else {
            return false;
        }
    }
    // Stars left over at the end of the path match nothing; any other token left over means the
    // path was too short.
    while (t < m && m_tokens[t].kind == Kind::Star)
        ++t;
    return t == m;
}

bool MatchesMask(std::string_view path, std::string_view mask)
{
    return FileMask(mask).matches(path);
}

} // namespace qrvl
