/*
 * Turns a command line into one action and an exit code: a run over a folder, or listing, undoing
 * or forgetting what the data folder holds. runCli parses first, then opens the data folder, and
 * for a run asks for the backup confirmation before it makes a controller. The controller answers
 * through CliHost, which collects texts and calls posted from other threads, while result rows
 * reach PrintingRows. driveRun calls the timer methods and the posted calls on one thread until
 * the host's controls are unlocked, then prints the end. Rows and summaries go to io.out, the
 * progress line to io.err.
 */
#include "cli/Cli.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "app/DebugTrace.h"
#include "backups/KeptOriginals.h"
#include "backups/UndoTexts.h"
#include "app/Folders.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "front/FrontStart.h"
#include "common/Version.h"
#include "exclusions/Exclusions.h"
#include "hashes/HashStore.h"
#include "platform/SystemInfo.h"
#include "run/RunController.h"

namespace qrvl::cli {

namespace {

// What parse() read. The optional fields keep "not given" apart from a value, so that choicesOf
// can fall back on defaults or stored settings for them.
struct Options {
    std::optional<HashKind> clearKind;
    RunKind kind = RunKind::Dds;
    bool standalone = false;
    std::optional<int> threads;
    int content = kDefaultBSAoption;
    bool msn = false;
    std::optional<GameEdition> edition; // --game; else the stored choice
    std::string dataFolder;
    bool debug = false;
    bool confirmBackup = false;
    bool keepOriginals = false;
    bool noBc7 = false;
    bool dryRun = false;
    bool json = false;
    bool listRuns = false;
    bool undo = false;
    std::string undoRun; // empty: the last run
    // Always set when no other action was chosen, which choicesOf relies on. An empty argument
    // still counts as a folder given.
    std::optional<std::string> folder;
};

// Thrown out of parse(); runCli prints the text above the usage and returns kExitUsage.
struct UsageError {
    std::string what;
};

// --help and --version: the answer goes to stdout and the program ends well.
struct InfoRequest {
    std::string text;
};

// Message boxes carry CR LF; a terminal wants plain line feeds.
std::string forTerminal(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before a LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR
        // stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    // The bytes are taken as unsigned: as a signed char a UTF-8 byte such as 0xC3 would be
    // negative, pass the test below 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c); // UTF-8 passes through
            }
        }
    }
    return out + "\"";
}

// Both bounds are allowed values. Text that is no number and a number out of range end in the same
// UsageError, which names the option and the range.
int wholeNumber(const std::string& option, const std::string& text, int low, int high)
{
    const auto n = strToInt(text);
    if (!n || *n < low || *n > high)
        throw UsageError{option + " takes a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\""};
    return *n;
}

