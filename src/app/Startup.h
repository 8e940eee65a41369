#pragma once

// Everything of start-up that is not a widget. The main window's creation handler calls
// these in order and applies the results to its controls:
//
//   AppContext ctx;
//   (InitDirect3D)
//   ctx.openFolders(StartupFolders::fromSystem());      // steps 3-13, may throw
//   auto langs = ctx.selectStartupLanguage(platform::systemPrimaryLanguageId()); // step 14
//   auto choice = ctx.changeLanguage(entryText);        // step 15 (langboxChange)
//   auto choices = ctx.restoreChoices(platform::processorCount()); // steps 17-20
//   ctx.readStartState();                               // step 23
//   box text = ctx.resolveGameFolder(SteamGameRegistry()); // steps 24-26
//
// and the show handler:
//   if (ctx.needsBackupConfirmation()) ctx.confirmBackup(ask);
//   if (isDebugParameter(argc, argv)) switchDebugModeOn();  (DebugTrace.h)
//
// All of it runs on the user-interface thread.

#include "app/GameRegistry.h"
#include "app/IniFile.h"
#include "app/Settings.h"
#include "app/ThreadsafeInifile.h"
#include "app/FingerprintStore.h"
#include "translation/Translation.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qrvl {

inline constexpr const char* kDataFolderName = "Quarvellhome/";
inline constexpr const char* kArchiveWorkFolderName = "BSA/";
inline constexpr const char* kSettingsFileName = "settings.ini";
inline constexpr const char* kHashesFileName = "hashes.ini";
inline constexpr const char* kBaseListFileName = "exclusions_base.txt";
inline constexpr const char* kTextureMasksFileName = "exclusions.txt";
inline constexpr const char* kMeshMasksFileName = "exclusions2.txt";
inline constexpr const char* kProcessingLogFileName = "processinglog.htm";

// English texts of start-up, shown through Translate.
inline constexpr const char* kProductName = "Quarvell";
inline constexpr const char* kDirect3DErrorText =
    "Error initializing Direct3D, check if DirectX is installed properly (9 or later)";
inline constexpr const char* kBackupWarningCaption = "W A R N I N G ! ! !";
inline constexpr const char* kBackupWarningText =
    "Quarvell (QRVL) processes only *.dds files in \\Skyrim\\Data\\textures\\ folder, *.nif files in "
    "\\Skyrim\\Data\\meshes\\ folder and both of them in \\Skyrim\\Data\\*.bsa files.\r\n\r\nNo backups "
    "are made during optimization (except 1 backup for each .bsa), so to stay safe you MUST BACKUP "
    "texture and meshes folders and BSAs BEFORE using this utility! Confirm you understand that.";
inline constexpr const char* kBackupAgainCaption = "That's not gonna work :)";
inline constexpr const char* kBackupAgainText = "You must confirm you are aware of backup procedure. Are you?";
inline constexpr const char* kLegacyStaysText =
    "The settings of an earlier version were taken over, but its folder could not be deleted:\r\n%s\r\n\r\n"
    "It will not be read again; delete it yourself when you no longer need it.";

// The user's folders start-up begins from, each ending with "/".
struct StartupFolders {
    std::string program;      // the executable's folder
    std::string localAppData; // stands in for the local application-data folder
    std::string documents;    // stands in for My Documents
    // From the system, in start-up's order; throws FolderLookupError with the translated
    // message when a folder cannot be named.
    static StartupFolders fromSystem();
};

// One of the backup questions; the answer is true for Yes.
struct BackupQuestion {
    bool first = true;   // the warning (warning icon) or the repeated question (error icon)
    std::string caption; // translated
    std::string text;    // translated
};

// What killed runs left in a data folder (ends with '/'): every dead temporary file of
// ours in it and below it (settings, stores, lists, log, BSA/, kept originals, preview
// copies) is settled. Every front end calls it once at start-up, before anything is read.
void settleDataFolder(const std::string& dataFolder);

