/*
 * The script parser is tested in process, and the packer mostly as a real program run in a
 * temporary folder. The usual path is to copy a sample archive, unpack it into Data, write a file
 * named script beside it, run Archive, unpack the result and compare the two trees. Packing over
 * an existing archive must leave a .bak of the first original, while a failed run must leave the
 * archive as it was with no backup. Two tests call packArchive directly with a ScriptArchive
 * filled in by hand, one to set a small size limit and one to save through a link.
 */
#include "BsaReader.h"
#include "BsaTestUtil.h"
#include "BsaWriter.h"
#include "PackerScript.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace qrvl::bsa;
using namespace bsatest;

namespace {

// A script as the archive workflow writes it.
std::string workflowScript(const std::vector<std::string>& checks, const fs::path& save, bool compress = true)
{
    // Lines end in CR LF here, while the hand-written scripts in the parser test end in LF alone,
    // so the parser has to take both.
    std::string s = "New Archive\r\n";
    if (compress)
        s += "Compression Level: 9\r\nCheck: Compress Archive\r\n";
    // The escapes give one backslash after Data and then the line end; the parser test expects
    // that backslash to be kept in groupRoot.
    s += "Set File Group Root: Data\\\r\n";
    for (const auto& c : checks)
        s += "Check: " + c + "\r\n";
    s += "Add Directory: Data\r\nSave Archive: " + save.string() + "\r\n";
    return s;
}

RunResult unpack(const fs::path& archive, const fs::path& out)
{
    // The parent is the working directory of the child process, so it has to exist before the run.
    fs::create_directories(out.parent_path());
    return run({(kTools / "bsaunpak").string(), archive.string(), out.string()}, out.parent_path());
}

// The script is named relative to work, and so is the Data folder inside it; both must lie
// directly in that folder.
RunResult pack(const fs::path& work) { return run({(kTools / "Archive").string(), "script"}, work); }

} // namespace

TEST(PackerScript, ParsesEveryLineAndRejectsUnknownOnes)
{
    const auto ok = parseScript(workflowScript({"Retain File Names", "Retain Strings During Startup", "Sounds",
                                                "Voices", "Menus", "Meshes", "Shaders", "Misc", "Textures"},
                                               "/x/A.bsa"));
    // The streamed text is evaluated only when the assertion fails, so front() is not called on an
    // empty list.
    ASSERT_TRUE(ok.errors.empty()) << ok.errors.front();
    ASSERT_EQ(ok.archives.size(), 1u);
    const auto& a = ok.archives[0];
    // The directory and file name flags have no Check line of their own; the plain script below
    // gets them as well.
    EXPECT_EQ(a.archiveFlags, kDirectoryNames | kFileNames | kCompressedByDefault | kRetainFileNames
                                  | kRetainStringsDuringStartup);
    EXPECT_EQ(a.fileFlags, kSounds | kVoices | kMenus | kMeshes | kShaders | kMisc | kTextures);
    EXPECT_EQ(a.compressionLevel, 9);
    EXPECT_EQ(a.groupRoot, "Data\\");
    EXPECT_EQ(a.directories, std::vector<std::string>{"Data"});
    EXPECT_EQ(a.savePath, "/x/A.bsa");

    const auto plain = parseScript(workflowScript({"Textures"}, "/x/B.bsa", false));
    ASSERT_TRUE(plain.errors.empty());
    EXPECT_EQ(plain.archives[0].archiveFlags, kDirectoryNames | kFileNames);

    struct Bad {
        std::string text;
        std::string message;
    };
    // Some cases mark an edge: 10 is one above the level 9 accepted earlier, a line after Save
    // Archive is still checked, and lower-case "new archive" is refused because keywords are
    // case-sensitive. The last two have nothing wrong in a single line, so the expected text names
    // what is lacking and no line number.
    const Bad bad[] = {
        {"New Archive\nCheck: Compress Everything\nAdd Directory: Data\nSave Archive: a.bsa\n", "line 2: unknown option"},
        {"New Archive\nCompression Level: 10\nAdd Directory: Data\nSave Archive: a.bsa\n", "line 2: compression level"},
        {"New Archive\nAdd Directory: Data\nSave Archive: a.bsa\nDelete Everything\n", "line 4: unknown line"},
        {"new archive\nAdd Directory: Data\nSave Archive: a.bsa\n", "line 1: unknown line"},
        {"New Archive\nSave Archive: a.bsa\n", "without an Add Directory"},
        {"New Archive\nAdd Directory: Data\n", "no Save Archive"},
    };
    for (const auto& b : bad) {
        const auto parsed = parseScript(b.text);
        // Must stop the test when there is no error, because the next line reads the first one.
        ASSERT_FALSE(parsed.errors.empty()) << b.text;
        EXPECT_NE(parsed.errors.front().find(b.message), std::string::npos) << parsed.errors.front();
    }
}