// Goes through the arguments once, left to right, and checks combinations only at the end. When an
// option is repeated the later value wins, but a second folder is an error.
Options parse(const std::vector<std::string>& args)
{
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps i onto the value, so the loop's own ++i then passes it: for "--threads 8" the "8"
        // is never looked at as a folder. The next argument is taken whatever it looks like, so
        // "--data-folder --json" names a folder "--json".
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError{a + " needs a value"};
            return args[++i];
        };
        if (a == "--kind") {
            const std::string& v = value();
            if (v == "dds")
                o.kind = RunKind::Dds;
            else if (v == "nif")
                o.kind = RunKind::Nif;
            else if (v == "bsa")
                o.kind = RunKind::Bsa;
            else
                throw UsageError{"--kind is dds, nif or bsa, not \"" + v + "\""};
        } else if (a == "--standalone") {
            o.standalone = true;
        } else if (a == "--threads") {
            o.threads = wholeNumber(a, value(), 1, 256);
        } else if (a == "--bsa-content") {
            o.content = wholeNumber(a, value(), 0, 2);
        } else if (a == "--msn") {
            o.msn = true;
        } else if (a == "--game") {
            const std::string& v = value();
            if (v == "le")
                o.edition = GameEdition::OriginalEdition;
            else if (v == "se")
                o.edition = GameEdition::SpecialEdition;
            else
                throw UsageError{"--game is le or se, not \"" + v + "\""};
        } else if (a == "--data-folder") {
            o.dataFolder = value();
            if (o.dataFolder.empty())
                throw UsageError{"--data-folder needs a folder"};
        } else if (a == "--debug") {
            o.debug = true;
        } else if (a == "--confirm-backup") {
            o.confirmBackup = true;
        } else if (a == "--clear-hashes") {
            const std::string& v = value();
            static const char* kinds[] = {"dds", "nif", "bsa", "all"};
            // The position in kinds is cast to HashKind, so this list must stay in the order of
            // that enum. An unknown word leaves clearKind unset, which the test after the loop
            // turns into an error.
            for (int k = 0; k < 4; ++k)
                if (v == kinds[k])
                    o.clearKind = static_cast<HashKind>(k);
            if (!o.clearKind)
                throw UsageError{"--clear-hashes is dds, nif, bsa or all, not \"" + v + "\""};
        } else if (a == "--no-bc7") {
            o.noBc7 = true;
        } else if (a == "--keep-originals") {
            o.keepOriginals = true;
        } else if (a == "--dry-run") {
            o.dryRun = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--list-runs") {
            o.listRuns = true;
        } else if (a == "--undo") {
            o.undo = true;
            // An optional run id; a run id never starts with '-'.
            if (i + 1 < args.size() && !args[i + 1].starts_with("-"))
                o.undoRun = args[++i];
        } else if (a == "-h" || a == "--help") {
            // Thrown at once, so only what stands before it is checked: "--help --threads 0"
            // prints the help, "--threads 0 --help" is a usage error.
            throw InfoRequest{helpText()};
        } else if (a == "--version") {
            throw InfoRequest{std::string("qrvl-cli ") + kVersion + "\n"};
        } else if (a.starts_with("-") && a != "-") {
            // A single "-" is not an option here; it falls through and is taken as the folder's
            // name.
            throw UsageError{"unknown option " + a};
        } else if (o.folder) {
            throw UsageError{"one folder only"};
        } else {
            o.folder = a;
        }
    }
    // Each of the three actions adds one. None means a run, which needs a folder; one means that
    // action, which takes no folder; two or more is an error.
    const int actions = int(o.clearKind.has_value()) + int(o.undo) + int(o.listRuns);
    if (actions > 1)
        throw UsageError{"--clear-hashes, --undo and --list-runs go alone"};
    if (actions == 1 && o.folder)
        throw UsageError{"--clear-hashes, --undo and --list-runs take no folder"};
    if (actions == 0 && !o.folder)
        throw UsageError{"which folder?"};
    if (o.dryRun && o.keepOriginals)
        throw UsageError{"--dry-run writes nothing, so it keeps no originals"};
    return o;
}

const char* kindName(GridId grid)
{
    // Indexed by the value of GridId, so the order here must follow that enum.
    static const char* names[] = {"dds", "nif", "bsa"};
    return names[static_cast<int>(grid)];
}

