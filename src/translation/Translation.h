#pragma once

// Language files and the translator.
//
// A language file (UTF-8, optional byte-order mark, lines ending in CR LF, LF or CR):
// line 1 is the language's own name; after it come entries of two lines, "[English text]"
// and its translation, with "\n" (backslash, n) standing for a line break in both.
// Other lines are allowed. The first line equal to "[key]" (with case) is the match.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qrvl {

// The box entry of the built-in language and the name shown for a nameless file;
// never translated.
inline constexpr const char* kEnglishEntry = "English [built-in]";
inline constexpr const char* kNamelessLanguage = "???";

// The lines of one language file, fixed once built, so that any thread may read them
// while the user-interface thread installs another set.
class LanguageLines {
public:
    LanguageLines() = default;
    LanguageLines(const LanguageLines&) = delete; // the index points into the lines
    LanguageLines& operator=(const LanguageLines&) = delete;

    // Splits UTF-8 text into lines (a leading byte-order mark is dropped).
    static std::shared_ptr<const LanguageLines> fromText(std::string_view text);
    // nullptr when the file cannot be read.
    static std::shared_ptr<const LanguageLines> fromFile(const std::filesystem::path& path);
    // No lines at all: translates nothing.
    static std::shared_ptr<const LanguageLines> empty();

    const std::vector<std::string>& lines() const { return m_lines; }
    // Line 1, or "???" when it is empty or missing.
    std::string displayName() const;
    // The line after the first line equal to "[" + key + "]", or nullptr when there is no
    // such line or it is the last one. key uses "\n" pairs for line breaks.
    const std::string* entryFor(std::string_view key) const;

private:
    std::vector<std::string> m_lines;
    std::unordered_map<std::string_view, std::size_t> m_firstBracketLine; // views into m_lines
};

// The loaded language's translation of an English text (CR LF in text looked up as "\n"
// pairs; "\n" pairs of the translation become CR LF), or the text itself when English is
// selected or the language has no entry for it. Cheap and safe from any thread.
std::string Translate(std::string_view text);
// The same against a given set of lines (nullptr: English).
std::string translateWith(const LanguageLines* lines, std::string_view text);

// Installs the process-wide language (nullptr: English). Safe while other threads
// translate: they see the old set or the new one, never a mix.
void setLanguageLines(std::shared_ptr<const LanguageLines> lines);
std::shared_ptr<const LanguageLines> currentLanguageLines();

// Replaces every occurrence of pattern from the left, never searching inside inserted
// text; an empty pattern changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement);
// Splits at separator; an empty segment is overwritten by the next one, the rest after
// the last separator is always the last element (so the result is never empty).
std::vector<std::string> SplitText(std::string_view text, char separator);
// Two-letter code of a primary language id (0-255); "en" for ids outside the table.
std::string LanguageCodeOf(unsigned id);

// The language file name in a language box entry: "Deutsch [de.lng]" gives "de.lng",
// "English [built-in]" gives "built-in", an entry without "[" gives "".
std::string languageFileOfEntry(std::string_view entry);

// The language box as start-up builds it.
struct LanguageList {
    std::vector<std::string> entries; // entry 0 is "English [built-in]"
    std::vector<std::string> files;   // the file name of entries 1.. (files[i] for entry i+1)
    int selected = 0;
    std::shared_ptr<const LanguageLines> lines; // of the selected language; nullptr for English
};

// Lists locale/*.lng of the program folder (names matched without regard to case; not
// recursive), names each by its first line and selects storedChoice ("de.lng", or "en")
// when it is listed, else English. Reads nothing but those files.
LanguageList buildLanguageList(const std::string& programFolder, std::string_view storedChoice);

// The effect of picking a language box entry (the change handler's core): the name
// stored as "Language" ("en" for the built-in entry), and the lines to install: the
// file's lines; the previous lines when the file is gone (an empty set when there were
// none); nullptr for English.
struct LanguageChoice {
    std::string name;
    std::shared_ptr<const LanguageLines> lines;
    std::filesystem::path crashTextFile; // locale/<code>.etf, or locale/en.etf for English
};
LanguageChoice chooseLanguage(const std::string& programFolder, std::string_view entry,
                              std::shared_ptr<const LanguageLines> previous);

// The crash reporter's text file named at the last language change (empty before).
// Thread-safe.
std::filesystem::path namedCrashTextFile();
void nameCrashTextFile(const std::filesystem::path& file);

} // namespace qrvl
