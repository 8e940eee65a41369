/*
 * Takes one run from the pressed button to its closing message. start() checks the choices, takes
 * the data-folder lock and lists the candidates; textures and meshes then go to a TThreadFileLog,
 * while archives go to a separate workflow that shares m_archiveRun with this controller. Progress
 * is polled from the dispatcher, and a run ends through Timer2Timer, stop() or
 * archiveWorkflowEnded(), which join the workers, settle m_filesDone, flush the digests and return
 * the controls. Timer1Timer comes last and builds the log, the summary and the notices from what
 * the workers left in RunResults. The order in which the lock, the dispatcher and the m_running
 * flag change matters throughout.
 */
#include "run/RunController.h"

#include "backups/KeptOriginals.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "app/Folders.h"
#include "app/Startup.h"
#include "app/ThreadsafeInifile.h"
#include "exclusions/Exclusions.h"
#include "exclusions/MaskMatch.h"
#include "results/ProcessingLog.h"
#include "translation/Translation.h"

namespace qrvl {

namespace {

// gridHeader and CombineNotices step over this separator with a literal 2, so its length must stay
// two characters or both have to change with it.
constexpr const char* kCrLf = "\r\n";

// nothingFound is a translation key, not the shown text; nothingFoundText passes it through
// Translate.
struct KindTexts {
    const char* mask;
    const char* folder; // below Data in game-root mode; nullptr: Data itself
    const char* nothingFound;
};

KindTexts textsOf(RunKind kind)
{
    switch (kind) {
    case RunKind::Dds:
        return {"*.dds", "textures", "No textures found"};
    case RunKind::Nif:
        return {"*.nif", "meshes", "No meshes found"};
    case RunKind::Bsa:
        break;
    }
    return {"*.bsa", nullptr, "No BSAs found"};
}

// The folder text names no folder: a translated message naming it, else "".
std::string folderProblem(const std::string& folderText)
{
    // Trailing slashes are cut for the message and the check alike, so "/games/Skyrim//" becomes
    // "/games/Skyrim". The size test leaves the root "/" as it is.
    std::string shown = folderText;
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    // The error_code overload reports trouble through the status instead of throwing, so a bad
    // path ends as a message to the user. Links are followed, so a link to a folder passes as a
    // folder.
    std::error_code ec;
    const auto status = std::filesystem::status(shown, ec);
    if (!std::filesystem::exists(status))
        return Translate("Folder not found: ") + shown;
    if (!std::filesystem::is_directory(status))
        return Translate("Not a folder: ") + shown;
    return {};
}

} // namespace

// Matched against the whole path. The separator in front of each name ties the mask to the start
// of the file name, so that "MyUpdate.bsa" is not taken for "Update.bsa".
const std::vector<std::string> kArchiveFilterMasks = {
    "*\\Skyrim - *.bsa",
    "*\\Update.bsa",
    "*\\Dawnguard.bsa",
    "*\\HearthFire.bsa",
    "*\\HearthFires.bsa",
    "*\\Dragonborn.bsa",
    "*\\HighResTexturePack*.bsa",
    "*\\Unofficial Skyrim Patch*.bsa",
    "*\\Unofficial Dawnguard Patch*.bsa",
    "*\\Unofficial Hearthfire Patch*.bsa",
    "*\\Unofficial Hearthfires Patch*.bsa",
    "*\\Unofficial Dragonborn Patch*.bsa",
    "*\\ArchiveInvalidationInvalidated!.bsa",
};

// The Special Edition's own: its marketplace and resource packs, the Creation Club's
// archives and its unofficial patch. Left alone in both editions. Matched against the
// file name only: "cc*" over the whole path would take every archive below a folder
// whose name starts with "cc" (a user called ccarter would have all of them left alone).
const std::vector<std::string> kSpecialEditionArchiveMasks = {
    "MarketplaceTextures.bsa",
    "_ResourcePack.bsa",
    "cc*.bsa",
    "Unofficial Skyrim Special Edition Patch*.bsa",
};

// True for an archive that start() must leave out of the run. The two lists are matched
// differently, the first against the whole path and the second against the file name, so a new
// mask has to go into the list whose form it has.
bool isFilteredArchive(const std::string& path)
{
    static const auto compile = [](const std::vector<std::string>& list) {
        std::vector<FileMask> out;
        for (const auto& m : list)
            out.emplace_back(m);
        return out;
    };
    // Compiled on the first call and kept, since start() asks once for each listed archive. The
    // lists are therefore fixed from that call on.
    static const std::vector<FileMask> masks = compile(kArchiveFilterMasks);
    static const std::vector<FileMask> nameMasks = compile(kSpecialEditionArchiveMasks);
    for (const FileMask& mask : masks)
        if (mask.matches(path))
            return true;
    const std::string name = std::filesystem::path(path).filename().string();
    for (const FileMask& mask : nameMasks)
        if (mask.matches(name))
            return true;
    return false;
}

// Returns a message for the first malformed mask, or an empty string when the run may start. Lists
// the run will not use are passed over, so a broken mesh mask does not hold up a texture run.
std::string checkUserMasks(ExclusionRules& rules, const RunChoices& choices, const std::string& dataFolder)
{
    // For archives, contentOption 1 leaves meshes out and 2 leaves textures out; with another
    // value both lists are checked. Texture and mesh runs ignore the option.
    const bool textures = choices.kind == RunKind::Dds || (choices.kind == RunKind::Bsa && choices.contentOption != 2);
    const bool meshes = choices.kind == RunKind::Nif || (choices.kind == RunKind::Bsa && choices.contentOption != 1);
    const std::pair<bool, std::pair<UserMaskList*, const char*>> lists[] = {
        {textures, {&rules.userTextures(), kTextureMasksFileName}},
        {meshes, {&rules.userMeshes(), kMeshMasksFileName}},
    };
    for (const auto& [used, list] : lists) {
        if (!used)
            continue;
        if (const auto problem = FindBadMask(list.first->lines()))
            return Translate("Invalid exclusion mask in ") + dataFolder + list.second + Translate(", line ") +
                   std::to_string(problem->line) + ":" + kCrLf + problem->mask + kCrLf + kCrLf +
                   MaskProblemText(*problem);
    }
    return {};
}

// In game-root mode the edition recognised from the folder wins over the chosen one. The choice
// counts for a standalone folder and where the folder gives no answer.
GameEdition runEdition(const RunChoices& choices)
{
    if (!choices.standalone)
        if (const auto found = editionOfGameFolder(choices.folderText))
            return *found;
    return choices.edition;
}

// "Data/" is put straight behind folderText, which therefore has to end in a slash:
// "/games/Skyrim/" in a texture run reads "/games/Skyrim/Data/textures/". The message uses this
// fixed spelling even though the search itself accepts the folders in any case.
std::string nothingFoundText(const RunChoices& choices)
{
    const KindTexts texts = textsOf(choices.kind);
    std::string searched = choices.folderText;
    if (!choices.standalone)
        searched += std::string("Data/") + (texts.folder ? std::string(texts.folder) + "/" : std::string());
    std::string text = Translate(texts.nothingFound) + kCrLf + kCrLf + Translate("Searched in: ") + searched;
    // A mod's own folder picked in game-root mode: its files are not below a Data folder.
    if (!choices.standalone && foldersAnyCase(choices.folderText, {"Data"}).empty())
        text += std::string(kCrLf) + kCrLf +
                Translate("This folder has no Data folder. For a folder that holds the files themselves (a "
                          "mod's folder), choose \"Standalone folder\" with the folder-mode button next to the "
                          "folder box.");
    return text;
}

// Lists the files of the run's kind. Standalone mode searches the given folder itself; game-root
// mode searches Data for archives, and its textures or meshes folder for loose files.
std::vector<std::string> listCandidates(RunKind kind, bool standalone, const std::string& folderText)
{
    const KindTexts texts = textsOf(kind);
    std::vector<std::string> list;
    if (standalone) {
        FindFiles(folderText, texts.mask, true, list);
        return list;
    }
    // The game's folders may be spelt in any case on a Linux disk.
    std::vector<std::string> steps = {"Data"};
    if (texts.folder)
        steps.push_back(texts.folder);
    // A disk that tells upper from lower case can hold both "textures" and "Textures" below Data.
    // Each folder found is searched into the same list.
    for (const std::string& folder : foldersAnyCase(folderText, steps))
        FindFiles(folder, texts.mask, kind != RunKind::Bsa, list);
    return list;
}

std::int64_t GetMicroseconds()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, but it counts from an arbitrary
    // point, so these values mean something only as differences.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t elapsedSeconds(std::int64_t startMicros, std::int64_t nowMicros)
{
    // Rounds to the nearest second, and in the default rounding mode a half goes to the even
    // neighbour: 2.5 s gives 2 and 3.5 s gives 4.
    return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(nowMicros - startMicros) / 1000000.0));
}

