// The packer over any tree of files: it writes an archive or says why not, and an archive
// it wrote holds every file of the tree with its bytes.

#include "BsaFormat.h"
#include "BsaReader.h"
#include "PackerScript.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path& scratch()
{
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "qrvl-fuzz-pack-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    return folder;
}

// A relative path from the input's bytes: parts split at '/' and at a backslash (an archive's
// separator, so no name of the game holds one), no empty, "." or ".." part.
std::string pathFrom(std::string_view bytes)
{
    std::string out, part;
    auto flush = [&] {
        if (!part.empty() && part != "." && part != "..")
            out += (out.empty() ? "" : "/") + part;
        part.clear();
    };
    for (char c : bytes) {
        if (c == '/' || c == '\\')
            flush();
        else if (c != '\0')
            part += c;
    }
    flush();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qrvl::bsa;
    if (size < 1)
        return 0;
    std::error_code ec;
    const fs::path work = scratch();
    fs::remove_all(work, ec);
    fs::create_directories(work / "Data", ec);

    ScriptArchive archive;
    archive.archiveFlags = kDirectoryNames | kFileNames;
    if (data[0] & 1)
        archive.archiveFlags |= kCompressedByDefault;
    if (data[0] & 2)
        archive.archiveFlags |= kEmbeddedFileNames;
    archive.compressionLevel = (data[0] >> 2) % 10;
    archive.groupRoot = "Data\\";
    archive.directories = { "Data" };
    archive.savePath = (work / "out.bsa").string();

    // Then files: a length byte and the path, a length byte and the content (repeated).
    std::map<std::string, std::string> files;    // by the archive's name for them
    std::map<std::string, int> sameName;
    std::size_t at = 1;
    while (at + 2 <= size && files.size() < 16) {
        const std::size_t pathLength = data[at++] % 48;
        const std::string relative = pathFrom(std::string_view(reinterpret_cast<const char*>(data + at),
            std::min(pathLength, size - at)));
        at += std::min(pathLength, size - at);
        const std::size_t contentLength = at < size ? data[at++] * 8u : 0;
        std::string content(reinterpret_cast<const char*>(data + std::min(at, size)),
            std::min(contentLength, size - std::min(at, size)));
        at += content.size();
        content.resize(contentLength, 'z');
        if (relative.empty())
            continue;
        const fs::path file = work / "Data" / relative;
        fs::create_directories(file.parent_path(), ec);
        if (ec || fs::exists(file, ec))
            continue;
        std::ofstream(file, std::ios::binary) << content;
        if (!fs::is_regular_file(file, ec))
            continue;
        const std::string name = normalizeName(relative);
        ++sameName[name];
        files[name] = content;
    }

    std::ostringstream err;
    if (!packArchive(archive, work, err, 1))
        return 0; // refused, with its reason
    const Archive written = Archive::open(work / "out.bsa");
    std::size_t found = 0;
    for (const FileEntry& entry : written.files()) {
        const auto it = files.find(normalizeName(entry.path()));
        if (it == files.end())
            std::abort(); // a file the tree did not hold
        const auto bytes = written.read(entry);
        if (sameName[it->first] == 1 && std::string(bytes.begin(), bytes.end()) != it->second)
            std::abort();
        ++found;
    }
    std::size_t expected = 0;
    for (const auto& [name, count] : sameName)
        expected += std::size_t(count);
    if (found != expected)
        std::abort();
    return 0;
}
