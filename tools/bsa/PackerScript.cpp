/*
 * Turns a packer script into archives on disk in two steps. The parser reads the text line by line
 * into archive descriptions and collects errors instead of stopping at the first. The packing step
 * takes one description, resolves its paths against the work folder, lists the files to add and
 * writes them to a temporary file beside the target. The target is touched last: the new archive
 * is read back, the old one backed up and, if asked for, a receipt recorded before the temporary
 * file takes its place. A failure in one of those steps returns early with the existing archive
 * still there.
 */
#include "PackerScript.h"

#include "BsaReader.h"
#include "BsaWriter.h"
#include "common/AtomicFile.h"
#include "common/TempFiles.h"
#include "common/ToolLife.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <unistd.h>
#include <utility>

namespace qrvl::bsa {

namespace {

namespace fs = std::filesystem;

// One "Check:" option and the bit it sets. Each row fills one of the two flag fields and leaves
// the other 0, so the parser can OR both in without asking which kind it found.
struct CheckLine {
    std::string_view text;
    std::uint32_t archiveFlag;
    std::uint16_t fileFlag;
};

constexpr CheckLine kChecks[] = {
    {"Compress Archive", kCompressedByDefault, 0},
    {"Retain Directory Names", kRetainDirectoryNames, 0},
    {"Retain File Names", kRetainFileNames, 0},
    {"Retain File Name Offsets", kRetainFileNameOffsets, 0},
    {"Retain Strings During Startup", kRetainStringsDuringStartup, 0},
    {"Embed File Names", kEmbeddedFileNames, 0},
    {"Meshes", 0, kMeshes},
    {"Textures", 0, kTextures},
    {"Menus", 0, kMenus},
    {"Sounds", 0, kSounds},
    {"Voices", 0, kVoices},
    {"Shaders", 0, kShaders},
    {"Trees", 0, kTrees},
    {"Fonts", 0, kFonts},
    {"Misc", 0, kMisc},
};

// Cuts prefix off line when it matches and leaves line untouched when it doesn't, so the parser
// can try one keyword after another on the same view.
bool takePrefix(std::string_view& line, std::string_view prefix)
{
    if (!line.starts_with(prefix))
        return false;
    line.remove_prefix(prefix.size());
    return true;
}

// Script paths may be written with either separator.
fs::path scriptPath(const fs::path& workFolder, std::string_view written)
{
    std::string p(written);
    // A native absolute path is taken as it is; "Data\" and the like are the script's own.
    if (!p.starts_with('/'))
        std::replace(p.begin(), p.end(), '\\', '/');
    // Makes "Data\" and "Data" give the same path. The size test keeps a lone "/" from becoming
    // empty.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const fs::path path(p);
    // Normalizing works on the text alone and resolves no links. Packing later compares folder and
    // group root element by element, so both have to come through here in the same form.
    return (path.is_absolute() ? path : workFolder / path).lexically_normal();
}

// 0 for a new archive, the version of the archive it replaces, or an error.
std::uint32_t versionToWrite(const fs::path& target, std::string& error)
{
    std::error_code ec;
    if (!fs::exists(target, ec))
        return kVersionSkyrim;
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char head[8] = {};
    const ssize_t n = fd >= 0 ? ::read(fd, head, sizeof head) : -1;
    if (fd >= 0)
        ::close(fd);
    // A failed open leaves n at -1, so it ends here too, as does a file shorter than the 8 bytes
    // of signature and version.
    if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "BSA\0", 4) != 0) {
        error = target.string() + " exists but is not a BSA archive; it is left as it is";
        return 0;
    }
    // The version is stored low byte first: 69 00 00 00 in hex gives 105. The top byte is widened
    // to unsigned before its shift, because a value of 128 or more would not fit in a signed int.
    const std::uint32_t version = head[4] | (head[5] << 8) | (head[6] << 16) | (std::uint32_t{head[7]} << 24);
    if (version != kVersionSkyrim && version != kVersionSkyrimSE) {
        error = target.string() + " is a version " + std::to_string(version)
            + " archive, which this packer cannot write; it is left as it is";
        return 0;
    }
    return version;
}

