// NIF runs of the real qrvl-cli with the real mesh tool over copies of the sample meshes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "Geometry.h"
#include "NifFile.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using qrvl::test::Output;
using qrvl::test::readText;
using qrvl::test::runProgram;
using qrvl::test::TempFolder;
using qrvl::test::writeText;

// The folder with qrvl-cli, and below it tools/nifskope/NifSkope. The program looks for the tool
// beside itself, so the tests that replace or leave out the tool rebuild this layout in a
// temporary folder.
const fs::path kProgram = QRVL_PROGRAM_DIR;
const fs::path kMeshes = fs::path(QRVL_TESTDATA_DIR) / "nif";

// Every sample mesh below game/Data/meshes/, writable, a few in folders of their own.
fs::path copySamples(const fs::path& game)
{
    const fs::path meshes = game / "Data" / "meshes";
    for (const auto& entry : fs::directory_iterator(kMeshes)) {
        const std::string name = entry.path().filename().string();
        // The name's prefix picks the folder: le_pynifly_Cube.nif lands in le/,
        // se_nifly_Corrupted.nif in se/, and an other_ mesh directly in meshes. The paths expected
        // in the output below depend on this.
        const fs::path target = meshes / (name.starts_with("le_") ? "le" : name.starts_with("se_") ? "se" : "") / name;
        fs::create_directories(target.parent_path());
        fs::copy_file(entry.path(), target);
        // The copy takes over the sample's permissions, so a write-protected sample would
        // otherwise be reported as read-only instead of reaching the tool.
        fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
    }
    return meshes;
}

// Keys are relative to the folder, so the maps of two different game folders can be compared
// directly.
std::map<std::string, std::string> contentsBelow(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = readText(entry.path());
    return files;
}

TEST(MeshCli, OneAndTwoThreadsLeaveTheSameFiles)
{
    TempFolder root;
    std::map<std::string, std::string> results[2];
    for (int threads : { 1, 2 }) {
        SCOPED_TRACE(threads);
        // Each thread count gets a game and a data folder of its own. With shared ones the second
        // round would find meshes already optimized and digests already stored.
        const fs::path game = root / ("game" + std::to_string(threads));
        const fs::path meshes = copySamples(game);
        const fs::path data = root / ("data" + std::to_string(threads));
        const Output r = runProgram(kProgram / "qrvl-cli",
            { "--kind", "nif", "--threads", std::to_string(threads), "--data-folder", data.string(), "--confirm-backup",
                game.string() },
            root.path());
        // The damaged mesh and those of other games are named; the others are done.
        EXPECT_EQ(r.code, 3) << r.err;
        // Each text ends with a line break, so nothing may follow the reason on its line.
        for (const char* named : { "se/se_nifly_Corrupted.nif: damaged mesh\n",
                 "other_fo3_pyffi_tangentspace2.nif: not a mesh of this game\n",
                 "other_fo4_nifly_Static_FO4.nif: not a mesh of this game\n",
                 "other_ob_pyffi_vertexcolor.nif: not a mesh of this game\n" })
            EXPECT_NE(r.err.find(named), std::string::npos) << named << r.err;
        // The four meshes the tool makes smaller are the four rows.
        for (const char* row : { "le/le_pyffi_skyrim_cookiechip.nif\t", "le/le_pynifly_Cube.nif\t",
                 "le/le_nifly_Animated_LE.nif\t", "se/se_nifly_OrderedNode_SE.nif\t" })
            EXPECT_NE(r.out.find(row), std::string::npos) << row << r.out;
        EXPECT_NE(r.out.find("Meshes optimized: 4"), std::string::npos) << r.out;
        // One thread fills slot 0 and two threads slot 1, for the comparison after the loop.
        results[threads - 1] = contentsBelow(meshes);

        // A second run finds nothing new and tries the named meshes again.
        const Output again = runProgram(kProgram / "qrvl-cli",
            { "--kind", "nif", "--threads", std::to_string(threads), "--data-folder", data.string(), game.string() },
            root.path());
        EXPECT_EQ(again.code, 3) << "the meshes named are tried again";
        EXPECT_NE(again.err.find("se/se_nifly_Corrupted.nif: damaged mesh\n"), std::string::npos) << again.err;
        // The four are the damaged mesh and the three of other games; the optimized ones are not
        // counted again.
        EXPECT_NE(again.out.find("Files that could not be optimized: 4"), std::string::npos) << again.out;
        EXPECT_EQ(again.out.find("Meshes optimized:"), std::string::npos) << again.out;
        EXPECT_EQ(contentsBelow(meshes), results[threads - 1]);
    }
    // Every sample is copied, so adding one changes this number, and a file the tool left behind
    // would too. The check comes before the lookups with [], which would add an entry for a
    // missing name.
    ASSERT_EQ(results[0].size(), 18u);
    // Comparing inside EXPECT_TRUE keeps the raw mesh bytes out of the failure message.
    EXPECT_TRUE(results[0] == results[1]);
    // Two runs that did nothing would also agree with each other, so one mesh known to shrink must
    // differ from its sample.
    EXPECT_NE(results[0]["le/le_pynifly_Cube.nif"], readText(kMeshes / "le_pynifly_Cube.nif"));
    EXPECT_EQ(results[0]["se/se_nifly_Corrupted.nif"], readText(kMeshes / "se_nifly_Corrupted.nif"));
}

