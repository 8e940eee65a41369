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

void CustomIniFile::DeleteKeys(std::string_view, const std::vector<std::string>&) {}
bool CustomIniFile::SectionExists(std::string_view) { return false; }
bool CustomIniFile::ValueExists(std::string_view, std::string_view) { return false; }
std::int32_t CustomIniFile::ReadInteger(std::string_view, std::string_view, std::int32_t d) { return d; }
void CustomIniFile::WriteInteger(std::string_view, std::string_view, std::int32_t) {}
bool CustomIniFile::ReadBool(std::string_view, std::string_view, bool d) { return d; }
void CustomIniFile::WriteBool(std::string_view, std::string_view, bool) {}
double CustomIniFile::ReadFloat(std::string_view, std::string_view, double d) { return d; }
void CustomIniFile::WriteFloat(std::string_view, std::string_view, double) {}
TDateTime CustomIniFile::ReadDate(std::string_view, std::string_view, TDateTime d) { return d; }
TDateTime CustomIniFile::ReadDateTime(std::string_view, std::string_view, TDateTime d) { return d; }
TDateTime CustomIniFile::ReadTime(std::string_view, std::string_view, TDateTime d) { return d; }
void CustomIniFile::WriteDate(std::string_view, std::string_view, TDateTime) {}
void CustomIniFile::WriteDateTime(std::string_view, std::string_view, TDateTime) {}
void CustomIniFile::WriteTime(std::string_view, std::string_view, TDateTime) {}

struct IniFile::Index {};
IniFile::IniFile(std::filesystem::path path, bool syncWrites) : m_path(std::move(path)), m_syncWrites(syncWrites) {}
IniFile::~IniFile() = default;
std::string IniFile::ReadString(std::string_view, std::string_view, std::string_view d) { return std::string(d); }
void IniFile::WriteString(std::string_view, std::string_view, std::string_view) {}
void IniFile::ReadSection(std::string_view, std::vector<std::string>& l) { l.clear(); }
void IniFile::ReadSections(std::vector<std::string>& l) { l.clear(); }
void IniFile::ReadSectionValues(std::string_view, std::vector<std::string>& l) { l.clear(); }
void IniFile::EraseSection(std::string_view) {}
void IniFile::DeleteKey(std::string_view, std::string_view) {}
void IniFile::DeleteKeys(std::string_view, const std::vector<std::string>&) {}
bool IniFile::SectionExists(std::string_view) { return false; }
bool IniFile::ValueExists(std::string_view, std::string_view) { return false; }

MemIniFile::MemIniFile(std::filesystem::path path) : m_path(std::move(path)) {}
MemIniFile::~MemIniFile() = default;
std::string MemIniFile::ReadString(std::string_view, std::string_view, std::string_view d) { return std::string(d); }
void MemIniFile::WriteString(std::string_view, std::string_view, std::string_view) {}
void MemIniFile::ReadSection(std::string_view, std::vector<std::string>& l) { l.clear(); }
void MemIniFile::ReadSections(std::vector<std::string>& l) { l.clear(); }
void MemIniFile::ReadSectionValues(std::string_view, std::vector<std::string>& l) { l.clear(); }
void MemIniFile::EraseSection(std::string_view) {}
void MemIniFile::DeleteKey(std::string_view, std::string_view) {}
void MemIniFile::UpdateFile() {}

RegistryIniFile::RegistryIniFile(std::string_view key, std::uint32_t) : IniFile(fileForKey(key)) {}
std::filesystem::path RegistryIniFile::fileForKey(std::string_view key) { return std::string(key); }

TThreadsafeInifile::TThreadsafeInifile(const std::string& f, TIniType, std::uint32_t) : FIni(std::make_unique<IniFile>(f)) {}
TThreadsafeInifile::~TThreadsafeInifile() = default;
CustomIniFile* TThreadsafeInifile::Lock() { FGuardian.lock(); return FIni.get(); }
std::string TThreadsafeInifile::ReadString(std::string_view, std::string_view, std::string_view d) { return std::string(d); }
void TThreadsafeInifile::WriteString(std::string_view, std::string_view, std::string_view) {}
void TThreadsafeInifile::ReadSection(std::string_view, std::vector<std::string>& l) { l.clear(); }
void TThreadsafeInifile::EraseSection(std::string_view) {}
void TThreadsafeInifile::DeleteKey(std::string_view, std::string_view) {}
void TThreadsafeInifile::DeleteKeys(std::string_view, const std::vector<std::string>&) {}
bool TThreadsafeInifile::SectionExists(std::string_view) { return false; }
bool TThreadsafeInifile::ValueExists(std::string_view, std::string_view) { return false; }
std::int32_t TThreadsafeInifile::ReadInteger(std::string_view, std::string_view, std::int32_t d) { return d; }
void TThreadsafeInifile::WriteInteger(std::string_view, std::string_view, std::int32_t) {}
bool TThreadsafeInifile::ReadBool(std::string_view, std::string_view, bool d) { return d; }
void TThreadsafeInifile::WriteBool(std::string_view, std::string_view, bool) {}
double TThreadsafeInifile::ReadFloat(std::string_view, std::string_view, double d) { return d; }
void TThreadsafeInifile::WriteFloat(std::string_view, std::string_view, double) {}
TDateTime TThreadsafeInifile::ReadDate(std::string_view, std::string_view, TDateTime d) { return d; }
TDateTime TThreadsafeInifile::ReadDateTime(std::string_view, std::string_view, TDateTime d) { return d; }
TDateTime TThreadsafeInifile::ReadTime(std::string_view, std::string_view, TDateTime d) { return d; }
void TThreadsafeInifile::WriteDate(std::string_view, std::string_view, TDateTime) {}
void TThreadsafeInifile::WriteDateTime(std::string_view, std::string_view, TDateTime) {}
void TThreadsafeInifile::WriteTime(std::string_view, std::string_view, TDateTime) {}
void TThreadsafeInifile::ReadSections(std::vector<std::string>& l) { l.clear(); }
void TThreadsafeInifile::ReadSectionValues(std::string_view, std::vector<std::string>& l) { l.clear(); }
void TThreadsafeInifile::UpdateFile() {}