// The three headings are one translation key and are split here after translating. A translation
// with fewer lines leaves the remaining cells empty; one with more keeps the surplus in the third
// cell.
std::array<std::string, 3> gridHeader(GridId grid)
{
    const std::string text =
        Translate(grid == GridId::Bsa ? "BSA\\Filename\r\nBefore\r\nAfter" : "Filename\r\nBefore\r\nAfter");
    std::array<std::string, 3> cells;
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // For "Filename\r\nBefore\r\nAfter" the first break is at 8, so the next cell starts at
        // 10; the second is at 16, and the last cell is everything from 18 on.
        const std::size_t end = text.find(kCrLf, start);
        if (end == std::string::npos || i == 2) {
            cells[i] = text.substr(start);
            break;
        }
        cells[i] = text.substr(start, end - start);
        start = end + 2;
    }
    return cells;
}

RunController::RunController(RunHost& host, RunEnvironment env) : m_host(host), m_env(std::move(env)) {}

RunController::~RunController()
{
    // Calls still queued with the host hold a weak pointer to this. Dropping it first makes them
    // do nothing, so none of them reaches a controller that is being taken apart.
    m_self.reset();
    m_archiveRun.requestStop();
    m_workThread.reset(); // the workflow ends its archive and stops
    endDispatcher();
    // A dispatcher still registered is taken out of the shared state before it is finished, and is
    // destroyed when this scope ends.
    const std::unique_ptr<JobQueue> archiveDispatcher = m_archiveRun.swapDispatcher(nullptr);
    if (archiveDispatcher)
        archiveDispatcher->finish();
}