// Prints the rows in grid order, each once its three cells are set (an archive's row is
// completed after the rows of its inner files, and still comes first): three
// tab-separated cells, or one JSON object. On a terminal the progress line is cleared
// first, so a row never runs on from it.
class PrintingRows : public RowSink {
public:
    PrintingRows(CliIo& io, bool json, bool preview) : m_io(io), m_json(json), m_preview(preview) {}
    void gridCleared(GridId) override
    {
        // Numbering starts anew with each cleared grid. Row 1 is the first that is printed; an
        // index below m_next is passed over in rowChanged.
        m_complete.clear();
        m_next = 1;
    }
    void rowChanged(GridId grid, int index, const ResultRow& row, bool complete) override
    {
        // A row already printed cannot be taken back from the output, so later changes to it are
        // ignored, as are rows with cells still open.
        if (!complete || index < m_next)
            return;
        // A waiting row that is reported again overwrites its earlier state, so the newest one is
        // printed.
        m_complete[index] = row;
        // Prints as far as the rows follow on without a gap. If rows 2 and 3 are complete while
        // row 1 is open, nothing is printed; once row 1 is complete, all three come out and m_next
        // becomes 4.
        for (auto it = m_complete.find(m_next); it != m_complete.end(); it = m_complete.find(m_next)) {
            if (m_io.errIsTerminal)
                m_io.err << "\r\x1b[K" << std::flush;
            print(grid, it->second);
            m_complete.erase(it);
            ++m_next;
        }
    }
    void selectLastRow(GridId) override {}
    // Rows after an open one wait here, so taken-back rows were never printed.
    void rowsDiscarded(GridId, int firstRow) override
    {
        // Drops the waiting rows from firstRow on, as their numbers may be given out again. m_next
        // goes back only when it lies beyond firstRow; otherwise earlier rows are still awaited
        // and it stays.
        m_complete.erase(m_complete.lower_bound(firstRow), m_complete.end());
        m_next = std::min(m_next, firstRow);
    }

private:
    void print(GridId grid, const ResultRow& row)
    {
        std::ostream& out = m_io.out;
        if (!m_json) {
            // std::endl flushes every row, so a program reading through a pipe sees it as soon as
            // it is printed.
            out << row.name << '\t' << row.before << '\t' << row.after << std::endl;
            return;
        }
        const RowDetail& d = row.detail;
        // The path falls back on the name cell when the detail has none. The outcome takes its
        // wording from two questions, whether the file grew and whether this is a preview: a file
        // that grew gives "would grow" in a dry run and "grew" otherwise. The reason is always
        // empty here; it is there so that rows have the same key as the failed files' objects.
        out << "{\"kind\":" << jsonString(kindName(grid))
            << ",\"path\":" << jsonString(d.path.empty() ? row.name : d.path)
            << ",\"name\":" << jsonString(row.name)
            << ",\"formatBefore\":" << jsonString(d.formatBefore) << ",\"sizeBefore\":" << jsonSize(d.sizeBefore)
            << ",\"formatAfter\":" << jsonString(d.formatAfter) << ",\"sizeAfter\":" << jsonSize(d.sizeAfter)
            << ",\"widthBefore\":" << jsonSize(d.widthBefore) << ",\"heightBefore\":" << jsonSize(d.heightBefore)
            << ",\"widthAfter\":" << jsonSize(d.widthAfter) << ",\"heightAfter\":" << jsonSize(d.heightAfter)
            << ",\"before\":" << jsonString(row.before) << ",\"after\":" << jsonString(row.after)
            << ",\"outcome\":" << jsonString(d.grew() ? (m_preview ? "would grow" : "grew") : m_preview ? "would change" : "optimized") << ",\"reason\":\"\"}"
            << std::endl;
    }
    // A negative size or dimension stands for unknown and becomes null, while 0 is printed as a
    // number.
    static std::string jsonSize(std::int64_t size) { return size < 0 ? "null" : std::to_string(size); }
    CliIo& m_io;
    bool m_json;
    bool m_preview;
    std::map<int, ResultRow> m_complete; // complete rows waiting for an earlier one
    int m_next = 1;
};

