#include "work/Workers.h"

#include <algorithm>
#include <exception>
#include <new>
#include <sys/stat.h>

#include "common/AsciiCase.h"
#include "common/Trim.h"

namespace qrvl {

namespace {

// Position just behind the first "/Data/" at or after from, in any letter case, or npos.
std::size_t behindDataFolder(std::string_view path, std::size_t from)
{
    static constexpr std::string_view kData = "/data/";
    for (std::size_t i = from; i + kData.size() <= path.size(); ++i)
        if (startsWithIgnoringAsciiCase(path.substr(i), kData))
            return i + kData.size();
    return std::string_view::npos;
}

std::string withBackslashes(std::string_view path)
{
    std::string key(path);
    for (char& c : key)
        if (c == '/')
            c = '\\';
    return key;
}

// The archive's name and the path inside it of a file unpacked from it. Unpacked files
// lie below the work folder's BSA/Data/; the search starts inside the data folder, so a
// "data" folder above it cannot be taken for that one.
std::string inArchive(const RunContext& run, std::string_view fileName, std::string_view archiveName)
{
    std::size_t from = 0;
    if (!run.dataFolder.empty() && fileName.starts_with(run.dataFolder))
        from = run.dataFolder.size() - 1;
    const std::size_t data = behindDataFolder(fileName, from);
    const std::string_view inner = data == std::string_view::npos ? fileName : fileName.substr(data);
    return std::string(archiveName) + "/" + std::string(inner);
}

} // namespace

namespace {
std::string hashKeyAsIs(const RunContext& run, std::string_view fileName, std::string_view archiveName);
} // namespace

std::string StoredHashKey(std::string key)
{
    const std::string_view name = trimmedBlanks(key);
    if (!name.empty() && name.front() == '[' && name.find(']') != std::string_view::npos)
        return "\"" + key + "\"";
    return key;
}

std::string HashKeyFor(const RunContext& run, std::string_view fileName, std::string_view archiveName)
{
    return StoredHashKey(hashKeyAsIs(run, fileName, archiveName));
}

namespace {

std::string hashKeyAsIs(const RunContext& run, std::string_view fileName, std::string_view archiveName)
{
    if (run.kind == RunKind::Bsa)
        return withBackslashes(inArchive(run, fileName, archiveName));
    if (!run.standalone) {
        // The game folder's own Data folder, in whatever case the run found it; the
        // first "/Data/" anywhere only for a file outside it.
        std::size_t data = std::string_view::npos;
        if (!run.folderText.empty() && fileName.starts_with(run.folderText)) {
            const std::size_t own = behindDataFolder(fileName, run.folderText.size() - 1);
            if (own == run.folderText.size() + 5)
                data = own;
        }
        if (data == std::string_view::npos)
            data = behindDataFolder(fileName, 0);
        if (data != std::string_view::npos)
            return withBackslashes(fileName.substr(data));
    }
    // Standalone (and a game-root path without a Data folder, which a run never lists):
    // relative to the folder text.
    const std::size_t strip = std::min(run.folderText.size(), fileName.size());
    return withBackslashes(fileName.substr(strip));
}

} // namespace

std::string UserPathOf(const RunContext& run, const std::string& fileName, const std::string& archiveName)
{
    // Inside an archive the work folder means nothing to the user.
    return archiveName.empty() ? fileName : inArchive(run, fileName, archiveName);
}

void FailFile(const RunContext& run, const std::string& fileName, const std::string& archiveName,
    const std::string& reason)
{
    run.Trace("Failed: " + reason);
    if (run.results)
        run.results->AddFailedFile(UserPathOf(run, fileName, archiveName), reason);
}

std::string ThrownReason(std::string_view doing)
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "not enough memory to " + std::string(doing);
    } catch (const std::exception& error) {
        return *error.what() ? error.what() : "unknown error";
    } catch (...) {
        return "unknown error";
    }
}

std::int64_t FileSizeOf(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return S_ISREG(st.st_mode) ? std::int64_t(st.st_size) : 0;
}

} // namespace qrvl
