/*
 * Checks that replacing a file is all or nothing: the target ends up with the new bytes, or it
 * stays as it was and an error is returned. Each test works in a fresh temporary folder, where
 * counting the entries shows whether a temporary file was left beside the target. The last test
 * uses TempFileBeside directly, to see when the replaced file's storage is let go.
 */
#include "common/AtomicFile.h"
#include "support/OpenFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the X's in place, so it needs the string's own writable buffer. The caller
// removes the folder.
fs::path makeTempFolder()
{
    std::string pattern = (fs::temp_directory_path() / "qrvl-atomic-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
}

} // namespace

TEST(AtomicFile, ReplacesContentAndKeepsPermissions)
{
    auto dir = makeTempFolder();
    auto file = dir / "a.dds";
    ASSERT_TRUE(qrvl::writeFileAtomically(file, std::string_view("old")).ok);
    // Set between the two writes, so the second has to carry the mode 0640 over from the file it
    // replaces.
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
    // The stream is a temporary, closed and flushed at the end of this statement, before the write
    // is tried.
    std::ofstream(target / "inside") << "keep me";
    auto result = qrvl::writeFileAtomically(target, std::string_view("lost"));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(target.string()), std::string::npos);
    EXPECT_TRUE(fs::exists(target / "inside"));
    // The one entry is the target folder itself, so the failed write has removed its temporary.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(AtomicFile, MissingFolderIsAnError)
{
    auto result = qrvl::writeFileAtomically("/nonexistent-qrvl/x.bin", std::string_view("x"));
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
}

using qrvl::test::removedFilesHeldOpenUnder;

TEST(AtomicFile, AHeldTargetOutlivesItsRenameUntilTheWriterGoes)
{
    // Whoever lets the writer go frees the replaced file, not the thread that renames; a
    // target that is rewritten in place, or is not there, holds nothing.
    struct Case {
        // The name shown on failure, how the target is set up, and how many removed files should
        // still be open right after the commit.
        const char* what;
        bool exists;
        bool otherLink;
        int heldAfterCommit;
    };
    for (const Case& c : { Case { "a plain target", true, false, 1 }, Case { "a target with another link", true, true, 0 },
             Case { "no target yet", false, false, 0 } }) {
        SCOPED_TRACE(c.what);
        const fs::path dir = makeTempFolder();
        const fs::path target = dir / "a.dds";
        if (c.exists)
            std::ofstream(target) << "old";
        if (c.otherLink)
            fs::create_hard_link(target, dir / "link.dds");
        {
            qrvl::TempFileBeside file(target);
            ASSERT_TRUE(file.write(std::span<const char>("new", 3)));
            // Must come before the commit: after the rename, the path leads to the new file and
            // the old one can't be reached by name.
            file.holdTarget();
            ASSERT_TRUE(file.commit());
            EXPECT_EQ(removedFilesHeldOpenUnder(dir), c.heldAfterCommit);
        }
        // The writer has been destroyed at the end of the block, and with it the last hold on the
        // old file.
        EXPECT_EQ(removedFilesHeldOpenUnder(dir), 0);
        std::string back;
        ASSERT_TRUE(qrvl::readWholeFile(target, back));
        EXPECT_EQ(back, "new");
        if (c.otherLink) {
            ASSERT_TRUE(qrvl::readWholeFile(dir / "link.dds", back));
            EXPECT_EQ(back, "new") << "every link sees the new bytes";
        }
        fs::remove_all(dir);
    }
}