// Unpack, repack with the workflow's script, unpack again, for archives of both versions.
TEST(Packer, RoundTripKeepsFilesVersionAndBackup)
{
    struct Case {
        const char* file;
        std::vector<std::string> checks;
        bool compress;
        // Holds only the flags expected beyond kDirectoryNames and kFileNames, which the check
        // adds for each case.
        std::uint32_t flags;
        std::uint16_t fileFlags;
    };
    const Case cases[] = {
        {"swiftbsa_MCMHelper.bsa", {"Retain File Names", "Menus", "Misc"}, false, kRetainFileNames, kMenus | kMisc},
        {"swiftbsa_Example.bsa", {"Textures"}, true, kCompressedByDefault, kTextures},
        {"bsars_normal.bsa", {"Retain File Names", "Misc"}, true, kCompressedByDefault | kRetainFileNames, kMisc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir t;
        const auto work = t / "work";
        // The spaces in the folder and file name check that the script line and the command line
        // both keep a path whole.
        const auto target = t / "game data/Mod Name.bsa";
        fs::create_directories(target.parent_path());
        fs::copy_file(kData / c.file, target);
        const auto original = readBytes(target);
        // The script has no Archive Version line, so the packer has to take the version from the
        // archive it replaces. It is read here because the pack below overwrites that archive.
        const auto originalVersion = Archive::open(target).version();

        ASSERT_EQ(unpack(target, work / "Data").exitCode, 0);
        // Taken before packing, as the reference for the tree that is unpacked from the new
        // archive.
        const auto before = listTree(work / "Data");
        writeBytes(work / "script", workflowScript(c.checks, target, c.compress));
        const auto packed = pack(work);
        ASSERT_EQ(packed.exitCode, 0) << packed.err;

        fs::path backup = target;
        // Appending to the whole path gives "Mod Name.bsa.bak"; replacing the extension would lose
        // the .bsa.
        backup += ".bak";
        EXPECT_EQ(readBytes(backup), original);
        const auto a = Archive::open(target);
        EXPECT_EQ(a.version(), originalVersion);
        EXPECT_EQ(a.archiveFlags(), kDirectoryNames | kFileNames | c.flags);
        EXPECT_EQ(a.fileFlags(), c.fileFlags);
        for (const auto& f : a.files())
            EXPECT_EQ(f.compressed, c.compress);
        ASSERT_EQ(unpack(target, t / "again").exitCode, 0);
        EXPECT_EQ(listTree(t / "again"), before);

        // A second repack replaces the archive again; the backup keeps the first original.
        writeBytes(work / "Data/extra/new.txt", "new");
        ASSERT_EQ(pack(work).exitCode, 0);
        // The extra file proves that the second run really wrote a new archive, which the
        // unchanged backup alone would not show.
        EXPECT_EQ(Archive::open(target).files().size(), before.size() + 1);
        EXPECT_EQ(readBytes(backup), original);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path()))
            ++entries;
        EXPECT_EQ(entries, 2u) << "no temporary file left beside the archive";
    }
}