// Lets the workflow report its end without doing the cleanup itself: archiveWorkflowEnded() resets
// m_workThread, the very thread the workflow runs on, so that step is left to the host's posted
// call.
void RunController::postArchiveWorkflowEnded()
{
    // The posted call may run after the controller is gone, so it carries a weak pointer instead
    // of this and looks before it calls.
    std::weak_ptr<RunController*> self = m_self;
    m_host.post([self] {
        if (auto alive = self.lock())
            (*alive)->archiveWorkflowEnded();
    });
}

void RunController::archiveWorkflowEnded()
{
    // The thread goes first, so that nothing changes m_archiveRun any more when the count is read
    // and the state cleared below.
    m_workThread.reset();
    // An archive being packed when Stop came is still finished, and counts.
    if (m_choices.kind == RunKind::Bsa)
        m_filesDone = m_archiveRun.archivesDone();
    m_archiveRun.clear();
    flushHashStore();
    // stop() leaves m_running set for an archive run, so a stopped run and a finished one both get
    // their controls back here, after the digests are flushed.
    if (m_running && m_choices.kind == RunKind::Bsa)
        LockControls(true);
}

// Joins notices that share their first line under one heading, in the order the headings first
// appear. "A\r\nx", "B" and "A\r\ny" become A with x and y below it, then a blank line, then B. A
// notice without a line break is all heading.
std::string CombineNotices(const std::vector<std::string>& notices)
{
    std::vector<std::pair<std::string, std::string>> groups; // heading, the lines below it
    for (const std::string& notice : notices) {
        const std::size_t end = notice.find(kCrLf);
        const std::string heading = notice.substr(0, end);
        const std::string rest = end == std::string::npos ? std::string() : notice.substr(end + 2);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == heading; });
        // Inserting may move the vector's storage, so the iterator is taken afresh from the
        // result.
        if (group == groups.end())
            group = groups.insert(groups.end(), { heading, std::string() });
        if (!rest.empty())
            group->second += std::string(kCrLf) + rest;
    }
    std::string text;
    for (const auto& [heading, below] : groups)
        text += (text.empty() ? "" : std::string(kCrLf) + kCrLf) + heading + below;
    return text;
}

// Merges the notices into a single message, so the user has one to dismiss however many the run
// collected. An empty list shows nothing.
void RunHost::showNotices(const std::vector<std::string>& notices)
{
    if (!notices.empty())
        showNotice(CombineNotices(notices));
}

