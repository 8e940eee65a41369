/*
 * Turns line-based language files into lookup sets, translates English texts through the installed
 * set, and finds the files to offer in the locale folder. A set is built once and then shared as
 * const through shared_ptr, so lookups in it need no lock; the lock covers the global pointer
 * alone. buildLanguageList and chooseLanguage just return lines: Translate keeps using the old set
 * until the result is passed to setLanguageLines.
 */
#include "translation/Translation.h"

#include "common/AsciiCase.h"
#include "common/AtomicFile.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace qrvl {

namespace {

// The program's language files lie in its folder's locale/.
std::string localeFolderOf(const std::string& programFolder)
{
    // "/opt/app" and "/opt/app/" both give "/opt/app/locale/", and an empty folder gives the
    // relative "locale/". The closing slash is needed: callers append bare file names, and
    // buildLanguageList cuts the names back off by this length.
    return programFolder.empty() || programFolder.back() == '/' ? programFolder + "locale/" : programFolder + "/locale/";
}

std::mutex g_languageLock;
std::shared_ptr<const LanguageLines> g_language; // guarded by g_languageLock
// Guards g_crashFile, which is handed out by copy, so a caller's path stays valid when another
// thread names a new one.
std::mutex g_crashFileLock;
std::filesystem::path g_crashFile;

bool equalsAnyCase(std::string_view a, std::string_view b)
{
    return equalsIgnoringAsciiCase(a, b);
}

} // namespace

