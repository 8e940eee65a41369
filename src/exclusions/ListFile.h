#pragma once

// The user mask lists on disk (exclusions.txt, exclusions2.txt): plain text, one mask
// a line. A byte-order mark selects UTF-8, UTF-16 LE or UTF-16 BE; without one the
// file is in the locale's encoding, which on Linux is UTF-8. A list is saved back in
// the encoding it was read in, each line ended by CR LF.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qrvl {

enum class TextEncoding {
    Locale,    // no byte-order mark; UTF-8 bytes taken as they are
    Utf8Bom,   // EF BB BF
    Utf16LE,   // FF FE
    Utf16BE,   // FE FF
};

struct ListFileText {
    std::vector<std::string> lines; // UTF-8, untrimmed
    TextEncoding encoding = TextEncoding::Locale;
};

// Splits text into lines the way the program's text lists do: CR LF, LF and a lone CR
// each end a line; a break at the very end does not start another (empty) line.
std::vector<std::string> SplitLines(std::string_view text);

// Decodes file bytes by their byte-order mark into UTF-8 (invalid UTF-16 becomes
// U+FFFD). Never throws on bad input.
ListFileText DecodeListText(std::string_view bytes);

// Encodes lines in the given encoding, with its byte-order mark and CR LF after
// every line.
std::string EncodeListText(const std::vector<std::string>& lines, TextEncoding encoding);

// Reads a list file. A missing file gives an empty list in the locale's encoding and
// true; false with error set when the file exists but cannot be read.
bool ReadListFile(const std::filesystem::path& path, ListFileText& out, std::string* error = nullptr);

// Replaces the list file atomically; false with error set when it cannot be written.
bool WriteListFile(const std::filesystem::path& path, const ListFileText& list, std::string* error = nullptr);

} // namespace qrvl
