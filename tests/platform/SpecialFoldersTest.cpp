/*
 * Checks how the per-user folders are looked up: an XDG variable comes first, then for documents
 * the user-dirs.dirs file, then a default below HOME. The lookups that may find nothing return an
 * empty value, while the Get functions turn that into a FolderLookupError. Everything is driven
 * through environment variables and a temporary home, so the real home of the user plays no part.
 */
#include "app/Folders.h"
#include "platform/SpecialFolders.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace qrvl::platform {
namespace {

using test::ScopedEnv;

TEST(SpecialFolders, XdgVariablesThenHomeDefaults)
{
    test::TempFolder dir;
    const std::string home = dir.slashed() + "home";
    ScopedEnv h("HOME", home.c_str());
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv docs("XDG_DOCUMENTS_DIR", nullptr);
    EXPECT_EQ(dataHomeFolder(), home + "/.local/share/");
    EXPECT_EQ(configHomeFolder(), home + "/.config/");
    EXPECT_EQ(documentsFolder(), home + "/Documents/");
    EXPECT_EQ(GetLocalAppDataFolder(), home + "/.local/share/");
    {
        ScopedEnv relative("XDG_DATA_HOME", "relative/path"); // not absolute: ignored
        EXPECT_EQ(dataHomeFolder(), home + "/.local/share/");
    }
    {
        ScopedEnv d("XDG_DATA_HOME", "/xdg/data");
        EXPECT_EQ(dataHomeFolder(), "/xdg/data/");
    }
    // user-dirs.dirs names the documents folder, with $HOME expanded.
    test::writeText(home + "/.config/user-dirs.dirs",
                    "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(documentsFolder(), home + "/Dokumente/");
    // A disabled documents folder points at HOME itself: the default is taken instead.
    test::writeText(home + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    EXPECT_EQ(documentsFolder(), home + "/Documents/");
    {
        // The file still holds the disabled entry here, so this also shows that the variable wins
        // over the file.
        ScopedEnv d("XDG_DOCUMENTS_DIR", "/somewhere/docs");
        EXPECT_EQ(documentsFolder(), "/somewhere/docs/");
    }
}

TEST(SpecialFolders, NoHomeMeansTheFoldersCannotBeNamed)
{
    ScopedEnv h("HOME", nullptr);
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv docs("XDG_DOCUMENTS_DIR", nullptr);
    EXPECT_FALSE(dataHomeFolder());
    EXPECT_FALSE(documentsFolder());
    // Caught by hand because the message text is checked as well as the type; FAIL covers the case
    // of no exception.
    try {
        GetLocalAppDataFolder();
        FAIL() << "no error";
    } catch (const FolderLookupError& e) {
        EXPECT_STREQ(e.what(), "Could not find User's AppData folder location.");
    }
    try {
        GetDocumentsFolder();
        FAIL() << "no error";
    } catch (const FolderLookupError& e) {
        EXPECT_STREQ(e.what(), "Could not find MyDocuments folder location.");
    }
}

TEST(SpecialFolders, ExecutableFolder)
{
    auto folder = executableFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->back(), '/');
    // Ties the test to its binary: the executable must be named platform_tests. The name is
    // appended directly, which relies on the trailing slash checked above.
    EXPECT_TRUE(std::filesystem::exists(*folder + "platform_tests"));
}

} // namespace
} // namespace qrvl::platform
