// Temporary bodies so that code written against the headers links; replaced piece by piece.
#include "app/DebugTrace.h"
#include "app/Folders.h"
#include "app/GameRegistry.h"
#include "app/IniFile.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "app/ThreadsafeInifile.h"
#include "platform/Process.h"
#include "platform/SpecialFolders.h"
#include "platform/SystemInfo.h"
#include "translation/Translation.h"

namespace qrvl {

// All three folders are the same one here, already ending with the "/" that StartupFolders asks
// for.
std::string GetLocalAppDataFolder() { return "/tmp/"; }
std::string GetDocumentsFolder() { return "/tmp/"; }
std::string GetProgramFolder() { return "/tmp/"; }
// Returns the path as given, so callers must supply the slash themselves while this body is in
// use.
std::string withTrailingSlash(std::string_view f) { return std::string(f); }
bool matchesMask(std::string_view, std::string_view) { return false; }
// Leaves the caller's vector as it was; it is not cleared.
void FindFiles(std::string_view, std::string_view, bool, std::vector<std::string>&) {}
// Deletes nothing, so a folder passed here is still there afterwards.
void DeleteFolderTree(std::string_view) {}
std::vector<std::string> foldersAnyCase(std::string_view, const std::vector<std::string>&) { return {}; }

SteamGameRegistry::SteamGameRegistry(std::filesystem::path home) : m_home(std::move(home)) {}
std::string SteamGameRegistry::readMachineString(std::string_view, std::string_view) const { return {}; }
std::string SteamGameRegistry::findInstalledGame() const { return {}; }
std::string lookUpGameFolder(const GameRegistry&) { return {}; }
std::vector<std::pair<std::string, std::string>> parseValveKeyValues(std::string_view) { return {}; }

// The listener is dropped and never called, and every subscriber gets the same id 0.
int DebugTraceSink::subscribe(Listener) { return 0; }
void DebugTraceSink::unsubscribe(int) {}
void DebugTraceSink::append(std::string_view) {}
// One sink for the whole program, built on the first call.
DebugTraceSink& debugTrace() { static DebugTraceSink s; return s; }
bool debugMode() noexcept { return false; }
void switchDebugModeOn() noexcept {}
void traceLine(std::string_view) {}
bool isDebugParameter(int, const char* const*) { return false; }

// Gives empty strings, not the "/tmp/" of the folder functions above. A program can link only one
// body per function, so these AppContext bodies and those in Startup.cpp exclude each other.
StartupFolders StartupFolders::fromSystem() { return {}; }
AppContext::~AppContext() = default;
// Leaves SettingsFile and the other stores null, so code linked with this body must not
// dereference them.
void AppContext::openFolders(const StartupFolders&) {}
LanguageList AppContext::selectStartupLanguage(unsigned) { return {}; }
LanguageChoice AppContext::changeLanguage(std::string_view) { return {}; }
// A default StoredChoices has -1 for each index, which the boxes show as no entry.
StoredChoices AppContext::restoreChoices(unsigned) { return {}; }
void AppContext::readStartState() {}
std::string AppContext::resolveGameFolder(const GameRegistry&) { return {}; }
// Never calls ask and leaves backupConfirmed false, so needsBackupConfirmation goes on returning
// true.
void AppContext::confirmBackup(const std::function<bool(const BackupQuestion&)>&) {}
void AppContext::release() {}

std::shared_ptr<const LanguageLines> LanguageLines::fromText(std::string_view) { return empty(); }
// Null here, whereas fromText gives an object without entries; callers have to allow for both.
std::shared_ptr<const LanguageLines> LanguageLines::fromFile(const std::filesystem::path&) { return nullptr; }
std::shared_ptr<const LanguageLines> LanguageLines::empty() { return std::make_shared<LanguageLines>(); }
std::string LanguageLines::displayName() const { return kNamelessLanguage; }
const std::string* LanguageLines::entryFor(std::string_view) const { return nullptr; }
// Handing the text back unchanged means the English originals are shown.
std::string Translate(std::string_view t) { return std::string(t); }
std::string translateWith(const LanguageLines*, std::string_view t) { return std::string(t); }
void setLanguageLines(std::shared_ptr<const LanguageLines>) {}
// Stays null even after setLanguageLines, which discards what it is given.
std::shared_ptr<const LanguageLines> currentLanguageLines() { return nullptr; }
std::string ReplaceAll(std::string_view t, std::string_view, std::string_view) { return std::string(t); }
// The whole text comes back as one piece, so the result has one element even for empty text.
std::vector<std::string> SplitText(std::string_view t, char) { return {std::string(t)}; }
// Every system language id maps to English.
std::string LanguageCodeOf(unsigned) { return "en"; }
std::string languageFileOfEntry(std::string_view) { return {}; }
LanguageList buildLanguageList(const std::string&, std::string_view) { return {}; }
LanguageChoice chooseLanguage(const std::string&, std::string_view, std::shared_ptr<const LanguageLines>) { return {}; }
std::filesystem::path namedCrashTextFile() { return {}; }
void nameCrashTextFile(const std::filesystem::path&) {}



} // namespace qrvl