// The run's view of its window, without a window. Texts are collected and printed by driveRun at
// the end; only the progress also shows while the run works, and only on a terminal, where "\r"
// and the erase sequence rewrite one line.
class CliHost : public RunHost {
public:
    explicit CliHost(CliIo& io) : m_io(io) {}
    void LockControls(bool enable) override
    {
        // Unlocking the controls is the sign that the run is over. It only sets the flag that ends
        // driveRun's loop; the finishing itself is done there afterwards.
        if (enable)
            finishDue = true; // the 100 ms finishing timer
    }
    void setDrainWatcher(bool) override {}
    void stopProgressTimer() override {}
    void setProgressText(const std::string& text) override
    {
        progress = text;
        if (m_io.errIsTerminal && !text.empty())
            m_io.err << '\r' << text << "\x1b[K" << std::flush;
    }
    void showMessage(const std::string& text) override { messages.push_back(forTerminal(text)); }
    void showNotice(const std::string& text) override { notices.push_back(forTerminal(text)); }
    // Each on its own line of standard error, and its own string in --json.
    void showNotices(const std::vector<std::string>& all) override
    {
        for (const std::string& text : all)
            showNotice(text);
    }
    void post(std::function<void()> call) override
    {
        {
            std::lock_guard lock(m_postedLock);
            m_posted.push_back(std::move(call));
        }
        // Notified after the lock is released, so the woken thread need not wait for it.
        m_postedCv.notify_all();
    }
    // Until a call is posted or the deadline passes.
    void waitForPosted(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_postedLock);
        // The condition is tested under the lock before sleeping, so a call posted before this
        // wait began is not missed, and a wake-up without cause goes back to sleep.
        m_postedCv.wait_until(lock, deadline, [this] { return !m_posted.empty(); });
    }
    // The calls posted from a run's thread, on the thread that drives the run.
    void runPosted()
    {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(m_postedLock);
            // The list is swapped out and the calls run without the lock, so a call may itself use
            // post() without a deadlock. What it posts waits for the next round.
            calls.swap(m_posted);
        }
        for (auto& call : calls)
            call();
    }

    bool finishDue = false;
    std::string progress;
    std::vector<std::string> messages;
    std::vector<std::string> notices;

private:
    CliIo& m_io;
    // Guards m_posted alone. The progress, the texts and finishDue have no lock, so they belong to
    // the thread that drives the run; other threads must reach them through post().
    std::mutex m_postedLock;
    std::condition_variable m_postedCv;
    std::vector<std::function<void()>> m_posted;
};

// Shows the clearing of hashes on a terminal line that hideWait erases. Unlike CliHost it prints a
// message at once, as no end of run follows that would do it.
class CliClearUi : public ClearHashesUi {
public:
    explicit CliClearUi(CliIo& io) : m_io(io) {}
    void showWait(const std::string&, const std::string& label) override { setWaitLabel(label); }
    void setWaitLabel(const std::string& label) override
    {
        if (m_io.errIsTerminal)
            m_io.err << '\r' << label << "\x1b[K" << std::flush;
    }
    void hideWait() override
    {
        if (m_io.errIsTerminal)
            m_io.err << "\r\x1b[K" << std::flush;
    }
    void showMessage(const std::string& text) override { m_io.out << forTerminal(text) << std::endl; }

private:
    CliIo& m_io;
};

// The failed files, then one summary object.
void printJsonEnd(std::ostream& out, const RunResults& results, GridId grid, bool preview, const std::string& keptRun,
    const CliHost& host)
{
    // The optimized rows were already printed by PrintingRows, so this adds only what is known at
    // the end. The summary must stay the last object, and its keptRun is null when the run kept no
    // originals.
    const auto failed = results.failedFiles();
    for (const FailedFile& f : failed)
        out << "{\"kind\":" << jsonString(kindName(grid)) << ",\"path\":" << jsonString(f.path)
            << ",\"outcome\":\"failed\",\"reason\":" << jsonString(f.reason) << "}\n";
    out << "{\"kind\":\"summary\",\"run\":" << jsonString(kindName(grid)) << ",\"preview\":" << (preview ? "true" : "false")
        << ",\"rows\":" << results.resultRowCount(grid) << ",\"failed\":" << failed.size()
        << ",\"sizeBefore\":" << results.total(Total::BytesBefore) << ",\"sizeAfter\":" << results.total(Total::BytesAfter)
        << ",\"archiveSizeBefore\":" << results.total(Total::ArchiveBytesBefore)
        << ",\"archiveSizeAfter\":" << results.total(Total::ArchiveBytesAfter)
        << ",\"keptRun\":" << (keptRun.empty() ? std::string("null") : jsonString(keptRun))
        << ",\"progress\":" << jsonString(host.progress) << ",\"messages\":[";
    for (std::size_t i = 0; i < host.messages.size(); ++i)
        out << (i ? "," : "") << jsonString(host.messages[i]);
    out << "],\"notices\":[";
    for (std::size_t i = 0; i < host.notices.size(); ++i)
        out << (i ? "," : "") << jsonString(host.notices[i]);
    out << "]}\n";
}

