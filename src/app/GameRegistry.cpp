/*
 * Answers registry-style questions about where a game is installed from Steam's text records on
 * disk. lookUpGame asks key by key; SteamGameRegistry::readMachineString turns a known key into an
 * app id for findInstalledGame, which gathers library folders and then looks for the app's
 * manifest in each. parseValveKeyValues reads both kinds of record, and parseRecord turns a
 * missing or damaged one into an empty list, so the search simply moves on. Nothing is cached
 * between questions.
 */
#include "app/GameRegistry.h"
#include "common/AsciiCase.h"

#include "app/Folders.h"
#include "common/AtomicFile.h"
#include "common/ByteReader.h"

#include <cstdlib>
#include <system_error>

namespace qrvl {

namespace {


// Only the outer backslashes are forgiven; those between the key's parts must match.
std::string_view withoutOuterBackslashes(std::string_view s)
{
    while (!s.empty() && s.front() == '\\')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '\\')
        s.remove_suffix(1);
    return s;
}

// Steam's records are small; anything far larger is not one of them.
constexpr std::uintmax_t kMaxRecordSize = 4u << 20;

bool readRecord(const std::filesystem::path& path, std::string& text)
{
    std::error_code ec;
    // A folder or pipe under a record's name is turned away before it is opened, as reading a pipe
    // could block.
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxRecordSize)
        return false;
    return readWholeFile(path, text);
}

std::vector<std::pair<std::string, std::string>> parseRecord(const std::filesystem::path& path)
{
    std::string text;
    if (!readRecord(path, text))
        return {};
    try {
        return parseValveKeyValues(text);
    } catch (const ParseError&) {
        return {};
    }
}

bool isNumber(std::string_view s)
{
    // An empty text is not a number, so a key such as "libraryfolders//path" is not taken for a
    // library.
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

// next() cuts the text into tokens and the loop below pairs them up, with path holding the keys of
// the open blocks. For example, "a" { "b" "1" } gives the single pair "a/b" and "1"; a block
// itself gives none. Repeated keys are kept, in text order.
std::vector<std::pair<std::string, std::string>> parseValveKeyValues(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> path;
    std::size_t pos = 0;

    enum class Tok { End, Open, Close, Text };
    std::string token;
    bool quoted = false;
    // Only a Text result sets token and quoted; the other results leave the old ones in place, so
    // they may be looked at only after Text.
    auto next = [&]() -> Tok {
        for (;;) {
            while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
                ++pos;
            // Comments are recognised only between tokens: "//" inside quotes or within a bare
            // word is ordinary text.
            if (pos + 1 < text.size() && text[pos] == '/' && text[pos + 1] == '/') {
                while (pos < text.size() && text[pos] != '\n')
                    ++pos;
                continue;
            }
            break;
        }
        if (pos >= text.size())
            return Tok::End;
        const char c = text[pos];
        if (c == '{') {
            ++pos;
            return Tok::Open;
        }
        if (c == '}') {
            ++pos;
            return Tok::Close;
        }
        token.clear();
        quoted = c == '"';
        if (c == '"') {
            // Kept so that the error names the opening quote, not the end of the text.
            const std::size_t start = pos++;
            for (;;) {
                if (pos >= text.size())
                    ByteReader::fail("unterminated string", start);
                const char d = text[pos++];
                if (d == '"')
                    break;
                // A backslash before "n" or "t" gives a line break or tab; before anything else it
                // gives that character, so an escaped quote does not end the string.
                if (d == '\\' && pos < text.size()) {
                    const char e = text[pos++];
                    token += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                } else {
                    token += d;
                }
            }
            return Tok::Text;
        }
        // The first character is known to be none of the stop characters, so a bare word takes at
        // least one and the parser cannot stall.
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\r' &&
               text[pos] != '\n' && text[pos] != '{' && text[pos] != '}' && text[pos] != '"')
            token += text[pos++];
        return Tok::Text;
    };
    // Only a bare word such as [$WIN32] is a condition; the same text in quotes is a normal value.
    auto isCondition = [&] { return !quoted && token.size() >= 2 && token.front() == '[' && token.back() == ']'; };

    constexpr std::size_t kMaxDepth = 64;
    for (;;) {
        Tok t = next();
        if (t == Tok::End)
            break;
        if (t == Tok::Close) {
            if (path.empty())
                ByteReader::fail("unbalanced \"}\"", pos - 1);
            path.pop_back();
            continue;
        }
        if (t == Tok::Open)
            ByteReader::fail("\"{\" without a key", pos - 1);
        std::string key = token;
        t = next();
        // Conditions are dropped without being evaluated, so the entry is kept whatever platform
        // it names.
        if (t == Tok::Text && isCondition())
            t = next();
        if (t == Tok::Open) {
            // 64 open blocks are accepted and the 65th fails, which bounds the path built for each
            // value.
            if (path.size() >= kMaxDepth)
                ByteReader::fail("nested too deeply", pos - 1);
            path.push_back(std::move(key));
            continue;
        }
        if (t != Tok::Text)
            ByteReader::fail("key without a value", pos);
        std::string full;
        for (const auto& p : path)
            full += p + "/";
        full += key;
        out.emplace_back(std::move(full), token);
        // A condition after a value belongs to it.
        const std::size_t save = pos;
        // Looks one token ahead and steps back unless it was a condition. token is overwritten by
        // this, which does no harm because the pair is already stored.
        if (next() != Tok::Text || !isCondition())
            pos = save;
    }
    if (!path.empty())
        ByteReader::fail("unclosed \"{\"", pos);
    return out;
}