TEST(Packer, NewArchiveIsVersion104AndSoundsStayUncompressed)
{
    TempDir t;
    const std::string texture(20000, 't');
    writeBytes(t / "Data/textures/a.dds", texture);
    writeBytes(t / "Data/sound/fx/boom.wav", std::string(20000, 's'));
    writeBytes(t / "Data/sound/voice/mod.esp/npc/line.fuz", std::string(3000, 'v'));
    // The script asks for compression of the whole archive, yet only the texture may come out
    // compressed.
    writeBytes(t / "script", workflowScript({"Retain File Names", "Sounds", "Voices", "Textures"}, t / "New.bsa"));
    const auto r = pack(t.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The warning goes to stderr while the exit code stays 0, so text on stderr alone does not
    // mean that packing failed.
    EXPECT_NE(r.err.find("warning"), std::string::npos);
    // With no archive there before, there is nothing to back up.
    EXPECT_FALSE(fs::exists(t / "New.bsa.bak"));
    const auto a = Archive::open(t / "New.bsa");
    EXPECT_EQ(a.version(), kVersionSkyrim);
    ASSERT_EQ(a.files().size(), 3u);
    for (const auto& f : a.files()) {
        // Both the wav under sound/fx and the fuz under sound/voice have to be stored plain,
        // although repeated letters would compress well.
        EXPECT_EQ(f.compressed, f.folder == "textures") << f.path();
        if (f.folder == "textures") {
            EXPECT_EQ(a.read(f), std::vector<std::uint8_t>(texture.begin(), texture.end()));
        }
    }
}

// Every compressed file of a version 105 archive is an LZ4 frame (after its size field).
bool compressedAsLz4Frames(const fs::path& archive, const Archive& a)
{
    // The raw file is read because the archive reader returns decoded data, which does not tell
    // which codec was used.
    const auto bytes = readBytes(archive);
    for (const auto& f : a.files()) {
        // Plain files are passed over, so an archive without compressed files also gives true.
        if (!f.compressed)
            continue;
        const std::size_t at = std::size_t(f.offset) + 4;
        // The length test comes first and stops the expression before a byte past the end is read.
        // The four bytes are the LZ4 frame magic 0x184D2204 in little-endian order.
        if (at + 4 > bytes.size() || bytes[at] != 0x04 || bytes[at + 1] != 0x22 || bytes[at + 2] != 0x4D ||
            bytes[at + 3] != 0x18)
            return false;
    }
    return true;
}

TEST(Packer, ScriptNamesTheVersionWhateverTheArchiveItReplaces)
{
    struct Case {
        const char* file;         // the archive replaced; nullptr: a new one
        const char* versionLine;  // nullptr: none
        std::uint32_t expected;
    };
    // A version in the script wins over the replaced archive, in both directions. Without one the
    // archive's own version is kept.
    const Case cases[] = {
        {"bsars_normal.bsa", "105", kVersionSkyrimSE}, // 104 converted
        {"bsars_test_105.bsa", "105", kVersionSkyrimSE},
        {"bsars_test_105.bsa", nullptr, kVersionSkyrimSE},
        {"bsars_normal.bsa", nullptr, kVersionSkyrim},
        {nullptr, "105", kVersionSkyrimSE},
        {"bsars_test_105.bsa", "104", kVersionSkyrim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "new") + " " + (c.versionLine ? c.versionLine : "-"));
        TempDir t;
        const auto target = t / "Mod.bsa";
        if (c.file) {
            fs::copy_file(kData / c.file, target);
            ASSERT_EQ(unpack(target, t / "Data").exitCode, 0);
        } else {
            writeBytes(t / "Data/textures/a.dds", std::string(20000, 't'));
        }
        const auto before = listTree(t / "Data");
        std::string script = workflowScript({"Textures"}, target);
        // The line goes in at offset 13, the length of "New Archive" with its CR LF, so it becomes
        // the second line of the script.
        if (c.versionLine)
            script.insert(std::string("New Archive\r\n").size(), std::string("Archive Version: ") + c.versionLine + "\r\n");
        writeBytes(t / "script", script);
        const auto r = pack(t.path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto a = Archive::open(target);
        EXPECT_EQ(a.version(), c.expected);
        if (c.expected == kVersionSkyrimSE)
            EXPECT_TRUE(compressedAsLz4Frames(target, a));
        ASSERT_EQ(unpack(target, t / "again").exitCode, 0);
        // When the version changes, the files are compressed again with the other codec, so equal
        // trees show that the conversion kept their content.
        EXPECT_EQ(listTree(t / "again"), before);
    }
    // Version 103 is already refused by the parser, before a folder or archive is touched.
    EXPECT_FALSE(parseScript("New Archive\nArchive Version: 103\nAdd Directory: Data\nSave Archive: a.bsa\n")
                     .errors.empty());
}

TEST(Packer, FailuresLeaveTheOriginalAlone)
{
    struct Case {
        const char* what;
        std::string script;
        std::string targetContent; // empty: a copy of a 104 sample
        std::string message;
    };
    const auto oblivion = readBytes(kData / "tp_oblivion_Blank.bsa");
    // The sample's bytes are kept as a string so that they fit the same field as the short text of
    // the last case.
    const std::string v103(oblivion.begin(), oblivion.end());
    TempDir t;
    const auto target = t / "Target.bsa";
    const Case cases[] = {
        {"unknown line", "New Archive\r\nCheck: Everything\r\nAdd Directory: Data\r\nSave Archive: " + target.string() + "\r\n", "", "unknown option"},
        {"missing folder", workflowScript({}, target), "", "does not exist"},
        {"two names that are one in the archive", workflowScript({"Misc"}, target), "", "given twice"},
        {"an Oblivion archive", workflowScript({"Misc"}, target), v103, "version 103"},
        {"not an archive", workflowScript({"Misc"}, target), "hello", "not a BSA archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round needs a fresh folder: Data left from the first case would make "missing
        // folder" succeed, and the doubled name would make the cases after it fail for the wrong
        // reason.
        fs::remove_all(t / "Data");
        if (std::string(c.what) != "missing folder") {
            writeBytes(t / "Data/misc/a.txt", "a");
            // Needs a file system that tells case apart, so that misc/a.txt and Misc/A.TXT are two
            // files on disk while the archive has room for one name.
            if (std::string(c.what).starts_with("two names"))
                writeBytes(t / "Data/Misc/A.TXT", "b");
        }
        if (c.targetContent.empty()) {
            // The target from the round before is still there, and without overwrite_existing the
            // copy would throw.
            fs::copy_file(kData / "bsars_normal.bsa", target, fs::copy_options::overwrite_existing);
        } else {
            writeBytes(target, c.targetContent);
        }
        // Read after the target is set up and before the run, so the comparison covers whatever
        // content the case uses.
        const auto before = readBytes(target);
        writeBytes(t / "script", c.script);
        const auto r = pack(t.path());
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(readBytes(target), before);
        // A backup must not appear unless the archive is really replaced.
        EXPECT_FALSE(fs::exists(t / "Target.bsa.bak"));
    }
    // A folder for the result that does not exist.
    writeBytes(t / "Data/misc/a.txt", "a");
    writeBytes(t / "script", workflowScript({"Misc"}, t / "no such folder/X.bsa"));
    EXPECT_NE(pack(t.path()).exitCode, 0);
    // A script file that cannot be found must also end in a failing exit code.
    EXPECT_NE(run({(kTools / "Archive").string(), "missing-script"}, t.path()).exitCode, 0);
}

TEST(Packer, ArchivePastTheLimitIsNotWritten)
{
    TempDir t;
    // With the settings used here the 5000 bytes do not fit under a limit of 4096 but do under
    // 8192, so the two calls below lie on either side of it.
    writeBytes(t / "Data/misc/a.txt", std::string(5000, 'a'));
    const auto target = t / "Big.bsa";
    fs::copy_file(kData / "bsars_normal.bsa", target);
    const auto before = readBytes(target);
    ScriptArchive script;
    script.groupRoot = "Data";
    script.directories = {"Data"};
    script.savePath = target.string();
    std::ostringstream err;
    EXPECT_FALSE(packArchive(script, t.path(), err, 1, 4096));
    EXPECT_NE(err.str().find("size limit"), std::string::npos) << err.str();
    EXPECT_EQ(readBytes(target), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path()))
        ++entries;
    EXPECT_EQ(entries, 2u) << "only Data and the untouched archive: no backup, no temporary file";
    // The same script succeeds with more room, which shows that the first refusal came from the
    // limit alone.
    EXPECT_TRUE(packArchive(script, t.path(), err, 1, 8192));
}

// An archive deployed as a link (as mod managers on Linux do) is rebuilt where it lives:
// the link stays a link, the backup lies beside the real archive, and what a killed packer
// left there is settled first.
TEST(Packer, ArchiveReachedThroughALinkIsRebuiltWhereItLives)
{
    TempDir t;
    writeBytes(t / "Data/misc/a.txt", std::string(300, 'a'));
    const auto real = t / "staging" / "Mod.bsa";
    fs::create_directories(real.parent_path());
    fs::copy_file(kData / "bsars_normal.bsa", real);
    const auto before = readBytes(real);
    const auto link = t / "game" / "Data" / "Mod.bsa";
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    // The child exits at once and is waited for, which yields the id of a process that has ended.
    // Without the wait it would stay a zombie, and its id would still count as in use.
    const pid_t child = ::fork();
    // _exit leaves out exit handlers and buffered output, which the child shares with the test
    // program and would otherwise run or print twice.
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The name carries the ended process's id, which is how the packer can tell an abandoned file
    // from one still being written.
    const auto dead = real.parent_path() / (".Mod.bsa.qrvl-tmp-" + std::to_string(child) + "-abcdef");
    writeBytes(dead, "half an archive");

    ScriptArchive script;
    script.groupRoot = "Data";
    script.directories = {"Data"};
    script.savePath = link.string();
    std::ostringstream err;
    ASSERT_TRUE(packArchive(script, t.path(), err, 1)) << err.str();
    // Renaming a new file onto the link would replace the link itself, so the packer has to follow
    // it to the real archive first.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), real);
    EXPECT_NE(readBytes(real), before);
    EXPECT_EQ(readBytes(fs::path(real.string() + ".bak")), before);
    // symlink_status does not follow links, so even a dangling link at this path would count as a
    // backup in the wrong place.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(link.string() + ".bak"))));
    EXPECT_FALSE(fs::exists(dead));
    const Archive rebuilt = Archive::open(link);
    // One file means that the archive was rebuilt from Data alone, with none of the sample's own
    // files carried over.
    ASSERT_EQ(rebuilt.files().size(), 1u);
    EXPECT_EQ(rebuilt.files()[0].path(), "misc\\a.txt");
}
