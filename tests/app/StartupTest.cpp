/*
 * Runs the start-up steps on real folders under a temporary directory, then checks the files left
 * behind, the values the context reports and how often the registry was asked. A test that needs
 * an earlier state writes it into the data folder or the legacy folder before calling startUp,
 * because the take-over and the clean-up happen during that call. The data folder outlives an
 * AppContext, so a second context on the same folders plays the next start of the program. The
 * debug switch test at the end stands apart and touches no folder.
 */
#include "app/DebugTrace.h"
#include "app/Startup.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrvl {
namespace {

using test::readText;
using test::writeText;

// Gives the same answer to every look-up, whatever key is asked for; the default empty answer
// means nothing was found. The counter is mutable because the overridden method is const, and it
// lets a test prove that the registry was left alone.
struct NoRegistry : GameRegistry {
    mutable int asked = 0;
    std::string answer;
    std::string readMachineString(std::string_view, std::string_view) const override
    {
        ++asked;
        return answer;
    }
};

// The three base folders are siblings under one temporary directory, so the legacy folder and the
// data folder start out distinct and absent. The member dir must stay declared before folders,
// whose initializer reads it.
class StartupTest : public ::testing::Test {
protected:
    test::TempFolder dir;
    StartupFolders folders{dir.slashed() + "program/", dir.slashed() + "share/", dir.slashed() + "Documents/"};
    std::string data() const { return dir.slashed() + "share/Quarvellhome/"; }
    std::string legacy() const { return dir.slashed() + "Documents/Quarvellhome/"; }

    // The creation handler's core steps in order, as the main window runs them.
    std::string startUp(AppContext& ctx, const GameRegistry& registry, unsigned systemLanguage = 0x09)
    {
        ctx.openFolders(folders);
        LanguageList list = ctx.selectStartupLanguage(systemLanguage);
        // Selecting only yields a list and an index; it is changeLanguage that applies the entry
        // and writes the Language key, which is why a first start already stores "en".
        ctx.changeLanguage(list.entries[static_cast<std::size_t>(list.selected)]);
        ctx.restoreChoices(12);
        ctx.readStartState();
        return ctx.resolveGameFolder(registry);
    }