SteamGameRegistry::SteamGameRegistry(std::filesystem::path home) : m_home(std::move(home))
{
    // A relative HOME is ignored; the home then stays empty and findInstalledGame answers nothing.
    if (m_home.empty())
        if (const char* h = std::getenv("HOME"); h && h[0] == '/')
            m_home = h;
}

std::string SteamGameRegistry::findInstalledGame(std::string_view appId) const
{
    if (m_home.empty())
        return {};
    namespace fs = std::filesystem;
    std::vector<fs::path> seen;
    // Several of the Steam paths may be links to one folder. Comparing resolved paths has its
    // library lists read once.
    auto firstTime = [&seen](const fs::path& p) {
        std::error_code ec;
        fs::path canon = fs::weakly_canonical(p, ec);
        if (ec)
            canon = p;
        for (const auto& s : seen)
            if (s == canon)
                return false;
        seen.push_back(canon);
        return true;
    };

    std::vector<fs::path> libraries;
    for (const char* rel : {".steam/steam", ".steam/root", ".local/share/Steam",
                            ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
        const fs::path root = m_home / rel;
        std::error_code ec;
        if (!fs::is_directory(root, ec) || !firstTime(root))
            continue;
        // The Steam folder is a library itself and goes in ahead of those its lists name.
        libraries.push_back(root);
        for (const char* listRel : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"}) {
            for (const auto& [key, value] : parseRecord(root / listRel)) {
                // "libraryfolders/<n>/path" (current) or "libraryfolders/<n>" (older clients).
                const auto slash = key.find('/');
                if (slash == std::string::npos || !equalsIgnoringAsciiCase(key.substr(0, slash), "libraryfolders"))
                    continue;
                // For "libraryfolders/1/path" the rest is "1/path", and for the older form just
                // "1". A deeper key such as "libraryfolders/1/apps/5" fails, because "apps/5" is
                // not "path".
                std::string_view rest = std::string_view(key).substr(slash + 1);
                const auto slash2 = rest.find('/');
                const bool current = slash2 != std::string_view::npos && isNumber(rest.substr(0, slash2)) &&
                                     equalsIgnoringAsciiCase(rest.substr(slash2 + 1), "path");
                const bool older = slash2 == std::string_view::npos && isNumber(rest);
                if ((current || older) && !value.empty() && value[0] == '/')
                    libraries.emplace_back(value);
            }
        }
    }

    // A second check for duplicates is needed because a list may name the Steam folder again, or a
    // library that another list also names.
    std::vector<fs::path> checked;
    for (const auto& lib : libraries) {
        std::error_code ec;
        fs::path canon = fs::weakly_canonical(lib, ec);
        if (ec)
            canon = lib;
        bool again = false;
        for (const auto& c : checked)
            again = again || c == canon;
        if (again)
            continue;
        checked.push_back(canon);
        const auto manifest = lib / "steamapps" / ("appmanifest_" + std::string(appId) + ".acf");
        for (const auto& [key, value] : parseRecord(manifest)) {
            if (!equalsIgnoringAsciiCase(key, "AppState/installdir"))
                continue;
            // One folder name below steamapps/common, nothing that leads elsewhere.
            if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos ||
                value.find('\0') != std::string::npos)
                break;
            const fs::path game = lib / "steamapps" / "common" / value;
            // A manifest may outlast its folder; in that case the search goes on with the next
            // library.
            if (fs::is_directory(game, ec))
                return game.string();
            break;
        }
    }
    return {};
}

// Both spellings of an edition's key lead to the same app, so the second repeats the search of the
// first.
std::string SteamGameRegistry::readMachineString(std::string_view key, std::string_view value) const
{
    if (!equalsIgnoringAsciiCase(value, kInstalledPathValue))
        return {};
    for (const char* known : kGameRegistryKeys)
        if (equalsIgnoringAsciiCase(withoutOuterBackslashes(key), known))
            return findInstalledGame(kGameSteamAppId);
    for (const char* known : kSpecialEditionRegistryKeys)
        if (equalsIgnoringAsciiCase(withoutOuterBackslashes(key), known))
            return findInstalledGame(kSpecialEditionSteamAppId);
    return {};
}

FoundGame lookUpGame(const GameRegistry& registry)
{
    const std::pair<const char* const*, GameEdition> groups[] = {
        {kGameRegistryKeys, GameEdition::OriginalEdition},
        {kSpecialEditionRegistryKeys, GameEdition::SpecialEdition},
    };
    for (const auto& [keys, edition] : groups) {
        // The bound is the length of both key arrays; the pointer no longer carries it, so adding
        // a key means changing it here.
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string path = registry.readMachineString(keys[i], kInstalledPathValue);
            if (path.empty())
                continue;
            FoundGame found{withTrailingSlash(path), edition};
            // What the folder itself shows outranks the edition of the key, which stays only when
            // nothing is found.
            if (const auto own = editionOfGameFolder(found.folder))
                found.edition = own;
            return found;
        }
    }
    return {};
}

std::string lookUpGameFolder(const GameRegistry& registry)
{
    return lookUpGame(registry).folder;
}

} // namespace qrvl
