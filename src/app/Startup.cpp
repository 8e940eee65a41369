/*
 * Prepares the data folder, opens the stores kept in it and carries the start-up choices between
 * the settings and AppContext. openFolders comes first: it cleans up, opens the stores and takes
 * over a legacy data folder once. readStartState then copies the stored game path and the backup
 * answer into members, which resolveGameFolder and confirmBackup go by. The later steps read and
 * write through SettingsFile, so they must run between openFolders and release.
 */
#include "app/Startup.h"

#include "app/Folders.h"
#include "common/AtomicFile.h"
#include "common/TempFiles.h"
#include "common/ToolLife.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace qrvl {

namespace fs = std::filesystem;

namespace {

// True when deleting legacy would also delete data: the same folder, or data inside it.
// Only a very unusual set of XDG folders gets here, but the loss would be total.
bool legacyHoldsData(const std::string& legacy, const std::string& data)
{
    std::error_code ec;
    const fs::path l = fs::weakly_canonical(legacy, ec);
    if (ec)
        return false;
    const fs::path d = fs::weakly_canonical(data, ec);
    if (ec)
        return false;
    // Compares whole path components, so /a/b does not count as the parent of /a/bc.
    auto li = l.begin(), di = d.begin();
    for (; li != l.end() && di != d.end(); ++li, ++di) {
        if (li->empty())
            break; // trailing separator of l
        if (*li != *di)
            return false;
    }
    // True when legacy ran out first: /d/x holds /d/x/y. If data ran out first it lies above
    // legacy, and deleting legacy leaves it alone.
    return li == l.end() || li->empty();
}

} // namespace

StartupFolders StartupFolders::fromSystem()
{
    StartupFolders f;
    f.program = GetProgramFolder();
    f.localAppData = GetLocalAppDataFolder();
    f.documents = GetDocumentsFolder();
    return f;
}

AppContext::~AppContext() = default;

// The order matters: the folders must exist before they are settled, and settling must end before
// the stores open their files. A folder that cannot be created throws here.
void AppContext::openDataFolder(const std::string& program, const std::string& data)
{
    programFolder = withTrailingSlash(program);
    dataFolder = withTrailingSlash(data);
    fs::create_directories(dataFolder);
    fs::create_directories(dataFolder + kArchiveWorkFolderName);
    // What killed writers left (settings, hash store, lists, log, kept originals), before
    // any store reads its file.
    settleDataFolder(dataFolder);

    reopenBaseListStore();
    SettingsFile = std::make_unique<IniFile>(dataFolder + kSettingsFileName);
    HashStore = openHashStore(dataFolder);
    Fingerprints = openFingerprints(dataFolder);
}

void AppContext::openFolders(const StartupFolders& folders)
{
    legacyDataFolder = withTrailingSlash(folders.documents) + kDataFolderName;
    // Opens SettingsFile, which the takeover below reads its flag from and writes to.
    openDataFolder(folders.program, withTrailingSlash(folders.localAppData) + kDataFolderName);

    std::error_code ec;
    // Taken over once: a legacy folder that could not be deleted must not overwrite the
    // current settings at every start.
    const bool migrated = SettingsFile->ReadBool(kSectionMain, kKeyLegacyMigrated, false);
    if (!migrated && fs::is_directory(legacyDataFolder, ec) && !legacyHoldsData(legacyDataFolder, dataFolder)) {
        // Set when something could not be carried over. The old folder then stays and the flag is
        // not written, so the next start tries again.
        bool keepLegacy = false;
        const std::string legacySettings = legacyDataFolder + kSettingsFileName;
        std::string legacyText;
        // Covers a settings file that exists but is no regular file or cannot be read. legacyText
        // serves only as this test; the values are read through IniFile below.
        if (fs::exists(legacySettings, ec) &&
            (!fs::is_regular_file(legacySettings, ec) || !readWholeFile(legacySettings, legacyText))) {
            keepLegacy = true; // unreadable: copying its defaults would wipe the current values
        } else if (fs::exists(legacySettings, ec)) {
            IniFile legacy(legacySettings);
            const std::string path = legacy.ReadString(kSectionMain, kKeyPathToSkyrim, "");
            const bool warned = legacy.ReadBool(kSectionMain, kKeyBackupWarn, false);
            SettingsFile->WriteString(kSectionMain, kKeyPathToSkyrim, path);
            SettingsFile->WriteString(kSectionMain, kKeyBackupWarn, warned ? "1" : "0");
        }
        const std::string legacyMasks = legacyDataFolder + kTextureMasksFileName;
        if (fs::exists(legacyMasks, ec)) {
            std::string masks;
            // The user's masks exist nowhere else: keep the old folder when they cannot be
            // copied, so the next start tries again.
            if (!readWholeFile(legacyMasks, masks) ||
                !writeFileAtomically(dataFolder + kTextureMasksFileName, std::string_view(masks)).ok)
                keepLegacy = true;
        }
        if (!keepLegacy) {
            // Written before the deletion, so a folder that cannot be fully removed is still not
            // taken over a second time.
            SettingsFile->WriteString(kSectionMain, kKeyLegacyMigrated, "1");
            DeleteFolderTree(legacyDataFolder);
            // Whatever could not be deleted is reported to the user by its path.
            if (fs::exists(legacyDataFolder, ec))
                startupNotice = ReplaceAll(Translate(kLegacyStaysText), "%s", legacyDataFolder);
        }
    }
}