// The first original is kept: an existing backup holds an older one.
// Tells the run that started us which file is about to replace the archive, flushed
// before the replace, so that undo takes it for the run's own even if the run is killed.
bool recordPacked(const char* receipt, const TempFileBeside& tmp, std::string& error)
{
    // The file's contents reach the disk before the receipt that names it does.
    if (::fsync(tmp.fd()) != 0) {
        error = "Cannot flush " + tmp.path().string() + ": " + std::strerror(errno);
        return false;
    }
    const std::string line = packedReceiptLine(tmp.fd(), tmp.target().string());
    const int fd = ::open(receipt, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // The line goes out in a single append, and a short write counts as failure. An empty line,
    // meaning no receipt text could be made, fails as well.
    const bool ok = fd >= 0 && !line.empty() && ::write(fd, line.data(), line.size()) == ssize_t(line.size())
        && ::fdatasync(fd) == 0;
    // Saved before close, which may change errno.
    const int err = errno;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        error = std::string("Cannot record the new archive in ") + receipt + ": " + std::strerror(err);
    return ok;
}

// Copies the target to "<target>.bak" unless that name is already taken; having no target or
// already having a backup counts as success. The copy goes through a temporary file, because a
// partial .bak left by a failed copy would be taken for the real backup on the next run.
bool keepBackup(const fs::path& target, std::string& error)
{
    std::error_code ec;
    if (!fs::exists(target, ec))
        return true;
    fs::path backup = target;
    backup += ".bak";
    // Looks at the name itself rather than through it, so even a link that leads nowhere counts as
    // an existing backup and is not replaced.
    if (fs::exists(fs::symlink_status(backup, ec)))
        return true;
    TempFileBeside tmp(backup);
    if (!tmp.valid()) {
        error = tmp.error();
        return false;
    }
    const int in = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = "Cannot read " + target.string() + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        // A read interrupted by a signal has lost nothing and is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "Cannot read " + target.string() + ": " + std::strerror(errno);
            ::close(in);
            return false;
        }
        if (n == 0)
            break;
        if (!tmp.write({buf.data(), static_cast<std::size_t>(n)})) {
            error = tmp.error();
            ::close(in);
            return false;
        }
    }
    ::close(in);
    if (!tmp.commit()) {
        error = tmp.error();
        return false;
    }
    return true;
}

} // namespace

ParsedScript parseScript(std::string_view text)
{
    ParsedScript out;
    // A UTF-8 byte order mark would otherwise stick to the first line and keep it from matching a
    // keyword.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    // The archive being described. Save Archive stores a copy and does not clear it, so a second
    // Save Archive without New Archive between them repeats the same options and folders under
    // another path.
    ScriptArchive current;
    bool addedSinceNew = false;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a newline takes all the remaining text, which ends the loop.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // Trimming also drops the space that ends a keyword, so "Add Directory: " with nothing
        // after it no longer matches its prefix and is reported as an unknown line.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        std::string_view rest = line;
        if (line == "New Archive") {
            current = ScriptArchive{};
            addedSinceNew = false;
        } else if (takePrefix(rest, "Archive Version: ")) {
            if (rest == "104")
                current.version = kVersionSkyrim;
            else if (rest == "105")
                current.version = kVersionSkyrimSE;
            else
                out.errors.push_back(where + "archive version must be 104 or 105: \"" + std::string(line) + "\"");
        } else if (takePrefix(rest, "Compression Level: ")) {
            // Exactly one digit is accepted, so "10" and "09" are errors and the level set earlier
            // stays.
            if (rest.size() != 1 || rest[0] < '0' || rest[0] > '9')
                out.errors.push_back(where + "compression level must be 0 to 9: \"" + std::string(line) + "\"");
            else
                current.compressionLevel = rest[0] - '0';
        } else if (takePrefix(rest, "Check: ")) {
            const auto it = std::find_if(std::begin(kChecks), std::end(kChecks),
                                         [&](const CheckLine& c) { return c.text == rest; });
            if (it == std::end(kChecks)) {
                out.errors.push_back(where + "unknown option \"" + std::string(line) + "\"");
            } else {
                // Flags add to the defaults and to earlier Check lines; no line can clear one, and
                // repeating a line changes nothing.
                current.archiveFlags |= it->archiveFlag;
                current.fileFlags |= it->fileFlag;
            }
        } else if (takePrefix(rest, "Set File Group Root: ") && !rest.empty()) {
            current.groupRoot = std::string(rest);
        } else if (takePrefix(rest, "Add Directory: ") && !rest.empty()) {
            current.directories.emplace_back(rest);
            addedSinceNew = true;
        } else if (takePrefix(rest, "Save Archive: ") && !rest.empty()) {
            // The archive is still added to the list after this error, so a caller has to look at
            // errors as well as archives.
            if (!addedSinceNew)
                out.errors.push_back(where + "Save Archive without an Add Directory line before it");
            current.savePath = std::string(rest);
            out.archives.push_back(current);
        } else {
            out.errors.push_back(where + "unknown line \"" + std::string(line) + "\"");
        }
    }
    if (out.archives.empty() && out.errors.empty())
        out.errors.push_back("no Save Archive line");
    return out;
}

// Compares with lower-case text and backslashes, so the path must be normalized first. Everything
// under the two sound folders counts whatever its extension: "sound\fx\a.txt" does, "meshes\a.txt"
// does not.
bool isSoundPath(std::string_view path)
{
    if (path.starts_with("sound\\") || path.starts_with("music\\"))
        return true;
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const auto ext = path.substr(dot);
    return ext == ".wav" || ext == ".xwm" || ext == ".fuz" || ext == ".mp3" || ext == ".ogg";
}