// Gathers what the workers need into one context they share as const, so later changes to the
// window's choices do not reach a run that is going.
std::shared_ptr<const RunContext> RunController::makeContext(const RunChoices& choices) const
{
    auto run = std::make_shared<RunContext>();
    run->kind = choices.kind;
    run->standalone = choices.standalone;
    run->folderText = choices.folderText;
    run->contentOption = choices.contentOption;
    run->modelSpaceNormals = choices.modelSpaceNormals;
    // The edition is settled here once, so all jobs of the run work for the same one.
    run->edition = runEdition(choices);
    run->useBC7 = choices.useBC7;
    run->programFolder = m_env.programFolder;
    run->dataFolder = m_env.dataFolder;
    run->hashStore = m_env.hashStore;
    run->fingerprints = m_env.fingerprints;
    run->results = m_env.results;
    run->trace = m_env.trace;
    run->isTextureExcluded = m_env.isTextureExcluded;
    run->isMeshExcluded = m_env.isMeshExcluded;
    run->preview = choices.preview;
    // A plain pointer: m_kept has to be set before this call and must outlive the run's workers.
    // It is null when the run keeps no originals.
    run->keptOriginals = m_kept.get();
    run->meshToolTimeLimit = std::chrono::milliseconds(m_env.meshToolTimeLimitMs);
    return run;
}

void RunController::Button2Click(const RunChoices& choices)
{
    if (m_running)
        stop();
    else
        start(choices);
}

// Returns false when a run is already going or after telling the user why it cannot start. The
// checks come before any state changes, so a refused start leaves the previous run's results and
// choices in place.
bool RunController::start(const RunChoices& choices)
{
    if (m_running)
        return false;
    if (choices.folderText.empty()) {
        m_host.showMessage(Translate("Browse Skyrim root directory first"));
        return false;
    }
    if (const std::string problem = folderProblem(choices.folderText); !problem.empty()) {
        m_host.showMessage(problem);
        return false;
    }
    if (m_env.checkMasks) {
        // A malformed mask would fail every file of the run; it is fixed first.
        if (const std::string problem = m_env.checkMasks(choices); !problem.empty()) {
            m_host.showMessage(problem);
            return false;
        }
    }
    // Two runs over one data folder would encode some files twice (the second from the
    // first one's output) and record their digests twice.
    if (!m_env.dataFolder.empty() && !m_lock.take(m_env.dataFolder)) {
        // busy() separates a folder held by another run from a lock that could not be taken for
        // some other reason, which brings its own text.
        m_host.showMessage(m_lock.busy() ? Translate(kRunLockedText) : m_lock.error());
        return false;
    }
    // The lock is held from here on, so each early exit below has to release it, or the next start
    // would find the folder taken.
    std::vector<std::string> list = listCandidates(choices.kind, choices.standalone, choices.folderText);
    if (list.empty()) {
        m_lock.release();
        m_host.showMessage(nothingFoundText(choices));
        return false;
    }
    assert((choices.kind != RunKind::Bsa || m_startArchiveWorkflow) && "a BSA run needs the archive workflow");
    if (choices.kind == RunKind::Bsa && !m_startArchiveWorkflow) {
        m_lock.release();
        throw std::logic_error("a BSA run without an archive workflow");
    }

    m_choices = choices;
    // A preview changes no files and so has no originals to keep. This must precede makeContext(),
    // which takes its pointer from m_kept.
    m_kept = choices.keepOriginals && !choices.preview ? std::make_shared<KeptOriginals>(m_env.dataFolder) : nullptr;
    m_context = makeContext(choices);
    m_context->Trace(std::string("Game edition: ") + editionName(m_context->edition));
    m_stopped = false;
    m_filesDone = 0;
    m_filesTotal = static_cast<int>(list.size());
    // Sets m_running, on which the progress functions and Timer2Timer depend; the choices and
    // counts they read are already in place.
    LockControls(false);
    if (choices.kind != RunKind::Bsa)
        m_host.setDrainWatcher(true);

    const GridId grid = gridFor(choices.kind);
    // Has to come before the first job is queued: workers append rows as soon as they have work,
    // and a later reset would wipe them.
    m_env.results->resetForRun(grid);
    m_runStartTime = now();
    m_host.setProgressText("");
    m_host.setProgress(ProgressView{});

    if (choices.kind != RunKind::Bsa) {
        // A thread box showing no entry reads as 0; a pool without threads would never
        // drain, so such a run gets one thread.
        const int threads = choices.threads < 1 ? 1 : choices.threads;
        // The pool's threads start here but have nothing to do until AddJobs(), which leaves time
        // to set the drained call first.
        FileDispatcher = std::make_unique<TThreadFileLog>(threads, m_context, m_env.workers, m_env.gateSlots);
        // An empty call wakes a host that waits for its posted calls (qrvl-cli).
        FileDispatcher->setOnDrained([this] { m_host.post([] {}); });
        // One less than the number of files, so 101 files give 100 and 25 pending ones read as 75
        // percent. A single file gives 0, for which progressText() shows no text.
        m_progressTotal = static_cast<std::int32_t>(list.size()) - 1;
        FileDispatcher->AddJobs(list, "");
        return true;
    }

    std::vector<std::string> archives;
    for (std::string& path : list)
        if (!isFilteredArchive(path))
            archives.push_back(std::move(path));
    // The old thread has to be gone before begin() gives the shared m_archiveRun its new list.
    m_workThread.reset(); // a finished earlier workflow's thread
    // Counted again without the filtered archives, so progress and the "of" figures cover those
    // the run will really visit. If none is left, the workflow still starts with an empty list.
    m_filesTotal = static_cast<int>(archives.size());
    m_archiveRun.begin(std::move(archives));
    m_workThread = m_startArchiveWorkflow(*this, m_archiveRun);
    return true;
}