std::shared_ptr<const LanguageLines> LanguageLines::fromText(std::string_view text)
{
    auto out = std::make_shared<LanguageLines>();
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t brk = text.find_first_of("\r\n", pos);
        if (brk == std::string_view::npos) {
            out->m_lines.emplace_back(text.substr(pos));
            break;
        }
        out->m_lines.emplace_back(text.substr(pos, brk - pos));
        // CR LF is one break, a lone CR or LF one each: "a\r\nb" gives two lines, "a\n\rb" three
        // with an empty one between. A break at the very end adds no empty line, because the loop
        // stops once pos reaches the size.
        pos = brk + ((text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n') ? 2 : 1);
    }
    // The lines are final now, so views into them stay valid.
    for (std::size_t i = 0; i < out->m_lines.size(); ++i) {
        std::string_view line = out->m_lines[i];
        // The size test comes first because front() and back() need a non-empty line. emplace
        // leaves an existing key alone, so the first of several equal "[key]" lines keeps its
        // index.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
            out->m_firstBracketLine.emplace(line.substr(1, line.size() - 2), i);
    }
    return out;
}

std::shared_ptr<const LanguageLines> LanguageLines::fromFile(const std::filesystem::path& path)
{
    std::string text;
    // With an error code a missing path is reported as false instead of an exception; a folder is
    // turned away here too.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || !readWholeFile(path, text))
        return nullptr;
    return fromText(text);
}

std::shared_ptr<const LanguageLines> LanguageLines::empty()
{
    return std::make_shared<LanguageLines>();
}

std::string LanguageLines::displayName() const
{
    if (m_lines.empty() || m_lines.front().empty())
        return kNamelessLanguage;
    return m_lines.front();
}

const std::string* LanguageLines::entryFor(std::string_view key) const
{
    auto it = m_firstBracketLine.find(key);
    // The following line is returned whatever it holds, even when it is empty or another "[key]".
    // The pointer is valid only while this set lives.
    if (it == m_firstBracketLine.end() || it->second + 1 >= m_lines.size())
        return nullptr;
    return &m_lines[it->second + 1];
}

std::string translateWith(const LanguageLines* lines, std::string_view text)
{
    if (!lines)
        return std::string(text);
    // Only CR LF pairs are converted. A lone LF stays in the key, which then matches nothing,
    // since fromText breaks lines there.
    const std::string key = ReplaceAll(text, "\r\n", "\\n");
    const std::string* entry = lines->entryFor(key);
    // Only a missing entry falls back to the English text; an empty translation line yields an
    // empty text.
    if (!entry)
        return std::string(text);
    return ReplaceAll(*entry, "\\n", "\r\n");
}

std::string Translate(std::string_view text)
{
    std::shared_ptr<const LanguageLines> lines;
    {
        std::lock_guard hold(g_languageLock);
        // The copied pointer keeps the set alive through the lookup, even if another language is
        // installed meanwhile.
        lines = g_language;
    }
    return translateWith(lines.get(), text);
}

void setLanguageLines(std::shared_ptr<const LanguageLines> lines)
{
    std::shared_ptr<const LanguageLines> old;
    {
        std::lock_guard hold(g_languageLock);
        old = std::move(g_language);
        g_language = std::move(lines);
    }
    // old is released here, outside the lock.
}

std::shared_ptr<const LanguageLines> currentLanguageLines()
{
    std::lock_guard hold(g_languageLock);
    return g_language;
}

std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement)
{
    // An empty pattern would be found at pos again and again without moving on, and the loop would
    // not end.
    if (pattern.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(pattern, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(text.substr(pos, hit - pos));
        out.append(replacement);
        // Matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
        pos = hit + pattern.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::vector<std::string> SplitText(std::string_view text, char separator)
{
    std::vector<std::string> out(1);
    std::size_t position = 0;
    for (;;) {
        const std::size_t hit = text.find(separator);
        if (hit == std::string_view::npos)
            break;
        out[position] = std::string(text.substr(0, hit));
        text.remove_prefix(hit + 1);
        // An empty segment leaves position unchanged, so the next one lands in the same slot:
        // "a,,b" gives "a" and "b". The rest may still be empty: "a," gives "a" and "".
        if (!out[position].empty()) {
            ++position;
            out.resize(position + 1);
        }
    }
    out[position] = std::string(text);
    return out;
}

std::string LanguageCodeOf(unsigned id)
{
    // The ids have gaps (0x17 and 0x20 have no row), so the table is searched, not indexed.
    static constexpr struct {
        unsigned id;
        const char* code;
    } kCodes[] = {
        {0x01, "ar"}, {0x02, "bg"}, {0x03, "ca"}, {0x04, "zh"}, {0x05, "cs"}, {0x06, "da"}, {0x07, "de"},
        {0x08, "el"}, {0x09, "en"}, {0x0A, "es"}, {0x0B, "fi"}, {0x0C, "fr"}, {0x0D, "he"}, {0x0E, "hu"},
        {0x0F, "is"}, {0x10, "it"}, {0x11, "ja"}, {0x12, "ko"}, {0x13, "nl"}, {0x14, "no"}, {0x15, "pl"},
        {0x16, "pt"}, {0x18, "ro"}, {0x19, "ru"}, {0x1A, "hr"}, {0x1B, "sk"}, {0x1C, "sq"}, {0x1D, "sv"},
        {0x1E, "th"}, {0x1F, "tr"}, {0x21, "id"}, {0x22, "uk"}, {0x23, "be"}, {0x24, "sl"}, {0x25, "et"},
        {0x26, "lv"}, {0x27, "lt"}, {0x2A, "vi"}, {0x2D, "eu"}, {0x36, "af"},
    };
    for (const auto& c : kCodes)
        if (c.id == id)
            return c.code;
    return "en";
}

std::string languageFileOfEntry(std::string_view entry)
{
    // Taken from the last "[" so that a language name holding brackets of its own
    // ("Srpski [latinica] [sr.lng]") still yields its file.
    const auto open = entry.rfind('[');
    if (open == std::string_view::npos)
        return {};
    // "de.lng]" splits into "de.lng" and an empty rest; without a "]" everything after the "[" is
    // the name.
    return SplitText(entry.substr(open + 1), ']')[0];
}

LanguageList buildLanguageList(const std::string& programFolder, std::string_view storedChoice)
{
    const std::string localeFolder = localeFolderOf(programFolder);
    std::vector<std::string> paths;
    std::error_code ec;
    // A missing or unreadable folder sets ec, which leaves the list empty and English as the sole
    // entry.
    for (std::filesystem::directory_iterator it(localeFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // Files and links to files, as a folder listing gives them.
        if (endsWithIgnoringAsciiCase(it->path().filename().string(), ".lng") && it->is_regular_file(kind))
            paths.push_back(localeFolder + it->path().filename().string());
    }
    // Directory order on Linux is a hash order; list the languages as Windows' file
    // systems would, by name.
    std::sort(paths.begin(), paths.end(),
        [](const std::string& a, const std::string& b) { return lessIgnoringAsciiCase(a, b); });

    std::string chosen(storedChoice);
    // "en" names no file and needs no lookup; another choice must still be in the folder, or
    // English is selected.
    if (chosen != "en") {
        const bool listed = std::any_of(paths.begin(), paths.end(),
                                        [&](const std::string& p) { return equalsAnyCase(p, localeFolder + chosen); });
        if (!listed)
            chosen = "en";
    }

    LanguageList list;
    list.entries.push_back(kEnglishEntry);
    for (const auto& path : paths) {
        const std::string file = path.substr(localeFolder.size());
        auto lines = LanguageLines::fromFile(path);
        // Skipping the file for both vectors keeps files[i] in step with entries[i + 1].
        if (!lines)
            continue;
        list.entries.push_back(lines->displayName() + " [" + file + "]");
        list.files.push_back(file);
        // selected stays 0 until a file matches, so of "de.lng" and "DE.lng" the first listed
        // wins. A chosen file that could not be read leaves English selected and lines null.
        if (list.selected == 0 && equalsAnyCase(chosen, file)) {
            list.selected = static_cast<int>(list.entries.size()) - 1;
            list.lines = lines;
        }
    }
    return list;
}

LanguageChoice chooseLanguage(const std::string& programFolder, std::string_view entry,
                              std::shared_ptr<const LanguageLines> previous)
{
    const std::string localeFolder = localeFolderOf(programFolder);
    LanguageChoice choice;
    choice.name = languageFileOfEntry(entry);
    if (choice.name == "built-in" || choice.name.empty())
        choice.name = "en";
    if (choice.name == "en") {
        choice.crashTextFile = localeFolder + "en.etf";
        return choice;
    }
    // Set before the load, so these lines remain when the file cannot be loaded; the name still
    // becomes the picked one.
    choice.lines = previous ? previous : LanguageLines::empty();
    // A name is a file of the locale folder, never a path leading out of it.
    if (choice.name.find('/') == std::string::npos && choice.name != "." && choice.name != "..")
        if (auto loaded = LanguageLines::fromFile(localeFolder + choice.name))
            choice.lines = loaded;
    // Only the part before the first dot counts: "de.lng" gives "de.etf", "pt.br.lng" gives
    // "pt.etf". Nothing checks here that the file exists.
    choice.crashTextFile = localeFolder + SplitText(choice.name, '.')[0] + ".etf";
    return choice;
}

std::filesystem::path namedCrashTextFile()
{
    std::lock_guard hold(g_crashFileLock);
    return g_crashFile;
}

void nameCrashTextFile(const std::filesystem::path& file)
{
    std::lock_guard hold(g_crashFileLock);
    g_crashFile = file;
}

} // namespace qrvl