    // Translate() takes no context, so the language lines are shared by the whole process. Without
    // this reset, a language chosen in one test would still be in force in the next.
    void TearDown() override { setLanguageLines(nullptr); }
};

TEST_F(StartupTest, FirstStartCreatesFoldersAndStoresExactlyLanguageAndPath)
{
    AppContext ctx;
    NoRegistry registry;
    EXPECT_EQ(startUp(ctx, registry), "");
    EXPECT_EQ(ctx.dataFolder, data());
    EXPECT_EQ(ctx.programFolder, dir.slashed() + "program/");
    EXPECT_TRUE(std::filesystem::is_directory(data() + "BSA"));
    // With every answer empty the search runs through all its keys; a first answer that is not
    // empty ends it after one look-up, as RegistryAnswersOnlyWhenNoPathIsStored shows.
    EXPECT_EQ(registry.asked, 4); // the original edition's two keys, then the Special Edition's
    EXPECT_EQ(readText(data() + "settings.ini"), "[Main]\nLanguage=en\nPathToSkyrim=\n");
    EXPECT_FALSE(std::filesystem::exists(data() + "hashes.ini"));
    const StoredChoices c = ctx.restoreChoices(12);
    EXPECT_EQ(c.ddsThreads, 2);
    EXPECT_EQ(c.nifThreads, 1);
    EXPECT_EQ(c.bsaOption, 1);
    EXPECT_FALSE(c.standalone);

    ASSERT_TRUE(ctx.needsBackupConfirmation());
    std::vector<BackupQuestion> asked;
    int noes = 2;
    ctx.confirmBackup([&](const BackupQuestion& q) {
        asked.push_back(q);
        // The counter is tested before it drops: 2 and 1 answer no, 0 answers yes. A refusal leads
        // to another question, so exactly three are asked, and BackupWarn=1 is in the file once
        // the yes has been given.
        return noes-- <= 0;
    });
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_TRUE(asked[0].first);
    EXPECT_EQ(asked[0].caption, "W A R N I N G ! ! !");
    EXPECT_NE(asked[0].text.find("\r\n\r\nNo backups"), std::string::npos);
    EXPECT_FALSE(asked[1].first);
    EXPECT_EQ(asked[2].caption, "That's not gonna work :)");
    EXPECT_EQ(readText(data() + "settings.ini"), "[Main]\nLanguage=en\nPathToSkyrim=\nBackupWarn=1\n");
    EXPECT_FALSE(ctx.needsBackupConfirmation());

    // The next start asks nothing.
    AppContext again;
    startUp(again, registry);
    EXPECT_FALSE(again.needsBackupConfirmation());
}

// Both folders hold conflicting values, so the result shows which side wins. PathToSkyrim,
// BackupWarn and exclusions.txt come from the legacy folder, while its hashes.ini and
// exclusions2.txt disappear with it and are not copied.
TEST_F(StartupTest, LegacyFolderIsTakenOverAndDeleted)
{
    writeText(legacy() + "settings.ini", "[Main]\nPathToSkyrim=/games/Skyrim\nBackupWarn=1\nMSN=1\nLanguage=de.lng\n");
    writeText(legacy() + "hashes.ini", "[MD5]\ntextures\\a.dds=0123456789ABCDEF0123456789ABCDEF\n");
    // The mixed line ends are deliberate: the data folder already has its own exclusions.txt, and
    // the check below expects these exact bytes in its place, CRLF included.
    writeText(legacy() + "exclusions.txt", "*\\old\\*\r\n*_n.dds\r\n");
    writeText(legacy() + "exclusions2.txt", "*.nif\n");
    writeText(data() + "exclusions.txt", "*\\new\\*\n");
    writeText(data() + "settings.ini", "[Main]\nPathToSkyrim=/elsewhere/\nBackupWarn=0\n");

    AppContext ctx;
    NoRegistry registry;
    registry.answer = "/from/registry";
    // The stored path has no trailing slash: it is shown and written back with one.
    EXPECT_EQ(startUp(ctx, registry), "/games/Skyrim/");
    EXPECT_EQ(registry.asked, 0); // a stored path wins over the registry
    EXPECT_FALSE(std::filesystem::exists(legacy()));
    EXPECT_FALSE(ctx.needsBackupConfirmation());
    EXPECT_EQ(readText(data() + "exclusions.txt"), "*\\old\\*\r\n*_n.dds\r\n");
    EXPECT_FALSE(std::filesystem::exists(data() + "hashes.ini"));
    EXPECT_FALSE(std::filesystem::exists(data() + "exclusions2.txt"));
    IniFile settings(data() + "settings.ini");
    EXPECT_EQ(settings.ReadString("Main", "PathToSkyrim", ""), "/games/Skyrim/");
    EXPECT_EQ(settings.ReadString("Main", "BackupWarn", ""), "1");
    EXPECT_EQ(settings.ReadString("Main", "MSN", "absent"), "absent"); // only two keys are taken over
}

// No earlier start has taken this legacy folder over, so its values replace even a filled settings
// file. That differs from the undeletable folder further down, which later starts leave alone
// because the first one has already dealt with it.
TEST_F(StartupTest, SurvivingLegacySettingsAreCopiedAgainOverCurrentValues)
{
    AppContext first;
    NoRegistry registry;
    writeText(data() + "settings.ini", "[Main]\nPathToSkyrim=/current/\nBackupWarn=1\n");
    // What a failed deletion left behind last time.
    writeText(legacy() + "settings.ini", "[Main]\nPathToSkyrim=/old/\nBackupWarn=0\n");
    EXPECT_EQ(startUp(first, registry), "/old/");
    EXPECT_TRUE(first.needsBackupConfirmation()); // "BackupWarn" was copied as "0"
    EXPECT_FALSE(std::filesystem::exists(legacy()));

    AppContext second;
    EXPECT_EQ(startUp(second, registry), "/old/"); // nothing left to migrate: a one-time step
}

// Makes a file that not even root can delete (the immutable attribute), or, for other
// users, a folder without write permission. False when neither works here.
bool makeUndeletable(const std::string& folder, const std::string& file, bool on)
{
    // Removing a file needs write permission on its folder, not on the file, so an ordinary user
    // only has to change the folder's mode. Root ignores that mode and needs the attribute
    // instead.
    if (::geteuid() != 0)
        return ::chmod(folder.c_str(), on ? 0555 : 0755) == 0;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The present flags are read first so that only the immutable bit changes and the file's other
    // attributes survive. If reading fails, ok stops the second call from writing flags built from
    // zero.
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

TEST_F(StartupTest, UndeletableLegacyFolderIsTakenOverOnceAndSaidOnce)
{
    writeText(legacy() + "settings.ini", "[Main]\nPathToSkyrim=/old/\nBackupWarn=1\n");
    writeText(legacy() + "exclusions.txt", "*\\old\\*\n");
    if (!makeUndeletable(legacy(), legacy() + "settings.ini", true))
        GTEST_SKIP() << "cannot make a folder undeletable here";
    // Lifts the protection on every way out of the test body. The body's locals are destroyed
    // before the fixture's members, so the files can be deleted again by the time the temporary
    // directory goes.
    struct Undo {
        std::string folder, file;
        ~Undo() { makeUndeletable(folder, file, false); }
    } undo{legacy(), legacy() + "settings.ini"};

    NoRegistry registry;
    AppContext first;
    EXPECT_EQ(startUp(first, registry), "/old/");
    EXPECT_TRUE(std::filesystem::exists(legacy()));
    // The take-over itself succeeds; only the deletion fails, and the notice must name the folder
    // that stayed.
    EXPECT_NE(first.startupNotice.find(legacy()), std::string::npos) << first.startupNotice;

    // The user changes the settings and masks; the next starts keep them and say nothing.
    first.SettingsFile->WriteString("Main", "PathToSkyrim", "/current/");
    writeText(data() + "exclusions.txt", "*\\new\\*\n");
    // Two further starts, not one, show that the memory of the take-over lasts and is not used up
    // by the first start that consults it.
    for (int start = 0; start < 2; ++start) {
        AppContext again;
        EXPECT_EQ(startUp(again, registry), "/current/");
        EXPECT_TRUE(again.startupNotice.empty());
        EXPECT_EQ(readText(data() + "exclusions.txt"), "*\\new\\*\n");
    }
}

TEST_F(StartupTest, DeadTemporaryFilesInTheDataFolderAreRemoved)
{
    // At the top and below it: the archive work folder and a kept run's files.
    const std::vector<std::string> dead = {
        data() + ".hashes.ini.qrvl-tmp-999999999-abcdef",
        data() + "BSA/.script.qrvl-tmp-999999999-abcdef",
        data() + "backups/20270101-000000/files/Data/.x.bsa.qrvl-tmp-999999999-abcdef",
    };
    for (const std::string& file : dead) {
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        writeText(file, "partial");
    }
    writeText(data() + "settings.ini", "[Main]\nPathToSkyrim=/games/\n");
    AppContext ctx;
    NoRegistry registry;
    startUp(ctx, registry);
    for (const std::string& file : dead)
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

// A killed archive run's work folder is emptied at the next start, unless a run (or a
// tool of one) holds the run lock: then it is that run's.
TEST_F(StartupTest, AKilledArchiveRunsWorkFolderIsEmptiedWhenNoRunHoldsTheLock)
{
    // Both rounds share one data folder. The first must leave the files in place, the second must
    // remove them.
    for (const bool runGoing : {true, false}) {
        SCOPED_TRACE(runGoing ? "a run is going" : "no run");
        const std::vector<std::string> left = {
            data() + "BSA/Data/textures/a.dds", data() + "BSA/script", data() + "BSA/Archive" };
        for (const std::string& file : left) {
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            writeText(file, "left");
        }
        // The lock file is created in both rounds, so its mere existence must not count as a
        // running run; only the lock held on it does.
        const int lock = ::open((data() + "run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        if (runGoing) {
            // A flock lock belongs to the open file description, so another open of the same file
            // conflicts with it even inside this process, and no second process is needed. It has
            // to be held until startUp returns; closing the descriptor releases it.
            ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        }
        AppContext ctx;
        NoRegistry registry;
        startUp(ctx, registry);
        ::close(lock);
        // One comparison serves both rounds: the files must exist exactly when the lock was held.
        // The BSA folder itself has to remain either way.
        for (const std::string& file : left)
            EXPECT_EQ(std::filesystem::exists(file), runGoing) << file;
        EXPECT_TRUE(std::filesystem::is_directory(data() + "BSA"));
    }
}

TEST_F(StartupTest, LegacyFolderThatIsTheDataFolderIsNeverDeleted)
{
    // Makes the legacy path and the data path the same folder. An ordinary take-over would delete
    // it, and the hashes.ini checked below would be lost with it.
    folders.documents = folders.localAppData;
    writeText(data() + "settings.ini", "[Main]\nPathToSkyrim=/games/\nBackupWarn=1\n");
    writeText(data() + "hashes.ini", "[MD5]\na=1\n");
    AppContext ctx;
    NoRegistry registry;
    EXPECT_EQ(startUp(ctx, registry), "/games/");
    EXPECT_EQ(readText(data() + "hashes.ini"), "[MD5]\na=1\n");
}

TEST_F(StartupTest, UnreadableLegacySettingsKeepCurrentValuesAndTheLegacyFolder)
{
    writeText(data() + "settings.ini", "[Main]\nPathToSkyrim=/games/\nBackupWarn=1\n");
    // A folder under that name cannot be read as a file even by root, which removed read
    // permission would not ensure. Since the take-over fails, the legacy folder must stay, as its
    // contents have not been saved elsewhere.
    std::filesystem::create_directories(legacy() + "settings.ini"); // a folder where the file should be
    AppContext ctx;
    NoRegistry registry;
    EXPECT_EQ(startUp(ctx, registry), "/games/");
    EXPECT_FALSE(ctx.needsBackupConfirmation());
    EXPECT_TRUE(std::filesystem::exists(legacy()));
}

TEST_F(StartupTest, RegistryAnswersOnlyWhenNoPathIsStored)
{
    AppContext ctx;
    NoRegistry registry;
    registry.answer = "/steam/common/Skyrim";
    EXPECT_EQ(startUp(ctx, registry), "/steam/common/Skyrim/");
    EXPECT_EQ(registry.asked, 1);
    EXPECT_EQ(IniFile(data() + "settings.ini").ReadString("Main", "PathToSkyrim", ""), "/steam/common/Skyrim/");
}

TEST_F(StartupTest, StoredEditionDefaultsToTheGameFoundAndIsWrittenOnlyByAChoice)
{
    // A stored "0" or "1" wins over the program found in the game folder; anything else falls back
    // to that program, and to the original edition when there is none. So "2" beside SkyrimSE.exe
    // gives the Special Edition, while "0" beside it gives the original.
    struct Case {
        const char* stored;  // GameEdition in settings.ini; nullptr: absent
        const char* program; // in the game folder; nullptr: none
        bool fromRegistry;   // the folder came from the look-up, not the settings
        GameEdition expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, false, GameEdition::OriginalEdition},
        {nullptr, "SkyrimSE.exe", false, GameEdition::SpecialEdition},
        {nullptr, "SkyrimSE.exe", true, GameEdition::SpecialEdition},
        {nullptr, "TESV.exe", true, GameEdition::OriginalEdition},
        {"0", "SkyrimSE.exe", false, GameEdition::OriginalEdition},
        {"1", "TESV.exe", false, GameEdition::SpecialEdition},
        {"2", "SkyrimSE.exe", false, GameEdition::SpecialEdition}, // not a choice: the default
        {"", nullptr, false, GameEdition::OriginalEdition},
    };
    for (const Case& c : cases) {
        test::TempFolder game;
        if (c.program)
            writeText(game / c.program, "MZ");
        std::string settings = "[Main]\n";
        if (!c.fromRegistry)
            settings += "PathToSkyrim=" + game.slashed() + "\n";
        if (c.stored)
            settings += std::string("GameEdition=") + c.stored + "\n";
        // Clears what the previous case stored, such as a game path that would keep the registry
        // from being asked.
        std::filesystem::remove_all(data());
        writeText(data() + "settings.ini", settings);
        AppContext ctx;
        NoRegistry registry;
        registry.answer = c.fromRegistry ? game.path().string() : "";
        startUp(ctx, registry);
        EXPECT_EQ(ctx.storedEdition(), c.expected) << (c.stored ? c.stored : "-") << (c.program ? c.program : "-");
        const bool written = readText(data() + "settings.ini").find("GameEdition") != std::string::npos;
        // Working out a default must not store it: the key is in the file afterwards only if the
        // case put it there, even with an empty value.
        EXPECT_EQ(written, c.stored != nullptr);
    }
    // Continues on the last case's data folder, where GameEdition is present but empty, so storing
    // has to replace an existing value.
    AppContext ctx;
    NoRegistry registry;
    startUp(ctx, registry);
    ctx.storeEdition(GameEdition::SpecialEdition);
    EXPECT_EQ(IniFile(data() + "settings.ini").ReadString("Main", "GameEdition", ""), "1");
    ctx.storeEdition(GameEdition::OriginalEdition);
    EXPECT_EQ(ctx.storedEdition(), GameEdition::OriginalEdition);
}

TEST_F(StartupTest, StoredLanguageAndSystemLanguage)
{
    // The first line is the language's display name, and each bracketed source text is followed by
    // its translation. The list entry joins that name with the file name, giving "Русский
    // [ru.lng]".
    writeText(dir / "program" / "locale" / "ru.lng", "Русский\n[Stop]\nСтоп\n");
    writeText(dir / "program" / "locale" / "de.lng", "Deutsch\n[Stop]\nHalt\n");
    {
        // A Russian system proposes ru.lng, which is there.
        AppContext ctx;
        ctx.openFolders(folders);
        LanguageList list = ctx.selectStartupLanguage(0x19);
        // The two files plus the built-in English entry, which sits at index 0.
        ASSERT_EQ(list.entries.size(), 3u);
        EXPECT_EQ(list.entries[static_cast<std::size_t>(list.selected)], "Русский [ru.lng]");
        ctx.changeLanguage(list.entries[static_cast<std::size_t>(list.selected)]);
        EXPECT_EQ(Translate("Stop"), "Стоп");
        // The crash text file follows the language: same folder and base name, with the extension
        // .etf. No such file is created here, so only the path is being checked.
        EXPECT_EQ(namedCrashTextFile(), dir.path() / "program" / "locale" / "ru.etf");
        ctx.changeLanguage("Deutsch [de.lng]");
        EXPECT_EQ(Translate("Stop"), "Halt");
        ctx.changeLanguage(kEnglishEntry);
        EXPECT_EQ(Translate("Stop"), "Stop");
        EXPECT_EQ(namedCrashTextFile(), dir.path() / "program" / "locale" / "en.etf");
        EXPECT_EQ(ctx.SettingsFile->ReadString("Main", "Language", ""), "en");
        ctx.release();
    }
    {
        // A stored language whose file has gone falls back to English and stores "en".
        writeText(data() + "settings.ini", "[Main]\nLanguage=pl.lng\n");
        AppContext ctx;
        ctx.openFolders(folders);
        // The system language is again the one that would propose ru.lng, and that file still
        // exists. A stored choice that has gone must nevertheless lead to English, not to the
        // system's language.
        LanguageList list = ctx.selectStartupLanguage(0x19);
        EXPECT_EQ(list.selected, 0);
        ctx.changeLanguage(list.entries[0]);
        EXPECT_EQ(ctx.SettingsFile->ReadString("Main", "Language", ""), "en");
    }
}

TEST(DebugSwitch, OnlyAnExactFirstParameter)
{
    // Only argv[1] counts, and its case and spelling must match exactly: "debug" after "x" is
    // ignored, while further parameters after a leading "debug" do no harm.
    const struct {
        std::vector<const char*> argv;
        bool on;
    } cases[] = {
        {{"QRVL64", "debug"}, true},
        {{"QRVL64", "debug", "more"}, true},
        {{"QRVL64", "Debug"}, false},
        {{"QRVL64", "DEBUG"}, false},
        {{"QRVL64", "--debug"}, false},
        {{"QRVL64", "x", "debug"}, false},
        {{"QRVL64"}, false},
    };
    for (const auto& c : cases) {
        // The last case has only the program name, so argv[1] may be read only after checking the
        // size.
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
        EXPECT_EQ(isDebugParameter(static_cast<int>(c.argv.size()), c.argv.data()), c.on);
    }
}

} // namespace
} // namespace qrvl