void RunController::stop()
{
    if (!m_running)
        return;
    // Set before the jobs wind down, because the final text, the summary and the log all choose
    // their wording by it.
    m_stopped = true;
    m_host.stopping();
    if (m_choices.kind == RunKind::Bsa) {
        // The workflow stops its archive (the jobs in hand end, nothing is repacked, the
        // unpack folder goes) and then returns the controls itself, so no new run can
        // start while it still uses the work folder.
        m_archiveRun.requestStop();
        m_filesDone = m_archiveRun.archivesDone(); // and again when the workflow has ended
    } else {
        // Nothing more is handed out from the moment Stop is pressed, even to a worker
        // that finishes its file while the controls come back.
        if (FileDispatcher)
            FileDispatcher->Queue().Finalize();
        // The dispatcher still exists at this point, so LockControls() returns the controls but
        // keeps the data folder locked. The release follows below, once the workers have been
        // joined.
        LockControls(true);
        // Jobs in hand finish; queued ones are dropped. Workers never wait for this
        // thread, so the join cannot hang on them.
        endDispatcher();
        m_lock.release();
    }
    m_host.repaintGrid(gridFor(m_choices.kind));
}

// The order matters: Shutdown() joins the workers and so makes finishedJobs() final, the count is
// read before the dispatcher goes, and the digests are flushed when nobody adds to them any more.
// Without a dispatcher nothing happens, so m_filesDone keeps its value.
void RunController::endDispatcher()
{
    if (!FileDispatcher)
        return;
    FileDispatcher->Shutdown();
    m_filesDone = FileDispatcher->finishedJobs();
    FileDispatcher.reset();
    flushHashStore();
}

void RunController::flushHashStore()
{
    // The hash store flushes in groups during a run; what the run recorded is made
    // durable once its workers are done.
    if (m_env.fingerprints)
        m_env.fingerprints->flush();
    if (!m_env.hashStore)
        return;
    try {
        // A failed flush becomes a notice instead of ending the run. It is added with leftUndone
        // at its default of true, so the summary will not claim that everything is already
        // optimal.
        m_env.hashStore->Flush();
    } catch (const IniError& e) {
        if (m_env.results)
            m_env.results->AddRunNotice(e.what());
    }
}

void RunController::LockControls(bool enable)
{
    // Changed before the host is told, so a host that asks back while switching its controls sees
    // the new state.
    m_running = !enable;
    // Jobs still in hand keep the data folder locked until they are joined; an archive run
    // returns its controls only once its workflow is done with the work folder.
    if (enable && !FileDispatcher)
        m_lock.release();
    m_host.LockControls(enable);
}