int listRuns(const AppContext& app, const Options& o, CliIo& io)
{
    // Comes oldest first, as listKeptRuns gives it. In the text form the fourth column exists only
    // for a run that was undone. No runs at all means no output and still kExitDone.
    for (const KeptRun& run : listKeptRuns(app.dataFolder)) {
        if (o.json)
            io.out << "{\"run\":" << jsonString(run.id) << ",\"files\":" << run.files << ",\"size\":" << run.bytes
                   << ",\"undone\":" << (run.undone ? "true" : "false") << "}\n";
        else
            io.out << run.id << '\t' << run.files << '\t' << run.bytes << (run.undone ? "\tundone" : "") << '\n';
    }
    io.out << std::flush;
    return kExitDone;
}

int undoRun(AppContext& app, const Options& o, CliIo& io)
{
    std::string run = o.undoRun;
    // Without an id the newest run not yet undone is taken. Having none is reported as
    // kExitNotStarted, the same as an unknown id below.
    if (run.empty()) {
        const auto last = lastKeptRun(app.dataFolder);
        if (!last) {
            io.err << "qrvl-cli: " << forTerminal(Translate(kNoRunToUndoText)) << '\n';
            return kExitNotStarted;
        }
        run = *last;
    }
    UndoReport report;
    try {
        report = undoKeptRun(app.dataFolder, run, app.HashStore.get());
    } catch (const std::exception& e) {
        io.err << "qrvl-cli: " << e.what() << '\n';
        return kExitNotStarted;
    }
    if (!report.found) {
        io.err << "qrvl-cli: no run " << run << " with kept originals\n";
        return kExitNotStarted;
    }
    // Restored files are listed one by one only in JSON; the text form just gives the summary.
    // Files not restored are named in both, in the text form on standard error.
    for (const std::string& path : report.restored) {
        if (o.json)
            io.out << "{\"kind\":\"undo\",\"path\":" << jsonString(path) << ",\"outcome\":\"restored\",\"reason\":\"\"}\n";
    }
    for (const NotRestored& n : report.notRestored) {
        if (o.json)
            io.out << "{\"kind\":\"undo\",\"path\":" << jsonString(n.path) << ",\"outcome\":\"not restored\",\"reason\":"
                   << jsonString(n.reason) << "}\n";
        else
            io.err << "qrvl-cli: " << n.path << ": " << Translate(n.reason) << '\n';
    }
    const std::string text = forTerminal(undoSummaryText(run, report));
    if (o.json)
        io.out << "{\"kind\":\"summary\",\"run\":" << jsonString(run) << ",\"restored\":" << report.restored.size()
               << ",\"notRestored\":" << report.notRestored.size() << ",\"message\":" << jsonString(text) << "}\n";
    else
        io.out << text << '\n';
    io.out << std::flush;
    // A partly successful undo counts as failed files, so a script can tell it from a full one by
    // the exit code alone.
    return report.notRestored.empty() ? kExitDone : kExitFailedFiles;
}

} // namespace

std::string usageText()
{
    // Must be kept in step with parse() and the exit code constants; helpText() starts with this
    // same text.
    return "usage: qrvl-cli [--kind dds|nif|bsa] [--standalone] [--threads N] [--bsa-content 0|1|2] [--msn]\n"
           "                [--game le|se] [--no-bc7] [--keep-originals | --dry-run] [--json]\n"
           "                [--data-folder DIR] [--debug] [--confirm-backup] FOLDER\n"
           "       qrvl-cli --clear-hashes dds|nif|bsa|all [--data-folder DIR]\n"
           "       qrvl-cli --list-runs [--json] [--data-folder DIR]\n"
           "       qrvl-cli --undo [RUN] [--json] [--data-folder DIR]\n"

           "       qrvl-cli --help | --version\n"
           "exit codes: 0 done, 1 usage error, 2 not started, 3 files could not be optimized, 4 stopped\n";
}