TEST(MeshCli, SpecialEditionGameGetsNoStripsAndTheSameGeometry)
{
    TempFolder root;
    const fs::path game = root / "game";
    const fs::path meshes = copySamples(game);
    // The game folder is otherwise the same as in the test above, so the absence of strips checked
    // below hangs on this file. It has to be there before the run starts.
    qrvl::test::writeText(game / "SkyrimSE.exe", "MZ");
    const Output r = runProgram(kProgram / "qrvl-cli",
        { "--kind", "nif", "--data-folder", (root / "data").string(), "--confirm-backup", game.string() }, root.path());
    EXPECT_EQ(r.code, 3) << r.err; // the damaged mesh and those of other games are named
    std::size_t originalFormatChanged = 0;
    for (const auto& [relative, bytes] : contentsBelow(meshes)) {
        // The samples lie in one flat folder, so le/le_pynifly_Cube.nif is looked up there by its
        // file name alone.
        const std::string name = fs::path(relative).filename().string();
        if (name.starts_with("other_") || name == "se_nifly_Corrupted.nif")
            continue;
        SCOPED_TRACE(relative);
        const std::string before = readText(kMeshes / name);
        const auto original = qrvl::nif::NifFile::parse(qrvl::nif::Bytes(before.begin(), before.end()));
        const auto now = qrvl::nif::NifFile::parse(qrvl::nif::Bytes(bytes.begin(), bytes.end()));
        for (std::size_t i = 0; i < now.blockCount(); ++i)
            EXPECT_TRUE(now.typeName(i) != "NiTriStrips" && now.typeName(i) != "NiTriStripsData") << i;
        // Optimizing may change the bytes, so the two parsed meshes are compared by what they
        // draw.
        EXPECT_EQ(qrvl::nif::compareDrawn(original, now), "");
        // The comparison adds 1 for a mesh whose bytes changed and 0 otherwise. The edition is
        // asked of the sample, not of the result.
        if (original.originalEdition())
            originalFormatChanged += bytes != before;
    }
    // The original-format meshes are still improved, as triangle lists.
    EXPECT_GT(originalFormatChanged, 0u);
}

