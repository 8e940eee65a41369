#pragma once

// The run controller without its widgets: start and stop, the progress text, the drain
// check and the finishing step with its summary. The main window's button and timers and
// qrvl-cli drive this same code; the host only shows what it decides.
// Every member runs on the one thread that drives the runs (the user-interface thread).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "work/ArchiveRun.h"
#include "run/FileDispatcher.h"
#include "run/RunLock.h"
#include "work/Workers.h"

namespace qrvl {

class TThreadsafeInifile;
class KeptOriginals;
class ExclusionRules;

// Where a run stands, for a progress bar: by bytes of the files looked at; a BSA run by
// archive and, inside the archive in work, by the bytes of its files.
struct ProgressView {
    double fraction = 0;           // 0 to 1
    std::int64_t secondsLeft = -1; // -1: not known yet (the first seconds of a run)
    std::string currentFile;       // full path of the file taken up last; may be empty
    std::string archive;           // BSA: full path of the archive in work
};

// "About 2 min 5 s left" and its kin, translated.
std::string timeLeftText(std::int64_t seconds);

// What the controller asks of the window (or the command line).
class RunHost {
public:
    virtual ~RunHost() = default;
    // The controls' enabled state and the button (caption "Optimize!" / "Stop"). Enabling
    // also turns the finishing timer on (100 ms); locking turns the progress timer on.
    virtual void LockControls(bool enable) = 0;
    virtual void setDrainWatcher(bool on) = 0;   // Timer2
    virtual void stopProgressTimer() = 0;        // Timer3 off
    virtual void setProgressText(const std::string& text) = 0; // the status label
    virtual void showMessage(const std::string& text) = 0;     // already translated
    // A run's end-of-run notice (RunResults::AddRunNotice); qrvl-cli puts it on stderr.
    virtual void showNotice(const std::string& text) { showMessage(text); }
    // All of a run's notices at its end. By default one notice that lists them all
    // (CombineNotices), so seven failed archives make one box, not seven.
    virtual void showNotices(const std::vector<std::string>& notices);
    virtual void repaintGrid(GridId) {}
    // The progress bar: while a run goes on, and once more when it has ended.
    virtual void setProgress(const ProgressView&) {}
    // Stop was pressed: the button says so at once, before the jobs in hand have ended.
    virtual void stopping() {}
    // After the summary of a run that failed files: the list of them with their reasons
    // (the window's Problems view; qrvl-cli has printed them already).
    virtual void showProblems() {}
    // Runs the call later on the thread that drives the runs (the user-interface thread).
    // Called from a run's own thread; never waits for the call to run.
    virtual void post(std::function<void()> call) = 0;
};

// The choices a run starts from, read from the controls when "Optimize!" is pressed.
struct RunChoices {
    RunKind kind = RunKind::Dds;
    bool standalone = false;
    std::string folderText; // ends with '/' when set
    int threads = 1;    // the box of the run's kind
    int ddsThreads = 1; // a BSA run takes one of the two boxes by its content option
    int nifThreads = 1;
    int contentOption = 0;
    bool modelSpaceNormals = false;
    // The stored choice (GameEdition in settings, --game); a game folder's executable wins.
    GameEdition edition = GameEdition::OriginalEdition;
    bool useBC7 = true;         // UseBC7: Special Edition runs write BC7 instead of DXT5
    bool keepOriginals = false; // keep what the run replaces, for "Undo last run"
    bool preview = false;       // decide and measure only; write nothing
};

// What lives as long as the program: the stores, the rows, the workers.
struct RunEnvironment {
    std::string programFolder; // ends with '/'
    std::string dataFolder;    // ends with '/'
    TThreadsafeInifile* hashStore = nullptr;
    FingerprintStore* fingerprints = nullptr; // beside hashStore; may be null
    RunResults* results = nullptr;
    Workers workers;
    TraceFn trace;                 // set in debug mode only
    ExclusionFn isTextureExcluded; // empty: nothing excluded
    ExclusionFn isMeshExcluded;
    int gateSlots = 0; // running slots of a pool; 0: one per processor
    std::int64_t keptOriginalsCap = 2LL << 30; // bytes all kept originals may take
    std::int64_t meshToolTimeLimitMs = 0;      // 0: the mesh worker's own limit
    // Checks the exclusion lists a run of these choices uses; returns the translated
    // message naming the bad mask, or "" when every mask is well formed. Empty: no check.
    std::function<std::string(const RunChoices&)> checkMasks;
    // The clock in microseconds (elapsed and remaining times); empty: GetMicroseconds.
    std::function<std::int64_t()> clock;
};

// The archive filter: the game's own archives (of either edition), the official add-ons',
// the Creation Club's and the unofficial patches' are never repacked. Matched against the whole path, ignoring case.
extern const std::vector<std::string> kArchiveFilterMasks;
// The Special Edition's own archives, matched against the file name alone.
extern const std::vector<std::string> kSpecialEditionArchiveMasks;
bool isFilteredArchive(const std::string& path);

// The check RunEnvironment::checkMasks makes in the window and qrvl-cli: the user lists of
// `rules` that a run of these choices tests against (textures, meshes or both), kept in
// dataFolder. Returns the translated message naming the list file, the line and the mask.
std::string checkUserMasks(ExclusionRules& rules, const RunChoices& choices, const std::string& dataFolder);

// The edition a run of these choices is for: in game-root mode the folder's executable,
// else (standalone, or a folder with neither) the stored choice.
GameEdition runEdition(const RunChoices& choices);

// "No textures found" and its kin for a run that found nothing: the folder searched and,
// in game-root mode over a folder without a Data folder, the standalone mode to try.
std::string nothingFoundText(const RunChoices& choices);

// The files a run of this kind works on, in FindFiles order.
std::vector<std::string> listCandidates(RunKind kind, bool standalone, const std::string& folderText);

// Notices as one text: those that share their first line (the heading) under it once, with
// what follows each below, in the order they came; groups apart by an empty line. Lines
// end with CR LF.
std::string CombineNotices(const std::vector<std::string>& notices);

// The high-resolution clock in microseconds; only differences mean anything.
std::int64_t GetMicroseconds();
// Whole seconds between two clock values, halves to even.
std::int64_t elapsedSeconds(std::int64_t startMicros, std::int64_t nowMicros);

// The grid's header cells as the window shows them (translated).
std::array<std::string, 3> gridHeader(GridId grid);

class RunController {
public:
    RunController(RunHost& host, RunEnvironment env);
    ~RunController(); // waits for the jobs in hand of a run still going
    RunController(const RunController&) = delete;
    RunController& operator=(const RunController&) = delete;