// Progress by number of jobs, whereas progressView() goes by bytes. Gives nothing when no run is
// going or the total is 0, which also keeps the division below from dividing by zero.
std::optional<std::string> RunController::progressText() const
{
    std::int32_t pending = 0;
    if (m_choices.kind == RunKind::Bsa) {
        // The archive run may have no dispatcher at the moment; that counts as nothing pending.
        pending = m_archiveRun.withDispatcher(
            [](const JobQueue* d) { return d ? d->pendingJobs() : std::int32_t(0); });
    } else if (FileDispatcher) {
        pending = FileDispatcher->Queue().pending();
    }
    const std::int32_t total = m_choices.kind == RunKind::Bsa ? m_archiveRun.fileTotal() : m_progressTotal;
    if (total == 0 || !m_running)
        return std::nullopt;
    // Can fall below zero, because a texture or mesh run's total is one less than its files: 101
    // files all pending give 100 - 101 = -1, shown as 0.
    std::int64_t done = static_cast<std::int64_t>(total) - pending;
    if (done < 0)
        done = 0;
    const auto percent = static_cast<std::int64_t>(
        std::nearbyint(static_cast<double>(done) / static_cast<double>(total) * 100.0));
    const std::string seconds = std::to_string(elapsedSeconds(m_runStartTime, now()));
    std::string text = Translate("Completed:");
    if (m_choices.kind == RunKind::Bsa)
        text += " BSA " + std::to_string(m_archiveRun.archiveIndex() + 1) + " - ";
    else
        text += " ";
    return text + std::to_string(percent) + Translate("% in ") + seconds + Translate(" s");
}

// Uses the two largest units that fit: 59 gives "59 s", 125 gives "2 min 5 s" and 7380 gives "2 h
// 3 min". From an hour up the seconds are dropped. The amount replaces %s, so a translation can
// place it where its grammar wants it.
std::string timeLeftText(std::int64_t seconds)
{
    std::string amount;
    if (seconds < 60)
        amount = std::to_string(seconds) + Translate(" s");
    else if (seconds < 3600)
        amount = std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + Translate(" s");
    else
        amount = std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
    return ReplaceAll(Translate("About %s left"), "%s", amount);
}

std::optional<ProgressView> RunController::progressView() const
{
    if (!m_running)
        return std::nullopt;
    ProgressView view;
    // A total of 0 gives 0 instead of a division by zero, and the clamp keeps the bar within its
    // ends.
    const auto share = [](std::int64_t done, std::int64_t total) {
        return total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0) : 0.0;
    };
    if (m_choices.kind == RunKind::Bsa) {
        double inner = 0;
        {
            // Bytes and file name are read in one call, so both belong to the same dispatcher.
            m_archiveRun.withDispatcher([&](const JobQueue* d) {
                if (d) {
                    inner = share(d->bytesDone(), d->bytesQueued());
                    view.currentFile = d->currentFile();
                }
            });
        }
        const std::int32_t index = m_archiveRun.archiveIndex();
        const std::vector<std::string>& archives = m_archiveRun.archives();
        if (index >= 0 && static_cast<std::size_t>(index) < archives.size())
            view.archive = archives[static_cast<std::size_t>(index)];
        // Archives weigh the same whatever their size: with index 2, half of that archive's bytes
        // done and 10 archives, the share is 2.5 / 10 = 0.25.
        view.fraction = m_filesTotal > 0 ? std::min(1.0, (index + inner) / m_filesTotal) : 0.0;
    } else if (FileDispatcher) {
        // A run of empty files only has its count to go by.
        const std::int64_t bytes = FileDispatcher->bytesQueued();
        view.fraction = bytes > 0 ? share(FileDispatcher->bytesDone(), bytes)
                                  : share(FileDispatcher->finishedJobs(), m_filesTotal);
        view.currentFile = FileDispatcher->currentFile();
    }
    // The first seconds say too little about the rest.
    constexpr std::int64_t kTimeLeftAfter = 3'000'000;
    const std::int64_t elapsed = now() - m_runStartTime;
    // Assumes the rest goes at the pace so far: 30 s at a share of 0.25 leave 30 * 0.75 / 0.25 =
    // 90 s. The test for a share above 0 also guards the division.
    if (elapsed >= kTimeLeftAfter && view.fraction > 0)
        view.secondsLeft = static_cast<std::int64_t>(
            std::nearbyint(static_cast<double>(elapsed) / 1e6 * (1.0 - view.fraction) / view.fraction));
    return view;
}