std::string helpText()
{
    return usageText() +
           "\n"
           "Makes the DDS textures, NIF meshes or BSA archives of FOLDER smaller in place, as the\n"
           "window's \"Optimize!\" does. Files whose digest is recorded are skipped.\n"
           "\n"
           "  FOLDER              the game's root folder (its Data/textures, Data/meshes or Data/*.bsa\n"
           "                      are worked on), or with --standalone any folder\n"
           "  --kind dds|nif|bsa  what to optimize: textures (the default), meshes or archives\n"
           "  --standalone        FOLDER is not a game folder: every matching file below it\n"
           "  --threads N         workers at once, 1 to 256 (default: by the processor count, as the\n"
           "                      window's thread boxes start)\n"
           "  --bsa-content 0|1|2 inside archives: 0 textures and meshes, 1 textures only (the default),\n"
           "                      2 meshes only\n"
           "  --msn               model-space normal maps (*_msn.dds) to R5G6B5\n"
           "  --game le|se        the game edition when FOLDER does not tell by its executable\n"
           "                      (SkyrimSE.exe, TESV.exe); default: the window's choice, else the\n"
           "                      edition of the stored game folder\n"
           "  --keep-originals    keep every file the run replaces, for --undo\n"
           "  --dry-run           decide and measure only: the rows a run would give; nothing is written\n"
           "  --json              one JSON object a line: each row, each failed file, then a summary\n"
           "  --data-folder DIR   the data folder (settings, hashes, lists, log) instead of the user's\n"
           "  --debug             the debug trace on standard error\n"
           "  --confirm-backup    confirms the backup warning (needed once, as in the window)\n"
           "  --clear-hashes K    forgets the recorded digests of dds, nif, bsa or all files\n"
           "  --list-runs         the runs whose originals are kept, with their file counts and sizes\n"
           "  --undo [RUN]        puts back the originals of the last run that kept them (or of RUN)\n"
           "  --help, -h          this text\n"
           "  --version           the version\n";
}

