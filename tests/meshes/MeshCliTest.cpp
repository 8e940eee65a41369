// NIF runs of the real qrvl-cli with the real mesh tool over copies of the sample meshes.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using qrvl::test::Output;
using qrvl::test::readText;
using qrvl::test::runProgram;
using qrvl::test::TempFolder;

const fs::path kProgram = QRVL_PROGRAM_DIR;
const fs::path kMeshes = fs::path(QRVL_TESTDATA_DIR) / "nif";

// Every sample mesh below game/Data/meshes/, writable, a few in folders of their own.
fs::path copySamples(const fs::path& game)
{
    const fs::path meshes = game / "Data" / "meshes";
    for (const auto& entry : fs::directory_iterator(kMeshes)) {
        const std::string name = entry.path().filename().string();
        const fs::path target = meshes / (name.starts_with("le_") ? "le" : name.starts_with("se_") ? "se" : "") / name;
        fs::create_directories(target.parent_path());
        fs::copy_file(entry.path(), target);
        fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
    }
    return meshes;
}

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
        const fs::path game = root / ("game" + std::to_string(threads));
        const fs::path meshes = copySamples(game);
        const fs::path data = root / ("data" + std::to_string(threads));
        const Output r = runProgram(kProgram / "qrvl-cli",
            { "--kind", "nif", "--threads", std::to_string(threads), "--data-folder", data.string(), "--confirm-backup",
                game.string() },
            root.path());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The four meshes the tool makes smaller are the four rows.
        for (const char* row : { "le/le_pyffi_skyrim_cookiechip.nif\t", "le/le_pynifly_Cube.nif\t",
                 "le/le_nifly_Animated_LE.nif\t", "se/se_nifly_OrderedNode_SE.nif\t" })
            EXPECT_NE(r.out.find(row), std::string::npos) << row << r.out;
        EXPECT_NE(r.out.find("Meshes optimized: 4"), std::string::npos) << r.out;
        results[threads - 1] = contentsBelow(meshes);

        // A second run starts no tool and finds nothing.
        const Output again = runProgram(kProgram / "qrvl-cli",
            { "--kind", "nif", "--threads", std::to_string(threads), "--data-folder", data.string(), game.string() },
            root.path());
        EXPECT_NE(again.out.find("All meshes are already optimal"), std::string::npos) << again.out;
        EXPECT_EQ(contentsBelow(meshes), results[threads - 1]);
    }
    ASSERT_EQ(results[0].size(), 18u);
    EXPECT_TRUE(results[0] == results[1]);
    EXPECT_NE(results[0]["le/le_pynifly_Cube.nif"], readText(kMeshes / "le_pynifly_Cube.nif"));
    EXPECT_EQ(results[0]["se/se_nifly_Corrupted.nif"], readText(kMeshes / "se_nifly_Corrupted.nif"));
}

// A program folder without the tool: every mesh is left and unrecorded, and the user is
// told once, on standard error (and in the trace with --debug).
TEST(MeshCli, MissingToolIsToldOnceAndNothingIsRecorded)
{
    TempFolder root;
    fs::create_directories(root / "program");
    fs::copy_file(kProgram / "qrvl-cli", root / "program" / "qrvl-cli");
    const fs::path game = root / "game";
    const fs::path meshes = copySamples(game);
    const auto before = contentsBelow(meshes);
    const fs::path data = root / "data";

    for (int i = 0; i < 2; ++i) {
        const Output r = runProgram(root / "program" / "qrvl-cli",
            { "--kind", "nif", "--debug", "--data-folder", data.string(), "--confirm-backup", game.string() },
            root.path());
        EXPECT_EQ(r.code, 3) << "meshes were left undone";
        const std::string notice = "qrvl-cli: The mesh tool could not be started, so no mesh was optimized: "
            + (root / "program" / "tools" / "nifskope" / "NifSkope").string() + "\n";
        const std::size_t at = r.err.find(notice);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(notice, at + 1), std::string::npos) << "told more than once";
        EXPECT_NE(r.err.find("Mesh tool not started: "), std::string::npos);
        EXPECT_EQ(r.out.find("All meshes are already optimal"), std::string::npos) << "not true without the tool";
        EXPECT_EQ(readText(data / "hashes.ini").find("meshes\\"), std::string::npos);
    }
    EXPECT_TRUE(contentsBelow(meshes) == before);
}

} // namespace