// Both views are empty once the run has ended, so a late tick leaves the final text alone.
void RunController::Timer3Timer()
{
    try {
        if (auto text = progressText())
            m_host.setProgressText(*text);
        if (auto view = progressView())
            m_host.setProgress(*view);
    } catch (...) {
        // The label keeps its previous text.
    }
}

// Ends a texture or mesh run whose jobs have all counted off, and returns true just for the call
// that did so. After stop() there is no dispatcher left, so it answers false.
bool RunController::Timer2Timer()
{
    if (!FileDispatcher)
        return false;
    if (FileDispatcher->Queue().ThreadsActive.load() > 0 || !m_running)
        return false;
    m_host.setDrainWatcher(false);
    // Has to come before LockControls(true), which releases the data folder only when the
    // dispatcher is gone.
    endDispatcher();
    LockControls(true);
    return true;
}

std::string RunController::finalProgressText() const
{
    const std::string seconds = std::to_string(elapsedSeconds(m_runStartTime, now()));
    if (m_stopped)
        return Translate("Stopped:") + " " + std::to_string(m_filesDone) + Translate(" of ") +
               std::to_string(m_filesTotal) +
               Translate(m_choices.kind == RunKind::Bsa ? " archives in " : " files in ") + seconds + Translate(" s");
    // The archive number is shown only if the grid has result rows; otherwise the plain form below
    // is used.
    const bool archiveRows =
        m_choices.kind == RunKind::Bsa && m_env.results->resultRowCount(GridId::Bsa) > 0;
    if (archiveRows)
        return Translate("Completed:") + " BSA " + std::to_string(m_archiveRun.archiveIndex() + 1) + " - 100" +
               Translate("% in ") + seconds + Translate(" s");
    return Translate("Completed:") + " 100" + Translate("% in ") + seconds + Translate(" s");
}

// Empty as well when originals were to be kept but no file needed it, so such a run neither
// triggers the size cap nor counts as a reason to write a log.
std::string RunController::keptRunId() const
{
    return m_kept && m_kept->keptCount() > 0 ? m_kept->runId() : std::string();
}

std::string RunController::summaryText() const
{
    const RunResults& results = *m_env.results;
    const int rows = results.resultRowCount(gridFor(m_choices.kind));
    const std::size_t failed = results.failedFiles().size();
    const int grown = results.grownRowCount(gridFor(m_choices.kind));
    // Negative when the files grew overall, since the difference is taken as it is.
    const std::string saved = FormatTotalMB(results.total(Total::BytesBefore) - results.total(Total::BytesAfter));
    const std::string archivesSaved =
        FormatTotalMB(results.total(Total::ArchiveBytesBefore) - results.total(Total::ArchiveBytesAfter));
    const std::string gap = std::string(kCrLf) + kCrLf;
    if (m_choices.preview) {
        std::string text = Translate("Preview completed, nothing was changed.") + gap +
                           Translate("Files that would change: ") + std::to_string(rows) + kCrLf +
                           Translate("Total size reduce: ") + saved;
        if (m_choices.kind == RunKind::Bsa)
            text += kCrLf + Translate("Total BSAs size reduce: ") + archivesSaved;
        if (const int converted = results.convertedArchives(); converted > 0)
            text += kCrLf + Translate("Archives converted for the Special Edition: ") + std::to_string(converted);
        if (grown > 0)
            text += kCrLf + Translate("Files that would grow: ") + std::to_string(grown);
        return text;
    }

    const char* headline = nullptr;
    // Stays null for archives, and that is what sends them to the branch with the two size lines
    // further down.
    const char* optimizedLine = nullptr;
    const char* allOptimal = nullptr;
    switch (m_choices.kind) {
    case RunKind::Dds:
        headline = m_stopped ? "Texture optimization stopped!" : "Texture optimization completed!";
        optimizedLine = "Textures optimized: ";
        allOptimal = "All textures are already optimal";
        break;
    case RunKind::Nif:
        headline = m_stopped ? "Meshes optimization stopped!" : "Meshes optimization completed!";
        optimizedLine = "Meshes optimized: ";
        allOptimal = "All meshes are already optimal";
        break;
    case RunKind::Bsa:
        headline = m_stopped ? "BSA optimization stopped!" : "BSA optimization completed!";
        allOptimal = "All BSAs ere already optimal";
        break;
    }

    std::vector<std::string> lines;
    if (m_stopped)
        lines.push_back(Translate(m_choices.kind == RunKind::Bsa ? "Archives done: " : "Files done: ") +
                        std::to_string(m_filesDone) + Translate(" of ") + std::to_string(m_filesTotal));
    if (rows > 0 && optimizedLine) {
        // A file that grew is not an optimized one; it is counted on its own.
        lines.push_back(Translate(optimizedLine) + std::to_string(rows - grown));
        if (grown > 0)
            lines.push_back(Translate("Files that grew: ") + std::to_string(grown));
        lines.push_back(Translate("Total size reduce: ") + saved);
    } else if (rows > 0) {
        lines.push_back(Translate("Total textures and meshes size reduce: ") + saved);
        lines.push_back(Translate("Total BSAs size reduce: ") + archivesSaved);
        if (grown > 0)
            lines.push_back(Translate("Files that grew: ") + std::to_string(grown));
        if (const int converted = results.convertedArchives(); converted > 0)
            lines.push_back(Translate("Archives converted for the Special Edition: ") + std::to_string(converted));
    } else if (!m_stopped && failed == 0 && !results.leftUndone()) {
        // Said only when it is true: every file was looked at and none failed.
        lines.push_back(Translate(allOptimal));
    }
    if (failed > 0)
        lines.push_back(Translate("Files that could not be optimized: ") + std::to_string(failed));

    std::string text = Translate(headline);
    // The first line is set off from the headline by a blank line and the others follow directly.
    // With no lines, as when nothing changed but a notice says files were left undone, the
    // headline stands alone.
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i == 0 ? gap : std::string(kCrLf)) + lines[i];
    if (failed > 0)
        text += gap + Translate("The processing log lists them with the reasons.");
    return text;
}

