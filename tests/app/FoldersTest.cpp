/*
 * Checks mask matching, the recursive file search, tree deletion and the case-blind folder lookup
 * against real files in a temporary folder. Each test builds its own tree, so none depends on
 * another. Much of it concerns symbolic links: the search walks through them without entering a
 * real folder twice, while deletion removes the link and leaves its target alone.
 */
#include "app/Folders.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace qrvl {
namespace {

using test::TempFolder;
using test::writeText;

TEST(Folders, MatchesMaskWithoutRegardToCase)
{
    // "*.*" matches "file" although it has no dot, and "*" matches an empty name. The last row
    // pairs many stars with a long run of "a" and no "c", which a matcher that retries every split
    // would need a huge number of steps to reject.
    const struct {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"a.dds", "*.dds", true},      {"A.DDS", "*.dds", true},     {"a.dds.bak", "*.dds", false},
        {"a.ddsx", "*.dds", false},    {"dds", "*.dds", false},      {".dds", "*.dds", true},
        {"file", "*.*", true},         {"x.y", "*.*", true},         {"ab.nif", "?b.NIF", true},
        {"b.nif", "?b.nif", false},    {"de.lng", "*.lng", true},    {"aXbXc", "a*b*c", true},
        {"aXbXd", "a*b*c", false},     {"Meshes", "meshes", true},   {"", "*", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " ~ " + c.mask);
        EXPECT_EQ(matchesMask(c.name, c.mask), c.match);
    }
}

TEST(Folders, FindFilesListsOwnFilesFirstThenSubfoldersDepthFirst)
{
    TempFolder dir;
    const auto root = dir / "Data" / "textures";
    writeText(root / "top1.dds", "");
    writeText(root / "TOP2.DDS", "");
    writeText(root / "notes.txt", "");
    writeText(root / "armor" / "a1.dds", "");
    writeText(root / "armor" / "iron" / "deep.Dds", "");
    writeText(root / "armor" / "a2.dds", "");
    writeText(root / "sky" / "s1.dds", "");
    writeText(root / ".hidden" / "h.dds", "");
    std::filesystem::create_directories(root / "folder.dds"); // a folder is never a file
    std::filesystem::create_directories(dir / "outside");
    writeText(dir / "outside" / "o.dds", "");
    std::filesystem::create_directory_symlink(dir / "outside", root / "linked");
    std::filesystem::create_symlink(root / "top1.dds", root / "alias.dds");

    // The entry already present shows that FindFiles appends to the list instead of clearing it.
    std::vector<std::string> list{"kept"};
    FindFiles(root.string(), "*.dds", true, list);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "kept");
    list.erase(list.begin());

    const std::string base = root.string() + "/";
    auto pos = [&](const std::string& rel) {
        auto it = std::find(list.begin(), list.end(), base + rel);
        // -1 marks a path that was not found, which the EXPECT_GE checks below turn into a failure
        // naming the file.
        return it == list.end() ? -1 : static_cast<int>(it - list.begin());
    };
    // Three files in the root (one a link), three under armor, one in sky and one behind the
    // folder link. The text file, the file in the hidden folder and the folder named like a
    // texture do not count.
    EXPECT_EQ(list.size(), 8u);
    // A folder link is walked like a folder (mod managers deploy whole mods that way).
    for (const char* f : {"top1.dds", "TOP2.DDS", "alias.dds", "armor/a1.dds", "armor/a2.dds", "armor/iron/deep.Dds",
                          "sky/s1.dds", "linked/o.dds"})
        EXPECT_GE(pos(f), 0) << f;
    // Own files before any subfolder's.
    for (const char* own : {"top1.dds", "TOP2.DDS", "alias.dds"})
        for (const char* sub : {"armor/a1.dds", "armor/iron/deep.Dds", "sky/s1.dds"})
            EXPECT_LT(pos(own), pos(sub));
    // The same rule holds one level down: armor's own files precede those in its subfolder iron.
    EXPECT_LT(pos("armor/a1.dds"), pos("armor/iron/deep.Dds"));
    EXPECT_LT(pos("armor/a2.dds"), pos("armor/iron/deep.Dds"));
    // Depth first: armor's whole subtree is together, before or after sky.
    const bool armorFirst = pos("armor/a1.dds") < pos("sky/s1.dds");
    EXPECT_EQ(armorFirst, pos("armor/iron/deep.Dds") < pos("sky/s1.dds"));

    std::vector<std::string> flat;
    FindFiles(base, "*.DDS", false, flat);
    // Without recursion the root's own three remain: top1.dds, TOP2.DDS and alias.dds. The start
    // folder is given with its trailing "/" here and without it above.
    EXPECT_EQ(flat.size(), 3u);

    std::vector<std::string> none;
    FindFiles((dir / "missing").string(), "*.dds", true, none);
    EXPECT_TRUE(none.empty());
}