    // Button2Click: starts a run when idle, stops it when running.
    void Button2Click(const RunChoices& choices);
    // Starting alone. False when nothing started (the message was shown).
    bool start(const RunChoices& choices);
    void stop();

    // LockControls(enable) with the run state (the button's tag) kept here.
    void LockControls(bool enable);
    bool running() const { return m_running; }
    // The last run was ended by Stop (or Ctrl+C), not by running out of work.
    bool stopped() const { return m_stopped; }
    // Files (archives in a BSA run) the last run dealt with, and how many it had.
    int filesDone() const { return m_filesDone; }
    int filesTotal() const { return m_filesTotal; }

    // Timer3: the progress text, or nothing when the label keeps its text.
    std::optional<std::string> progressText() const;
    // Where the run stands; nothing while no run goes on.
    std::optional<ProgressView> progressView() const;
    void Timer3Timer();
    // Timer2: ends a drained DDS or NIF run. True when it did.
    bool Timer2Timer();
    // Timer1: the finishing step (log entry, final text, summary). The host turns Timer1
    // off before calling it.
    void Timer1Timer();

    // The summary message of the last finishing step's table (no side effects).
    std::string summaryText() const;
    // The run id of the last run's kept originals; empty when it kept none.
    std::string keptRunId() const;
    std::string finalProgressText() const;

    // Read by the archive workflow and the progress text.
    const RunChoices& choices() const { return m_choices; }
    std::shared_ptr<const RunContext> context() const { return m_context; }
    RunEnvironment& environment() { return m_env; }
    TThreadFileLog* fileDispatcher() const { return FileDispatcher.get(); }

    // Starts a BSA run's archive workflow on a thread of its own, which the controller
    // keeps and joins. The workflow works with `archives` by its rules (run/ArchiveRun.h)
    // and ends with postArchiveWorkflowEnded from its thread. Every controller that runs
    // BSA runs has one (installArchiveWorkflow; tests give their own): a BSA run without
    // it is a programming error.
    using ArchiveWorkflowStart = std::function<std::unique_ptr<RunThread>(RunController&, ArchiveRun& archives)>;
    void setArchiveWorkflow(ArchiveWorkflowStart start) { m_startArchiveWorkflow = std::move(start); }
    // The state a BSA run shares with its workflow, for reading on this thread.
    const ArchiveRun& archiveRun() const { return m_archiveRun; }
    // From the workflow's thread: the workflow has ended; this thread then joins it and
    // returns the controls. Safe while the controller is being destroyed (the call is then
    // dropped).
    void postArchiveWorkflowEnded();

private:
    void archiveWorkflowEnded();
    std::shared_ptr<const RunContext> makeContext(const RunChoices& choices) const;
    void endDispatcher();
    std::int64_t now() const { return m_env.clock ? m_env.clock() : GetMicroseconds(); }
    void flushHashStore();

    RunHost& m_host;
    RunEnvironment m_env;
    // Posted calls hold a weak reference: a call arriving after the controller is gone
    // does nothing.
    std::shared_ptr<RunController*> m_self = std::make_shared<RunController*>(this);
    RunChoices m_choices;
    std::shared_ptr<const RunContext> m_context;
    std::unique_ptr<TThreadFileLog> FileDispatcher;
    std::shared_ptr<KeptOriginals> m_kept; // this run's originals, when kept
    bool m_running = false;
    bool m_stopped = false;
    int m_filesDone = 0;
    int m_filesTotal = 0;
    RunLock m_lock; // held from the start of a run until its controls come back
    std::int64_t m_runStartTime = 0;
    std::int32_t m_progressTotal = 0; // DDS and NIF runs: the files less one
    ArchiveRun m_archiveRun;
    ArchiveWorkflowStart m_startArchiveWorkflow;
    std::unique_ptr<RunThread> m_workThread; // the archive workflow's
};

} // namespace qrvl