namespace {

// A folder as typed, made absolute, without its "." steps, so that "qrvl-cli ." names
// /mods/x.dds rather than /mods/./x.dds; ".." stays, as it may lead back through a link.
std::filesystem::path absoluteFolder(const std::string& typed, std::error_code& ec)
{
    std::filesystem::path out;
    // The path is rebuilt part by part: "." typed in /mods is first /mods/. and then /mods. A full
    // lexical clean-up would also turn a/../b into b, which names another place when a is a link.
    for (const auto& part : std::filesystem::absolute(typed, ec))
        if (part != ".")
            out /= part;
    return out;
}

// The data folder opened and settled as the window's start does, and the language chosen.
bool openDataFolder(AppContext& app, const Options& o, CliIo& io)
{
    try {
        std::error_code ec;
        // Opened before the language is chosen. An exception from either step ends the program
        // with its message and kExitNotStarted, before any action has begun.
        app.openDataFolder(GetProgramFolder(),
            o.dataFolder.empty() ? GetLocalAppDataFolder() + kDataFolderName
                                 : absoluteFolder(o.dataFolder, ec).string());
        app.selectStartupLanguage(platform::systemPrimaryLanguageId());
    } catch (const std::exception& e) {
        io.err << "qrvl-cli: " << e.what() << '\n';
        return false;
    }
    return true;
}

int clearHashes(AppContext& app, HashKind kind, CliIo& io)
{
    CliClearUi ui(io);
    try {
        ClearHashes(kind, *app.HashStore, ui, app.Fingerprints.get());
    } catch (const std::exception& e) {
        io.err << "qrvl-cli: " << e.what() << '\n';
        return kExitNotStarted;
    }
    return kExitDone;
}

// The backup confirmation holds here as in the window: false when the run must not start.
bool backupConfirmed(AppContext& app, const Options& o, CliIo& io)
{
    // Must come before the flag is read, as it is what loads the stored state.
    app.readStartState();
    if (app.backupConfirmed)
        return true;
    if (!o.confirmBackup) {
        io.err << forTerminal(Translate(kBackupWarningCaption)) << "\n"
               << forTerminal(Translate(kBackupWarningText)) << "\n"
               << "Run again with --confirm-backup to confirm.\n";
        return false;
    }
    try {
        // Stored, so that later runs pass without the option. If it cannot be written the run does
        // not start.
        app.SettingsFile->WriteString(kSectionMain, kKeyBackupWarn, "1");
    } catch (const std::exception& e) {
        io.err << "qrvl-cli: " << e.what() << '\n';
        return false;
    }
    return true;
}

// What the window's controls would say, from the options and the stored settings.
RunChoices choicesOf(const Options& o, AppContext& app)
{
    RunChoices choices;
    choices.kind = o.kind;
    choices.standalone = o.standalone;
    std::error_code ec;
    const auto absolute = absoluteFolder(*o.folder, ec);
    // An empty argument stays empty instead of becoming a path, and where no absolute path can be
    // made the folder goes on as typed.
    choices.folderText = o.folder->empty() ? std::string() : withTrailingSlash(ec ? *o.folder : absolute.string());
    const ThreadDefaults defaults = threadDefaultsFor(platform::processorCount());
    const char* entry = o.kind == RunKind::Nif ? kNIFThreadEntries[defaults.nif] : kDDSThreadEntries[defaults.dds];
    // Archives take the texture default here, as only NIF runs use the mesh table. The table
    // entries are texts and strToInt's result is used unchecked, so each entry must be a whole
    // number.
    choices.threads = o.threads ? *o.threads : *strToInt(entry);
    // --threads stands for both boxes; without it each box has its default.
    choices.ddsThreads = o.threads ? *o.threads : *strToInt(kDDSThreadEntries[defaults.dds]);
    choices.nifThreads = o.threads ? *o.threads : *strToInt(kNIFThreadEntries[defaults.nif]);
    choices.contentOption = o.content;
    choices.modelSpaceNormals = o.msn;
    // As in the window: the stored choice, whose default is the stored game folder's edition.
    if (!app.storedPathToSkyrim.empty())
        app.foundEdition = editionOfGameFolder(withTrailingSlash(app.storedPathToSkyrim));
    // --game wins over anything stored.
    choices.edition = o.edition ? *o.edition : app.storedEdition();
    choices.keepOriginals = o.keepOriginals;
    // DXT5 in Special Edition runs too: --no-bc7, or UseBC7=0 in the settings.
    choices.useBC7 = !o.noBc7 && readUseBC7(*app.SettingsFile);
    choices.preview = o.dryRun;
    return choices;
}

// Drives a started run to its end as the window's timers do, then prints its end; returns
// the exit code.
int driveRun(RunController& controller, CliHost& host, const RunResults& results, const Options& o, CliIo& io)
{
    using namespace std::chrono;
    auto nextSecond = steady_clock::now() + seconds(1);
    // Each pass waits, looks at the stop flag, runs the posted calls and then the timers. One of
    // those must reach LockControls(true), or the loop does not end.
    while (!host.finishDue) {
        // Woken by the workers' calls and by the run's last job; the stop flag set by
        // a signal is looked at every 100 ms, and before the calls that woke us are run:
        // a signal that came before the run's end was posted stops the run.
        host.waitForPosted(std::min(nextSecond, steady_clock::now() + milliseconds(100)));
        if (io.stop && io.stop->load() && controller.running())
            controller.stop();
        host.runPosted();
        if (steady_clock::now() >= nextSecond) {
            controller.Timer3Timer();
            // Moves on by one second from the time that was due, not from now, so the ticks do not
            // drift. After a delay of three seconds the next passes do not wait and make up one
            // tick each.
            nextSecond += seconds(1);
        }
        controller.Timer2Timer();
    }
    // The window's finishing timer waits 100 ms for the screen; here nothing does.
    controller.Timer1Timer();
    if (io.errIsTerminal)
        io.err << "\r\x1b[K" << std::flush;
    if (o.json) {
        printJsonEnd(io.out, results, gridFor(o.kind), o.dryRun, controller.keptRunId(), host);
    } else {
        io.out << host.progress << '\n';
        for (const auto& m : host.messages)
            io.out << m << '\n';
    }
    io.out << std::flush;
    for (const auto& n : host.notices)
        io.err << "qrvl-cli: " << n << '\n';
    const std::vector<FailedFile> failed = results.failedFiles();
    for (const FailedFile& f : failed)
        io.err << "qrvl-cli: could not optimize " << f.path << ": " << f.reason << '\n';
    // Being stopped outranks failed files: a stopped run returns kExitStopped even when some files
    // failed, and the failed ones were still listed above.
    if (controller.stopped())
        return kExitStopped;
    // Work left undone counts like a failed file, even with an empty list of failures.
    if (!failed.empty() || results.leftUndone())
        return kExitFailedFiles;
    return kExitDone;
}

} // namespace