// A program folder without the tool: every mesh is left and unrecorded, and the user is
// told once, on standard error (and in the trace with --debug).
TEST(MeshCli, MissingToolIsToldOnceAndNothingIsRecorded)
{
    TempFolder root;
    fs::create_directories(root / "program");
    // Only the program is copied. It then looks for the tool below this folder, which is the path
    // the notice must name.
    fs::copy_file(kProgram / "qrvl-cli", root / "program" / "qrvl-cli");
    const fs::path game = root / "game";
    const fs::path meshes = copySamples(game);
    const auto before = contentsBelow(meshes);
    const fs::path data = root / "data";

    // Both runs share the data folder, so a digest wrongly stored by the first would make the
    // second skip that mesh.
    for (int i = 0; i < 2; ++i) {
        const Output r = runProgram(root / "program" / "qrvl-cli",
            { "--kind", "nif", "--debug", "--data-folder", data.string(), "--confirm-backup", game.string() },
            root.path());
        EXPECT_EQ(r.code, 3) << "meshes were left undone";
        const std::string notice = "qrvl-cli: The mesh tool could not be started, so no mesh was optimized: "
            + (root / "program" / "tools" / "nifskope" / "NifSkope").string() + "\n";
        const std::size_t at = r.err.find(notice);
        EXPECT_NE(at, std::string::npos) << r.err;
        // The search goes on just behind the first match. If there was none, npos + 1 wraps to 0
        // and this search finds nothing either, so only the check above fails.
        EXPECT_EQ(r.err.find(notice, at + 1), std::string::npos) << "told more than once";
        EXPECT_NE(r.err.find("Mesh tool not started: "), std::string::npos);
        EXPECT_EQ(r.out.find("All meshes are already optimal"), std::string::npos) << "not true without the tool";
        EXPECT_EQ(readText(data / "hashes.ini").find("meshes\\"), std::string::npos);
    }
    EXPECT_TRUE(contentsBelow(meshes) == before);
}