bool packArchive(const ScriptArchive& archive, const fs::path& workFolder, std::ostream& err, unsigned threads,
                 std::uint64_t maxSize)
{
    fs::path target = scriptPath(workFolder, archive.savePath);
    // An archive deployed as a link is rebuilt where it lives, its backup beside it, and
    // the link stays a link.
    std::error_code linkError;
    if (fs::is_symlink(target, linkError)) {
        // If the link can't be resolved, for instance because it leads nowhere, target stays the
        // link's own path.
        const fs::path real = fs::canonical(target, linkError);
        if (!linkError)
            target = real;
    }
    // What a killed packer left beside the archive goes before this one writes there.
    settleDeadTempFiles(target.parent_path());
    const std::string name = target.string();
    std::string error;
    // Runs even when the script names a version, so an existing file that is not a supported
    // archive is refused before that version is applied.
    std::uint32_t version = versionToWrite(target, error);
    if (version == 0) {
        err << "Archive: " << error << "\n";
        return false;
    }
    if (archive.version != 0)
        version = archive.version;

    std::vector<PackItem> items;
    bool hasSounds = false;
    for (const auto& dirText : archive.directories) {
        const fs::path dir = scriptPath(workFolder, dirText);
        // With group root "Data" and folder "Data\meshes", a file a.nif is stored as
        // "meshes\a.nif". Without a group root each folder is its own root and the same file is
        // stored as "a.nif".
        const fs::path root = archive.groupRoot.empty() ? dir : scriptPath(workFolder, archive.groupRoot);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            err << "Archive: the folder to add does not exist: " << dir.string() << "\n";
            return false;
        }
        const auto rootRel = dir.lexically_relative(root);
        // The result is empty when no relative path exists and starts with ".." when the folder
        // lies outside the root. A folder equal to the root gives "." and passes.
        if (rootRel.empty() || *rootRel.begin() == "..") {
            err << "Archive: " << dir.string() << " is not inside the file group root " << root.string() << "\n";
            return false;
        }
        std::vector<fs::path> found;
        fs::recursive_directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // Links are left out: they could pull in files from anywhere.
            const auto st = it->symlink_status(ec);
            if (!ec && fs::is_regular_file(st))
                found.push_back(it->path());
        }
        if (ec) {
            err << "Archive: cannot list " << dir.string() << ": " << ec.message() << "\n";
            return false;
        }
        // Directory listings come in no fixed order; sorting makes the item order the same for the
        // same files.
        std::sort(found.begin(), found.end());
        for (auto& file : found) {
            PackItem item;
            item.path = normalizeName(file.lexically_relative(root).string());
            hasSounds = hasSounds || isSoundPath(item.path);
            // Moved only after the archive path has been derived from it.
            item.source = std::move(file);
            items.push_back(std::move(item));
        }
    }
    if (hasSounds && (archive.archiveFlags & kCompressedByDefault))
        err << "Archive: warning: " << name
            << ": the script asks for compression, but sounds and voices are stored uncompressed"
               " (the game cannot play them from compressed data)\n";

    WriteOptions options;
    options.version = version;
    options.archiveFlags = archive.archiveFlags;
    options.fileFlags = archive.fileFlags;
    options.level = archive.compressionLevel;
    options.threads = threads;
    options.maxSize = maxSize;
    options.keepUncompressed = isSoundPath;

    TempFileBeside tmp(target);
    if (!tmp.valid()) {
        err << "Archive: " << tmp.error() << "\n";
        return false;
    }
    try {
        FdSink sink(tmp.fd());
        // Throws when writing fails, as does the check below; the handler turns both into a
        // message and a false return, before backup or target are touched.
        const auto summary = writeArchive(items, options, sink);
        // Read the new archive's directory back before it replaces anything.
        const Archive check = Archive::open(tmp.path());
        if (check.files().size() != summary.fileCount)
            throw WriteError("the written archive does not read back");
    } catch (const std::exception& e) {
        err << "Archive: " << name << " not written: " << e.what() << "\n";
        return false;
    }
    // Has to come before the commit, while target still names the old archive.
    if (!keepBackup(target, error)) {
        err << "Archive: " << name << " not written: cannot keep a backup: " << error << "\n";
        return false;
    }
    if (const char* receipt = std::getenv(kPackedReceiptVariable); receipt && *receipt) {
        if (!recordPacked(receipt, tmp, error)) {
            err << "Archive: " << name << " not written: " << error << "\n";
            return false;
        }
    }
    // The step that replaces the target, so everything that can refuse the new archive stands
    // above it.
    if (!tmp.commit()) {
        err << "Archive: " << name << " not written: " << tmp.error() << "\n";
        return false;
    }
    return true;
}

} // namespace qrvl::bsa