std::string GetLocalAppDataFolder() { return "/tmp/"; }
std::string GetDocumentsFolder() { return "/tmp/"; }
std::string GetProgramFolder() { return "/tmp/"; }
std::string withTrailingSlash(std::string_view f) { return std::string(f); }
bool matchesMask(std::string_view, std::string_view) { return false; }
void FindFiles(std::string_view, std::string_view, bool, std::vector<std::string>&) {}
void DeleteFolderTree(std::string_view) {}
std::vector<std::string> foldersAnyCase(std::string_view, const std::vector<std::string>&) { return {}; }

std::optional<std::int32_t> strToInt(std::string_view) { return std::nullopt; }
std::string intToStr(std::int64_t v) { return std::to_string(v); }
ThreadDefaults threadDefaultsFor(unsigned) { return {}; }
StoredChoices readStoredChoices(CustomIniFile&, unsigned) { return {}; }

SteamGameRegistry::SteamGameRegistry(std::filesystem::path home) : m_home(std::move(home)) {}
std::string SteamGameRegistry::readMachineString(std::string_view, std::string_view) const { return {}; }
std::string SteamGameRegistry::findInstalledGame() const { return {}; }
std::string lookUpGameFolder(const GameRegistry&) { return {}; }
std::vector<std::pair<std::string, std::string>> parseValveKeyValues(std::string_view) { return {}; }

int DebugTraceSink::subscribe(Listener) { return 0; }
void DebugTraceSink::unsubscribe(int) {}
void DebugTraceSink::append(std::string_view) {}
DebugTraceSink& debugTrace() { static DebugTraceSink s; return s; }
bool debugMode() noexcept { return false; }
void switchDebugModeOn() noexcept {}
void traceLine(std::string_view) {}
bool isDebugParameter(int, const char* const*) { return false; }

StartupFolders StartupFolders::fromSystem() { return {}; }
AppContext::~AppContext() = default;
void AppContext::openFolders(const StartupFolders&) {}
LanguageList AppContext::selectStartupLanguage(unsigned) { return {}; }
LanguageChoice AppContext::changeLanguage(std::string_view) { return {}; }
StoredChoices AppContext::restoreChoices(unsigned) { return {}; }
void AppContext::readStartState() {}
std::string AppContext::resolveGameFolder(const GameRegistry&) { return {}; }
void AppContext::confirmBackup(const std::function<bool(const BackupQuestion&)>&) {}
void AppContext::release() {}

std::shared_ptr<const LanguageLines> LanguageLines::fromText(std::string_view) { return empty(); }
std::shared_ptr<const LanguageLines> LanguageLines::fromFile(const std::filesystem::path&) { return nullptr; }
std::shared_ptr<const LanguageLines> LanguageLines::empty() { return std::make_shared<LanguageLines>(); }
std::string LanguageLines::displayName() const { return kNamelessLanguage; }
const std::string* LanguageLines::entryFor(std::string_view) const { return nullptr; }
std::string Translate(std::string_view t) { return std::string(t); }
std::string translateWith(const LanguageLines*, std::string_view t) { return std::string(t); }
void setLanguageLines(std::shared_ptr<const LanguageLines>) {}
std::shared_ptr<const LanguageLines> currentLanguageLines() { return nullptr; }
std::string ReplaceAll(std::string_view t, std::string_view, std::string_view) { return std::string(t); }
std::vector<std::string> SplitText(std::string_view t, char) { return {std::string(t)}; }
std::string LanguageCodeOf(unsigned) { return "en"; }
std::string languageFileOfEntry(std::string_view) { return {}; }
LanguageList buildLanguageList(const std::string&, std::string_view) { return {}; }
LanguageChoice chooseLanguage(const std::string&, std::string_view, std::shared_ptr<const LanguageLines>) { return {}; }
std::filesystem::path namedCrashTextFile() { return {}; }
void nameCrashTextFile(const std::filesystem::path&) {}

namespace platform {
std::optional<std::string> homeFolder() { return std::nullopt; }
std::optional<std::string> dataHomeFolder() { return std::nullopt; }
std::optional<std::string> configHomeFolder() { return std::nullopt; }
std::optional<std::string> documentsFolder() { return std::nullopt; }
std::optional<std::string> executableFolder() { return std::nullopt; }
unsigned processorCount() { return 1; }
unsigned primaryLanguageIdOfLocale(std::string_view) { return 0; }
unsigned systemPrimaryLanguageId() { return 0; }
Process Process::start(const ProcessOptions&) { throw ProcessError("not yet"); }
Process::Process(int pid) : m_pid(pid) {}
Process::Process(Process&& o) noexcept : m_pid(o.m_pid) { o.m_pid = -1; }
Process& Process::operator=(Process&& o) noexcept { m_pid = o.m_pid; o.m_pid = -1; return *this; }
Process::~Process() = default;
bool Process::waitFor(std::chrono::milliseconds) { return true; }
bool Process::finished() { return true; }
void Process::terminate() {}
void Process::kill() {}
void Process::reaped(int) {}
RunResult runProcess(const ProcessOptions&, std::chrono::milliseconds, std::chrono::milliseconds) { return {}; }
} // namespace platform

} // namespace qrvl