// The hash store of a data folder (ends with '/'), flushing to disk in groups: a digest
// reaches the file at once, its durability at most a second later or at the run's end.
std::unique_ptr<TThreadsafeInifile> openHashStore(const std::string& dataFolder);
std::unique_ptr<FingerprintStore> openFingerprints(const std::string& dataFolder);

// The folders and stores start-up opens, and what it read. Owned by the main window.
class AppContext {
public:
    AppContext() = default;
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    std::string programFolder;    // ends with "/"
    std::string dataFolder;       // localAppData + "Quarvellhome/"
    std::string legacyDataFolder; // documents + "Quarvellhome/"

    // Lives until the process ends; the base-list update puts a new instance in its place.
    std::shared_ptr<TThreadsafeInifile> BaseListStore;
    std::unique_ptr<IniFile> SettingsFile; // user-interface thread only, no lock
    std::unique_ptr<TThreadsafeInifile> HashStore;
    std::unique_ptr<FingerprintStore> Fingerprints; // beside HashStore, opened and released with it

    // Steps 3 to 13: fixes the folders, creates the data folder and its archive work
    // folder, opens BaseListStore and SettingsFile, migrates the legacy folder (settings
    // "PathToSkyrim" and "BackupWarn", exclusions.txt; then deletes it) and opens
    // HashStore. Throws std::filesystem::filesystem_error when the data folder cannot be
    // created and IniError when the migrated settings cannot be written.
    void openFolders(const StartupFolders& folders);
    // The part of openFolders both front ends take (qrvl-cli names its own data folder
    // and takes over no legacy folder): fixes the two folders, creates the data folder and
    // its archive work folder, opens BaseListStore and SettingsFile, settles dead temporary
    // files of the data folder and opens HashStore. Throws like openFolders.
    void openDataFolder(const std::string& program, const std::string& data);
    // A translated message for the user from openFolders (the legacy folder that could
    // not be deleted), shown once when the window is first shown; empty when none.
    std::string startupNotice;

    // Step 14: the language box's entries and selection from "Language" (default: the
    // code of systemLanguageId + ".lng"). Writes nothing.
    LanguageList selectStartupLanguage(unsigned systemLanguageId);

    // The language box's change handler without its widgets (step 15 and every user
    // pick): stores "Language", installs the language for Translate and names the crash
    // reporter's text file. The caller then applies the texts and clears the status label.
    LanguageChoice changeLanguage(std::string_view entry);

    // Steps 17 to 20. Writes nothing.
    StoredChoices restoreChoices(unsigned processors);

    // Step 23: reads "PathToSkyrim" and "BackupWarn" into the two fields below.
    void readStartState();
    std::string storedPathToSkyrim;
    bool backupConfirmed = false;

    // Steps 24 to 26: the game folder box's text (stored path with "/" added, else the
    // registry's answer, else empty), written back as "PathToSkyrim".
    std::string resolveGameFolder(const GameRegistry& registry);
    // The edition of the game resolveGameFolder found: the folder's executable, else the
    // registry key's edition when the folder came from the look-up.
    std::optional<GameEdition> foundEdition;

    // "GameEdition" (0 original, 1 special); absent or not one of them: foundEdition,
    // else the original edition. Writes nothing.
    GameEdition storedEdition() const;
    // A click on either edition item.
    void storeEdition(GameEdition edition);

    // The show handler's backup confirmation: asks until the answer is Yes, then stores
    // "BackupWarn" = "1". Does nothing when already confirmed.
    bool needsBackupConfirmation() const { return !backupConfirmed; }
    void confirmBackup(const std::function<bool(const BackupQuestion&)>& ask);

    // The base-list update stored a new exclusions_base.txt: BaseListStore becomes a new
    // store over it. Holders of the old store (the exclusion tests) keep it until they
    // let go.
    void reopenBaseListStore();
    std::string baseListFile() const { return dataFolder + kBaseListFileName; }

    // Release of the destruction handler, after the dispatchers: SettingsFile, HashStore,
    // then the loaded language. BaseListStore stays.
    void release();
};

} // namespace qrvl