TEST(Folders, FindFilesWalksEachRealFolderOnceAndSettlesDeadTemporaries)
{
    TempFolder dir;
    const auto root = dir / "textures";
    writeText(root / "mod" / "a.dds", "");
    // The number in the name is a process id. This one lies above the largest id Linux hands out,
    // so its writer cannot be running.
    writeText(root / "mod" / ".a.dds.qrvl-tmp-999999999-abcdef", "left by a kill");
    // This process is alive, so its temporary file has to survive the search, though it must not
    // be listed.
    writeText(root / "mod" / (".a.dds.qrvl-tmp-" + std::to_string(::getpid()) + "-abcdef"), "being written");
    std::filesystem::create_directory_symlink(root, root / "mod" / "loop");  // back to an ancestor
    std::filesystem::create_directory_symlink(root / "mod", root / "again"); // a second way in
    std::filesystem::create_directory_symlink(dir / "nowhere", root / "dangling");

    std::vector<std::string> list;
    FindFiles(root.string(), "*", true, list);
    ASSERT_EQ(list.size(), 1u);
    // "mod" and "again" are the same real folder, and whichever the directory listing yields first
    // is the one walked. Either path is therefore right, but not both.
    EXPECT_TRUE(list[0] == root.string() + "/mod/a.dds" || list[0] == root.string() + "/again/a.dds") << list[0];
    // The search itself removes the dead writer's file; no separate clean-up call is made.
    EXPECT_FALSE(std::filesystem::exists(root / "mod" / ".a.dds.qrvl-tmp-999999999-abcdef"));
    EXPECT_TRUE(std::filesystem::exists(root / "mod" / (".a.dds.qrvl-tmp-" + std::to_string(::getpid()) + "-abcdef")));
}

TEST(Folders, DeleteFolderTreeNeverFollowsLinksOutOfTheTree)
{
    TempFolder dir;
    writeText(dir / "keep" / "precious.txt", "x");
    writeText(dir / "legacy" / "settings.ini", "[Main]\n");
    writeText(dir / "legacy" / "sub" / "deep" / "file", "");
    std::filesystem::create_directory_symlink(dir / "keep", dir / "legacy" / "link");
    std::filesystem::create_directory_symlink(dir / "keep", dir / "legacy" / "sub" / "link2");
    std::filesystem::create_symlink(dir / "keep" / "precious.txt", dir / "legacy" / "file-link");
    // A hard link is a second name for the same file, so deleting it must leave the contents
    // reachable under "keep".
    std::filesystem::create_hard_link(dir / "keep" / "precious.txt", dir / "legacy" / "hard-link");

    DeleteFolderTree((dir / "legacy").string() + "/");
    EXPECT_FALSE(std::filesystem::exists(dir / "legacy"));
    EXPECT_EQ(test::readText(dir / "keep" / "precious.txt"), "x");

    // A link given as the path itself is removed as a link.
    std::filesystem::create_directory_symlink(dir / "keep", dir / "alias");
    DeleteFolderTree((dir / "alias").string());
    // exists() on the plain path would follow the link; symlink_status looks at the link itself,
    // so this proves that the link is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "alias")));
    EXPECT_TRUE(std::filesystem::exists(dir / "keep" / "precious.txt"));

    writeText(dir / "single.txt", "");
    DeleteFolderTree((dir / "single.txt").string());
    EXPECT_FALSE(std::filesystem::exists(dir / "single.txt"));
    DeleteFolderTree((dir / "nothing").string()); // silently nothing
    DeleteFolderTree("");
}

TEST(Folders, NamedFoldersMatchInAnyCase)
{
    TempFolder dir;
    std::filesystem::create_directories(dir / "game" / "DATA" / "Textures");
    // Two folders that differ only in case can stand side by side here, and both have to be found.
    // "data2" merely begins like the wanted name and must not match.
    std::filesystem::create_directories(dir / "game" / "DATA" / "textures");
    std::filesystem::create_directories(dir / "game" / "data2" / "textures");
    const auto found = foldersAnyCase(dir.slashed() + "game", {"Data", "textures"});
    ASSERT_EQ(found.size(), 2u);
    for (const auto& f : found) {
        EXPECT_EQ(f.back(), '/');
        // The result carries the spelling on disk, "DATA", not the "Data" that was asked for.
        EXPECT_TRUE(f.starts_with(dir.slashed() + "game/DATA/")) << f;
    }
    // "Data" exists but has no "meshes" inside, and a partial match yields nothing.
    EXPECT_TRUE(foldersAnyCase(dir.slashed() + "game", {"Data", "meshes"}).empty());
    EXPECT_EQ(withTrailingSlash("/a"), "/a/");
    EXPECT_EQ(withTrailingSlash("/a/"), "/a/");
    EXPECT_EQ(withTrailingSlash(""), "");
}

} // namespace
} // namespace qrvl
