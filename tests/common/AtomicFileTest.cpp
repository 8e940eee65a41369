/*
 * Checks how qrvl::writeFileAtomically replaces a file: new bytes under the old permissions, a
 * final rename that cannot succeed, and a folder that does not exist. The first two tests each
 * work in a fresh folder, so counting its entries also shows a temporary left behind. Failures are
 * expected in the returned ok and error, not as exceptions.
 */
#include "common/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path makeTempFolder()
{
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "qrvl-atomic-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
}

} // namespace

TEST(AtomicFile, ReplacesContentAndKeepsPermissions)
{
    auto dir = makeTempFolder();
    auto file = dir / "a.dds";
    ASSERT_TRUE(qrvl::writeFileAtomically(file, std::string_view("old")).ok);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(qrvl::writeFileAtomically(file, std::string_view("new content")).ok);
    std::string back;
    ASSERT_TRUE(qrvl::readWholeFile(file, back));
    EXPECT_EQ(back, "new content");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(AtomicFile, FailedRenameLeavesTargetAndNoTemporary)
{
    // Tests may run as root, which ignores permission bits; a non-empty folder in the
    // target's place makes the final rename fail for every user.
    auto dir = makeTempFolder();
    auto target = dir / "a.nif";
    fs::create_directory(target);
    // The unnamed stream closes at the end of this statement, so the folder is non-empty on disk
    // before the write starts.
    std::ofstream(target / "inside") << "keep me";
    auto result = qrvl::writeFileAtomically(target, std::string_view("lost"));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(target.string()), std::string::npos);
    EXPECT_TRUE(fs::exists(target / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(AtomicFile, MissingFolderIsAnError)
{
    auto result = qrvl::writeFileAtomically("/nonexistent-qrvl/x.bin", std::string_view("x"));
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
}