int runCli(const std::vector<std::string>& args, CliIo io, const Workers& workers)
{
    Options o;
    try {
        // Parsed before anything is opened, so a usage error, --help and --version leave the data
        // folder untouched.
        o = parse(args);
    } catch (const UsageError& e) {
        if (!e.what.empty())
            io.err << "qrvl-cli: " << e.what << '\n';
        io.err << usageText();
        return kExitUsage;
    } catch (const InfoRequest& info) {
        io.out << info.text << std::flush;
        return kExitDone;
    }

    AppContext app;
    if (!openDataFolder(app, o, io))
        return kExitNotStarted;
    // These three need the data folder but change no game folder through a run, so they come
    // before the backup confirmation.
    if (o.listRuns)
        return listRuns(app, o, io);
    if (o.undo)
        return undoRun(app, o, io);
    if (o.clearKind)
        return clearHashes(app, *o.clearKind, io);
    if (!backupConfirmed(app, o, io))
        return kExitNotStarted;

    // The same user lists and base list the window uses.
    ExclusionRules& rules = ProgramExclusions();
    rules.useBaseListStore(app.BaseListStore);
    // Loaded into the program-wide rules before the run environment is made and the run starts.
    UserListFile(rules.userTextures(), app.dataFolder + kTextureMasksFileName).load();
    UserListFile(rules.userMeshes(), app.dataFolder + kMeshMasksFileName).load();

    // --debug is the window's "debug" parameter: the program's debug trace, shown on stderr.
    int traceListener = 0;
    if (o.debug) {
        switchDebugModeOn();
        traceListener = debugTrace().subscribe([&io](const std::string& line) { io.err << line << '\n'; });
    }

    // Declared before the rows that print for it. The sink is a bare pointer, so it is taken out
    // again below before rows goes out of scope.
    RunResults results;
    PrintingRows rows(io, o.json, o.dryRun);
    results.setSink(&rows);

    RunEnvironment env = programRunEnvironment(&app, results, workers);
    refreshRunEnvironment(env, app.SettingsFile.get());
    const RunChoices choices = choicesOf(o, app);

    CliHost host(io);
    int code = kExitNotStarted;
    {
        // The inner block ends the controller's life while the host, the results and the row sink
        // it works with still exist.
        const std::unique_ptr<RunController> controller = makeRunController(host, env);
        if (controller->start(choices))
            code = driveRun(*controller, host, results, o, io);
        else
            for (const auto& m : host.messages)
                io.err << m << '\n';
    }
    results.setSink(nullptr);
    // The listener holds a reference to this function's io, so it must be gone before the return.
    // Zero means that none was added.
    if (traceListener)
        debugTrace().unsubscribe(traceListener);
    return code;
}

} // namespace qrvl::cli