// Expects the trailing slash that openDataFolder adds, as the folder names are simply appended.
void settleDataFolder(const std::string& dataFolder)
{
    settleDeadTempFilesBelow(dataFolder);
    // What a killed archive run left in its work folder (unpacked files, the script, the
    // packer's copy) goes too, unless a run is going on there now.
    if (!runLockFree(dataFolder))
        return;
    std::error_code ec;
    // Empties the work folder but keeps the folder itself. If it cannot be opened, the error code
    // makes the loop end at once.
    for (const auto& entry : fs::directory_iterator(dataFolder + kArchiveWorkFolderName, ec))
        DeleteFolderTree(entry.path().string());
}

// Builds the store from the folder alone, without an AppContext; the caller owns it.
std::unique_ptr<TThreadsafeInifile> openHashStore(const std::string& dataFolder)
{
    auto store = std::make_unique<TThreadsafeInifile>(dataFolder + kHashesFileName, itInifile, kKeyReadWrite);
    store->groupFlushes(std::chrono::seconds(1));
    return store;
}

std::unique_ptr<FingerprintStore> openFingerprints(const std::string& dataFolder)
{
    return std::make_unique<FingerprintStore>(dataFolder + kFingerprintsFileName);
}

// Puts a new store in place of the current one. Holders of the old shared pointer keep the old
// store alive until they let go of it.
void AppContext::reopenBaseListStore()
{
    BaseListStore = std::make_shared<TThreadsafeInifile>(baseListFile(), itInifile, kKeyReadWrite);
}

// With no stored language the name is made from the system's language code plus ".lng". That
// fallback is not written back, so the system language goes on deciding until changeLanguage
// stores a choice.
LanguageList AppContext::selectStartupLanguage(unsigned systemLanguageId)
{
    const std::string stored =
        SettingsFile->ReadString(kSectionMain, kKeyLanguage, LanguageCodeOf(systemLanguageId) + ".lng");
    LanguageList list = buildLanguageList(programFolder, stored);
    setLanguageLines(list.lines);
    return list;
}

LanguageChoice AppContext::changeLanguage(std::string_view entry)
{
    LanguageChoice choice = chooseLanguage(programFolder, entry, currentLanguageLines());
    // Stores the name that chooseLanguage settled on, which selectStartupLanguage reads at the
    // next start, and not the entry passed in.
    SettingsFile->WriteString(kSectionMain, kKeyLanguage, choice.name);
    setLanguageLines(choice.lines);
    nameCrashTextFile(choice.crashTextFile);
    return choice;
}

StoredChoices AppContext::restoreChoices(unsigned processors)
{
    return readStoredChoices(*SettingsFile, processors);
}

// Call after openFolders, so that values taken over from the legacy folder are seen, and before
// resolveGameFolder and confirmBackup.
void AppContext::readStartState()
{
    storedPathToSkyrim = SettingsFile->ReadString(kSectionMain, kKeyPathToSkyrim, "");
    backupConfirmed = SettingsFile->ReadBool(kSectionMain, kKeyBackupWarn, false);
}

// A stored path wins, and the registry is asked only when there is none. Both ways set
// foundEdition, which storedEdition falls back on.
std::string AppContext::resolveGameFolder(const GameRegistry& registry)
{
    std::string text;
    if (storedPathToSkyrim.empty()) {
        FoundGame found = lookUpGame(registry);
        text = std::move(found.folder);
        foundEdition = found.edition;
    } else {
        text = withTrailingSlash(storedPathToSkyrim);
        foundEdition = editionOfGameFolder(text);
    }
    // Writes the result back, so a folder found in the registry counts as the stored path at the
    // next start. storedPathToSkyrim keeps its old value until readStartState runs again.
    SettingsFile->WriteString(kSectionMain, kKeyPathToSkyrim, text);
    return text;
}

// The setting comes first, then the edition that resolveGameFolder found, then the original
// edition.
GameEdition AppContext::storedEdition() const
{
    if (const auto stored = editionFromSetting(SettingsFile->ReadString(kSectionMain, kKeyGameEdition, "")))
        return *stored;
    return foundEdition.value_or(GameEdition::OriginalEdition);
}

void AppContext::storeEdition(GameEdition edition)
{
    SettingsFile->WriteString(kSectionMain, kKeyGameEdition, std::to_string(settingOf(edition)));
}

// Returns only once the user has agreed: a no brings the second question again and again, so ask
// must be able to return true in the end.
void AppContext::confirmBackup(const std::function<bool(const BackupQuestion&)>& ask)
{
    if (backupConfirmed)
        return;
    bool yes = ask(BackupQuestion{true, Translate(kBackupWarningCaption), Translate(kBackupWarningText)});
    while (!yes)
        yes = ask(BackupQuestion{false, Translate(kBackupAgainCaption), Translate(kBackupAgainText)});
    // Stored only after a yes, so a program closed during the question asks again at the next
    // start.
    SettingsFile->WriteString(kSectionMain, kKeyBackupWarn, "1");
    backupConfirmed = true;
}

// Closes these stores and drops the language lines. SettingsFile is null afterwards, so methods
// that use it need openFolders to run again first.
void AppContext::release()
{
    SettingsFile.reset();
    HashStore.reset();
    Fingerprints.reset();
    setLanguageLines(nullptr);
}

} // namespace qrvl
