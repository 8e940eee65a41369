// The memory and registry kinds of ini object.
#include "app/IniFile.h"
#include "common/AsciiCase.h"
#include "common/Trim.h"

#include "common/AtomicFile.h"
#include "platform/SpecialFolders.h"

#include <algorithm>
#include <system_error>

namespace qrvl {

namespace {

// Section and key names match whatever their ASCII case and the blanks around them, so " Main "
// finds "main".
bool sameName(std::string_view a, std::string_view b)
{
    return equalsIgnoringAsciiCase(trimmedBlanks(a), trimmedBlanks(b));
}

} // namespace

// Loads the file once into m_sections; the other methods work on that copy. A missing or
// unreadable file leaves it empty. Lines before the first header and lines without '=' are not
// kept, so UpdateFile writes the file without them.
MemIniFile::MemIniFile(std::filesystem::path path) : m_path(std::move(path))
{
    std::string text;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(m_path, ec) || !readWholeFile(m_path, text))
        return;
    std::string_view all(text);
    // A byte order mark left in place would hide the '[' of a header on the first line.
    if (all.starts_with("\xEF\xBB\xBF"))
        all.remove_prefix(3);
    Section* current = nullptr;
    while (!all.empty()) {
        const auto nl = all.find('\n');
        // Without a final newline nl is npos: substr then takes the rest, and the next line
        // empties all, which ends the loop.
        std::string_view line = all.substr(0, nl);
        all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const auto t = trimmedBlanks(line);
        const auto close = t.find(']');
        if (!t.empty() && t.front() == '[' && close != std::string_view::npos) {
            // For "[Main]" close is 5, so four characters from index 1 are the name. Text after
            // the first ']' is ignored.
            const auto name = trimmedBlanks(t.substr(1, close - 1));
            // A header that comes a second time adds its keys to the section already there.
            current = find(name);
            if (!current) {
                // push_back may move the sections, so current is taken anew from the vector.
                m_sections.push_back(Section{std::string(name), {}});
                current = &m_sections.back();
            }
            continue;
        }
        // Only the first '=' splits the line: "a=b=c" gives the key "a" and the value "b=c".
        const auto eq = line.find('=');
        if (!current || eq == std::string_view::npos)
            continue;
        auto value = trimmedBlanks(line.substr(eq + 1));
        // Takes off one matching pair of quotes, which keeps blanks inside them. The size check
        // leaves a lone quote as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        current->values.emplace_back(std::string(trimmedBlanks(line.substr(0, eq))), std::string(value));
    }
}

MemIniFile::~MemIniFile() = default;

// The pointer goes into m_sections and holds only until a section is added or erased.
MemIniFile::Section* MemIniFile::find(std::string_view section)
{
    for (auto& s : m_sections)
        if (sameName(s.name, section))
            return &s;
    return nullptr;
}

// The default stands in only for a missing section or key; a stored empty value comes back empty.
// Of duplicate keys the first one wins.
std::string MemIniFile::ReadString(std::string_view section, std::string_view ident, std::string_view def)
{
    if (Section* s = find(section))
        for (const auto& [key, value] : s->values)
            if (sameName(key, ident))
                return value;
    return std::string(def);
}

// Changes memory only; UpdateFile saves it. An existing key keeps its place and spelling, a new
// one goes to the end of its section.
void MemIniFile::WriteString(std::string_view section, std::string_view ident, std::string_view value)
{
    Section* s = find(section);
    if (!s) {
        m_sections.push_back(Section{std::string(trimmedBlanks(section)), {}});
        s = &m_sections.back();
    }
    for (auto& [key, v] : s->values)
        if (sameName(key, ident)) {
            v = value;
            return;
        }
    s->values.emplace_back(std::string(trimmedBlanks(ident)), std::string(value));
}

void MemIniFile::ReadSection(std::string_view section, std::vector<std::string>& list)
{
    list.clear();
    if (Section* s = find(section))
        for (const auto& kv : s->values)
            list.push_back(kv.first);
}

void MemIniFile::ReadSections(std::vector<std::string>& list)
{
    list.clear();
    for (const auto& s : m_sections)
        list.push_back(s.name);
}

void MemIniFile::ReadSectionValues(std::string_view section, std::vector<std::string>& list)
{
    list.clear();
    if (Section* s = find(section))
        for (const auto& [key, value] : s->values)
            list.push_back(key + "=" + value);
}

void MemIniFile::EraseSection(std::string_view section)
{
    std::erase_if(m_sections, [&](const Section& s) { return sameName(s.name, section); });
}

void MemIniFile::DeleteKey(std::string_view section, std::string_view ident)
{
    if (Section* s = find(section)) {
        auto it = std::find_if(s->values.begin(), s->values.end(),
                               [&](const auto& kv) { return sameName(kv.first, ident); });
        if (it != s->values.end())
            s->values.erase(it);
    }
}

// Writes the whole text anew and hands it over in one atomic write. A failure throws IniError and
// leaves the values in memory as they were.
void MemIniFile::UpdateFile()
{
    std::string text;
    for (const auto& s : m_sections) {
        text += "[" + s.name + "]\n";
        for (const auto& [key, value] : s.values)
            text += key + "=" + value + "\n";
    }
    auto result = writeFileAtomically(m_path, std::string_view(text));
    if (!result.ok)
        throw IniError(result.error);
}

// Maps a key to a file below the registry folder: "A\B\C" becomes A/B/C.ini, with both kinds of
// slash as separators.
std::filesystem::path RegistryIniFile::fileForKey(std::string_view key)
{
    auto config = platform::configHomeFolder();
    if (!config)
        throw IniError("Cannot name the user's configuration folder for the key " + std::string(key));
    std::filesystem::path path = std::filesystem::path(*config) / "Quarvell" / "registry";
    std::vector<std::string> parts;
    std::string part;
    // The added backslash ends the last part, so no extra step is needed after the loop.
    for (char c : std::string(key) + "\\") {
        if (c == '\\' || c == '/') {
            // These parts would let a key climb out of the registry folder.
            if (part == "." || part == "..")
                throw IniError("Not a usable key name: " + std::string(key));
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else if (c == '\0') {
            throw IniError("Not a usable key name: " + std::string(key));
        } else {
            part += c;
        }
    }
    if (parts.empty())
        throw IniError("Not a usable key name: " + std::string(key));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        path /= parts[i];
    // Appending the ending as text keeps dots in the name: "a.b" becomes "a.b.ini".
    return path / (parts.back() + ".ini");
}

// fileForKey runs before the base is built, so a bad key throws before any folder is made. The
// access argument has no effect.
RegistryIniFile::RegistryIniFile(std::string_view key, std::uint32_t /*access*/) : IniFile(fileForKey(key))
{
    // Opening a key creates it when missing.
    std::error_code ec;
    std::filesystem::create_directories(path().parent_path(), ec);
    if (ec)
        throw IniError("Cannot create " + path().parent_path().string() + ": " + ec.message());
}

} // namespace qrvl
