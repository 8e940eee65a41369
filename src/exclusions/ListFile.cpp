/*
 * Converts mask lists between file bytes and lines held as UTF-8, so the rest of the program sees
 * one encoding. Reading goes from bytes through the byte-order mark check and a UTF-16 conversion
 * where needed to line splitting; writing joins the lines first and converts the whole text
 * afterwards. The encoding found on reading travels in ListFileText beside the lines, and a caller
 * has to hand it back for the file to keep its format. Malformed input is replaced, not reported,
 * so the only failures come from the file system.
 */
#include "exclusions/ListFile.h"

#include "common/AtomicFile.h"

#include <system_error>

namespace qrvl {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian)
{
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t k) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[2 * k]);
        const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    for (std::size_t k = 0; k < units; ++k) {
        const char32_t u = unit(k);
        // A high surrogate counts only with a low one right behind it. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, and the extra increment skips the second unit.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char32_t low = unit(k + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        // A surrogate without its partner is replaced alone; the unit after it is still decoded on
        // its own.
        appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    // An odd last byte is half a unit, which the loop above leaves out; it shows up as one
    // replacement character.
    if (bytes.size() % 2 != 0)
        appendUtf8(out, kReplacement);
    return out;
}

// Strict UTF-8 decoding for re-encoding as UTF-16; bad bytes become U+FFFD.
char32_t decodeUtf8(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Length 0 marks a byte that cannot start a sequence: a continuation byte (80 to BF) or F8 and
    // above.
    int len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 1) {
        ++i;
        return b0;
    }
    // Each failure path advances by one byte only, so a valid character right after a bad byte is
    // still found and the caller's loop keeps moving.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return kReplacement;
    }
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = cp << 6 | (b & 0x3F);
    }
    // Smallest code point allowed per length, indexed by len. C0 80 decodes to 0, which is below
    // 0x80, and so is rejected as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

void appendUtf16(std::string& out, char32_t unit, bool bigEndian)
{
    const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
    if (bigEndian) {
        out += hi;
        out += lo;
    } else {
        out += lo;
        out += hi;
    }
}

} // namespace

std::vector<std::string> SplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            // The LF of a CR LF pair is skipped here, otherwise every such line end would yield an
            // additional empty line.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    // Keeps a last line that has no line end. Text that ends in a break has start == size here and
    // adds nothing.
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

ListFileText DecodeListText(std::string_view bytes)
{
    ListFileText result;
    std::string text;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        result.encoding = TextEncoding::Utf8Bom;
        text = bytes.substr(3);
    } else if (bytes.starts_with("\xFF\xFE")) {
        result.encoding = TextEncoding::Utf16LE;
        text = utf16ToUtf8(bytes.substr(2), false);
    } else if (bytes.starts_with("\xFE\xFF")) {
        result.encoding = TextEncoding::Utf16BE;
        text = utf16ToUtf8(bytes.substr(2), true);
    } else {
        text = bytes;
    }
    // Splitting has to follow the conversion: in UTF-16 a line break is two bytes, and a byte
    // equal to CR or LF may be half of another character.
    result.lines = SplitLines(text);
    return result;
}

std::string EncodeListText(const std::vector<std::string>& lines, TextEncoding encoding)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    switch (encoding) {
    case TextEncoding::Locale:
        return text;
    case TextEncoding::Utf8Bom:
        return "\xEF\xBB\xBF" + text;
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE: {
        const bool bigEndian = encoding == TextEncoding::Utf16BE;
        std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        // One UTF-8 byte yields at most one UTF-16 unit (four bytes make two), so this covers the
        // mark and the text without regrowth.
        out.reserve(2 + 2 * text.size());
        for (std::size_t i = 0; i < text.size();) {
            const char32_t cp = decodeUtf8(text, i);
            if (cp >= 0x10000) {
                // Splits the value above 0xFFFF into two 10-bit halves: 0x1F600 leaves 0xF600,
                // which gives D83D and DE00.
                appendUtf16(out, 0xD800 + ((cp - 0x10000) >> 10), bigEndian);
                appendUtf16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), bigEndian);
            } else {
                appendUtf16(out, cp, bigEndian);
            }
        }
        return out;
    }
    }
    return text;
}

bool ReadListFile(const std::filesystem::path& path, ListFileText& out, std::string* error)
{
    // Cleared first so that a missing file or a failed read does not leave the caller's earlier
    // list in place.
    out = ListFileText {};
    std::error_code ec;
    // exists() returns false both for a missing file and for a failed check; only the second sets
    // ec.
    if (!std::filesystem::exists(path, ec)) {
        if (!ec)
            return true;
        if (error)
            *error = path.string() + ": " + ec.message();
        return false;
    }
    std::string bytes;
    if (!readWholeFile(path, bytes, error))
        return false;
    out = DecodeListText(bytes);
    return true;
}

bool WriteListFile(const std::filesystem::path& path, const ListFileText& list, std::string* error)
{
    const std::string bytes = EncodeListText(list.lines, list.encoding);
    const WriteResult written = writeFileAtomically(path, std::string_view(bytes));
    if (!written.ok && error)
        *error = written.error;
    return written.ok;
}

} // namespace qrvl