// Closes the run for the user. The cap on kept originals is applied first, because the notices it
// adds have to be in the results before they are shown at the end.
void RunController::Timer1Timer()
{
    RunResults& results = *m_env.results;
    const GridId grid = gridFor(m_choices.kind);
    const std::string keptRun = keptRunId();
    if (!keptRun.empty()) {
        // The cap counts every run's originals; the oldest go first, never this run's.
        for (const std::string& dropped : applyKeptOriginalsCap(m_env.dataFolder, m_env.keptOriginalsCap, keptRun))
            results.AddRunNotice(ReplaceAll(Translate("The originals kept by run %s were removed to stay within "
                                                      "the size limit for kept originals."),
                                             "%s", dropped),
                                  false);
    }
    // A run that failed files or was stopped is reported even when no size changed; a
    // preview writes no report.
    if (!m_choices.preview &&
        (results.total(Total::BytesBefore) != results.total(Total::BytesAfter) ||
         results.total(Total::ArchiveBytesBefore) != results.total(Total::ArchiveBytesAfter) ||
         !results.failedFiles().empty() || m_stopped || !keptRun.empty() || results.convertedArchives() > 0)) {
        try {
            ProcessingLogReport report = ReportFromResults(results, grid, gridHeader(grid));
            // Left unset for a run that went through, which is how the report tells the two apart.
            if (m_stopped)
                report.stopped = RunProgress{m_filesDone, m_filesTotal, m_choices.kind == RunKind::Bsa};
            report.keptRunId = keptRun;
            if (m_context)
                report.edition = m_context->edition;
            // The name is put directly behind dataFolder, which must therefore end in a separator.
            WriteProcessingLog(report, m_env.dataFolder + kProcessingLogFileName);
        } catch (const std::exception& e) {
            // The run's work is done; a log that cannot be written is said, not fatal.
            m_host.showMessage(e.what());
        }
    }
    // Stopped before the closing text is set, so that no tick comes after it.
    m_host.stopProgressTimer();
    m_host.setProgressText(finalProgressText());
    // A stopped run leaves the bar where it stood instead of filling it.
    if (!m_stopped) {
        ProgressView done;
        done.fraction = 1;
        m_host.setProgress(done);
    }
    // start() has by then emptied the results the summary and notices are read from, so they are
    // left out.
    if (m_running)
        return; // a new run has already started
    m_host.showMessage(summaryText());
    m_host.showNotices(results.runNotices());
    if (!results.failedFiles().empty())
        m_host.showProblems();
}

} // namespace qrvl