// Each way a mesh can fail through qrvl-cli with the real tool (behind a wrapper that
// hangs on one mesh), run as a user without the superuser's rights so that a folder
// without write access means what it says: named with its reason, no digest, untouched,
// exit 3, and tried again by the next run; the mesh the tool improves is recorded.
TEST(MeshCli, EveryFailureIsNamedUnrecordedAndTriedAgain)
{
    TempFolder root;
    const fs::path program = root / "program";
    const fs::path tools = program / "tools" / "nifskope";
    fs::create_directories(tools);
    fs::copy_file(kProgram / "qrvl-cli", program / "qrvl-cli");
    // The real tool, but slow.nif hangs: in a batch too, in the middle of it.
    const std::string real = (kProgram / "tools" / "nifskope" / "NifSkope").string();
    // With --batch the wrapper reads one path a line, notes it in calls, runs the real tool on it
    // and answers with that tool's exit code, a tab and a word. The tool's own output is discarded
    // so that it cannot mix with the answers. Without --batch it hands over to the real tool with
    // all arguments. The exec before sleep replaces the shell, so stopping the wrapper's process
    // also ends the sleep.
    writeText(tools / "NifSkope",
        "#!/bin/sh\nd=$(dirname \"$0\")\n"
        "if [ \"$2\" = --batch ]; then\n"
        "  while IFS= read -r p; do\n"
        "    echo \"$p\" >> \"$d/calls\"\n"
        "    [ \"$(basename \"$p\")\" = slow.nif ] && exec sleep 60\n"
        "    env -u QRVL_PARENT_PID \"" + real + "\" qrvl_thread \"$p\" > /dev/null 2>&1\n"
        "    printf '%s\\tdone\\n' $?\n"
        "  done\n"
        "  exit 0\n"
        "fi\n"
        "echo \"$2\" >> \"$d/calls\"\n"
        "[ \"$(basename \"$2\")\" = slow.nif ] && exec sleep 60\n"
        "exec \"" + real + "\" \"$@\"\n");
    fs::permissions(tools / "NifSkope", fs::perms(0755));

    const fs::path meshes = root / "game" / "Data" / "meshes";
    struct Case {
        const char* file;
        const char* sample;
        const char* reason; // nullptr: optimized
    };
    // The three failing Cube cases use a mesh the tool does make smaller, as the first test shows.
    // Unchanged content there therefore comes from the failure, not from a mesh with nothing to
    // gain.
    const Case cases[] = {
        { "good.nif", "le_pyffi_skyrim_cookiechip.nif", nullptr },
        { "damaged.nif", "se_nifly_Corrupted.nif", "damaged mesh" },
        { "locked/x.nif", "le_pynifly_Cube.nif",
            "the mesh tool cannot write it (read-only, no write access to its folder, or no room)" },
        { "slow.nif", "le_pynifly_Cube.nif", "the mesh tool did not finish within 3 s and was stopped" },
        { "read-only.nif", "le_pynifly_Cube.nif", "read-only" },
    };
    for (const Case& c : cases) {
        fs::create_directories((meshes / c.file).parent_path());
        fs::copy_file(kMeshes / c.sample, meshes / c.file);
        fs::permissions(meshes / c.file, fs::perms(0644));
    }
    // This follows the loop because the loop gives every mesh mode 0644.
    fs::permissions(meshes / "read-only.nif", fs::perms(0444));
    const fs::path data = root / "data";
    // The limit of 3 is the "3 s" in the reason expected for slow.nif. BackupWarn is set here
    // because these runs pass no --confirm-backup.
    writeText(data / "settings.ini", "[Main]\nBackupWarn=1\nMeshToolTimeLimit=3\n");

    const bool root_ = ::geteuid() == 0;
    // The runs below then work as user 65534, who must be able to change the meshes, the data
    // folder and the wrapper's calls file. The loop visits what lies below the root folder, not
    // that folder itself.
    if (root_)
        for (const auto& entry : fs::recursive_directory_iterator(root.path()))
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    // x.nif stays writable and only its folder is locked, so the refusal comes from the folder.
    // The superuser would not be held back by these bits.
    fs::permissions(meshes / "locked", fs::perms(0555));
    // The root folder keeps its owner, so the other user needs these bits to pass through it.
    fs::permissions(root.path(), fs::perms(0755));
    const auto before = contentsBelow(meshes);

    auto run = [&] {
        std::vector<std::string> args { "--kind", "nif", "--threads", "2", "--data-folder", data.string(),
            (root / "game").string() };
        if (!root_)
            return runProgram(program / "qrvl-cli", args, root.path());
        // The options and the program's path go before its own arguments, since setpriv runs the
        // command that follows its options.
        args.insert(args.begin(), { "--reuid=65534", "--regid=65534", "--clear-groups", (program / "qrvl-cli").string() });
        return runProgram("/usr/bin/setpriv", args, root.path());
    };
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const Output r = run();
        EXPECT_EQ(r.code, 3) << r.err;
        const std::string hashes = readText(data / "hashes.ini");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file);
            // Keys in hashes.ini use backslashes: locked/x.nif becomes meshes\locked\x.nif.
            std::string key = std::string("meshes\\") + c.file;
            std::replace(key.begin(), key.end(), '/', '\\');
            if (!c.reason) {
                EXPECT_NE(hashes.find(key + "="), std::string::npos);
                // The size from before the first pass is the measure in both passes, so the mesh
                // must still be smaller after the second.
                EXPECT_LT(fs::file_size(meshes / c.file), before.at(c.file).size());
                continue;
            }
            EXPECT_NE(r.err.find("could not optimize " + (meshes / c.file).string() + ": " + c.reason + "\n"),
                std::string::npos)
                << r.err;
            EXPECT_EQ(hashes.find(key + "="), std::string::npos);
            EXPECT_EQ(readText(meshes / c.file), before.at(c.file));
        }
        EXPECT_EQ(r.out.find("All meshes are already optimal"), std::string::npos);
    }
    // The read-only mesh never reached the tool; the improved one only on the first run.
    const std::string calls = readText(tools / "calls");
    EXPECT_EQ(calls.find("read-only.nif"), std::string::npos);
    // Equal first and last positions mean the name was noted no more than once over both passes.
    // For slow.nif they must differ, which takes at least two starts.
    EXPECT_EQ(calls.find("good.nif"), calls.rfind("good.nif"));
    EXPECT_NE(calls.find("slow.nif"), calls.rfind("slow.nif"));
    // Without write access to the folder an ordinary user could not delete x.nif when the
    // temporary files are cleared away.
    fs::permissions(meshes / "locked", fs::perms(0755));
}

} // namespace
