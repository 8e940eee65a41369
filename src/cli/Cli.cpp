#include "cli/Cli.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "app/DebugTrace.h"
#include "app/Folders.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "archives/ArchiveWorkflow.h"
#include "common/Version.h"
#include "exclusions/Exclusions.h"
#include "hashes/HashStore.h"
#include "platform/SystemInfo.h"
#include "run/RunController.h"

namespace qrvl::cli {

namespace {

struct Options {
    std::optional<int> clearKind; // 0..3
    RunKind kind = RunKind::Dds;
    bool standalone = false;
    std::optional<int> threads;
    int content = kDefaultBSAoption;
    bool msn = false;
    std::string dataFolder;
    bool debug = false;
    bool confirmBackup = false;
    std::optional<std::string> folder;
};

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
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

int wholeNumber(const std::string& option, const std::string& text, int low, int high)
{
    const auto n = strToInt(text);
    if (!n || *n < low || *n > high)
        throw UsageError{option + " takes a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\""};
    return *n;
}

Options parse(const std::vector<std::string>& args)
{
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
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
            for (int k = 0; k < 4; ++k)
                if (v == kinds[k])
                    o.clearKind = k;
            if (!o.clearKind)
                throw UsageError{"--clear-hashes is dds, nif, bsa or all, not \"" + v + "\""};
        } else if (a == "-h" || a == "--help") {
            throw InfoRequest{usageText()};
        } else if (a == "--version") {
            throw InfoRequest{std::string("qrvl-cli ") + kVersion + "\n"};
        } else if (a.starts_with("-") && a != "-") {
            throw UsageError{"unknown option " + a};
        } else if (o.folder) {
            throw UsageError{"one folder only"};
        } else {
            o.folder = a;
        }
    }
    if (o.clearKind && o.folder)
        throw UsageError{"--clear-hashes takes no folder"};
    if (!o.clearKind && !o.folder)
        throw UsageError{"which folder?"};
    return o;
}

// Prints the rows in grid order, each once its three cells are set: an archive's row is
// completed after the rows of its inner files, and still comes first. On a terminal the
// progress line is cleared first, so a row never runs on from it.
class PrintingRows : public RowSink {
public:
    explicit PrintingRows(CliIo& io) : m_io(io) {}
    void gridCleared(GridId) override
    {
        m_complete.clear();
        m_next = 1;
    }
    void rowChanged(GridId, int index, const ResultRow& row, bool complete) override
    {
        if (!complete || index < m_next)
            return;
        m_complete[index] = row;
        for (auto it = m_complete.find(m_next); it != m_complete.end(); it = m_complete.find(m_next)) {
            if (m_io.errIsTerminal)
                m_io.err << "\r\x1b[K" << std::flush;
            m_io.out << it->second.name << '\t' << it->second.before << '\t' << it->second.after << std::endl;
            m_complete.erase(it);
            ++m_next;
        }
    }
    void selectLastRow(GridId) override {}

private:
    CliIo& m_io;
    std::map<int, ResultRow> m_complete; // complete rows waiting for an earlier one
    int m_next = 1;
};

class CliHost : public RunHost {
public:
    explicit CliHost(CliIo& io) : m_io(io) {}
    void LockControls(bool enable) override
    {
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
    void post(std::function<void()> call) override
    {
        std::lock_guard lock(m_postedLock);
        m_posted.push_back(std::move(call));
    }
    // The calls posted from a run's thread, on the thread that drives the run.
    void runPosted()
    {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(m_postedLock);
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
    std::mutex m_postedLock;
    std::vector<std::function<void()>> m_posted;
};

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

} // namespace

std::string usageText()
{
    return "usage: qrvl-cli [--kind dds|nif|bsa] [--standalone] [--threads N] [--bsa-content 0|1|2] [--msn]\n"
           "                [--data-folder DIR] [--debug] [--confirm-backup] FOLDER\n"
           "       qrvl-cli --clear-hashes dds|nif|bsa|all [--data-folder DIR]\n"
           "       qrvl-cli --help | --version\n"
           "exit codes: 0 done, 1 usage error, 2 not started, 3 files could not be optimized, 4 stopped\n";
}

int runCli(const std::vector<std::string>& args, CliIo io, const Workers& workers)
{
    Options o;
    try {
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
    try {
        app.programFolder = GetProgramFolder();
        app.dataFolder = o.dataFolder.empty() ? GetLocalAppDataFolder() + kDataFolderName : withTrailingSlash(o.dataFolder);
        std::filesystem::create_directories(app.dataFolder);
        std::filesystem::create_directories(app.dataFolder + kArchiveWorkFolderName);
        app.SettingsFile = std::make_unique<IniFile>(app.dataFolder + kSettingsFileName);
        app.HashStore = openHashStore(app.dataFolder);
        app.BaseListStore = std::make_shared<TThreadsafeInifile>(app.dataFolder + kBaseListFileName, itInifile);
        app.selectStartupLanguage(platform::systemPrimaryLanguageId());
    } catch (const std::exception& e) {
        io.err << "qrvl-cli: " << e.what() << '\n';
        return kExitNotStarted;
    }

    if (o.clearKind) {
        CliClearUi ui(io);
        try {
            ClearHashes(*o.clearKind, *app.HashStore, ui);
        } catch (const std::exception& e) {
            io.err << "qrvl-cli: " << e.what() << '\n';
            return kExitNotStarted;
        }
        return kExitDone;
    }

    // The backup confirmation holds here as in the window.
    app.readStartState();
    if (!app.backupConfirmed) {
        if (!o.confirmBackup) {
            io.err << forTerminal(Translate(kBackupWarningCaption)) << "\n"
                   << forTerminal(Translate(kBackupWarningText)) << "\n"
                   << "Run again with --confirm-backup to confirm.\n";
            return kExitNotStarted;
        }
        try {
            app.SettingsFile->WriteString(kSectionMain, kKeyBackupWarn, "1");
        } catch (const std::exception& e) {
            io.err << "qrvl-cli: " << e.what() << '\n';
            return kExitNotStarted;
        }
    }

    // The same user lists and base list the window uses.
    ExclusionRules& rules = ProgramExclusions();
    rules.useBaseListStore(app.BaseListStore);
    UserListFile(rules.userTextures(), app.dataFolder + kTextureMasksFileName).load();
    UserListFile(rules.userMeshes(), app.dataFolder + kMeshMasksFileName).load();

    // --debug is the window's "debug" parameter: the program's debug trace, shown on stderr.
    int traceListener = 0;
    TraceFn trace;
    if (o.debug) {
        switchDebugModeOn();
        traceListener = debugTrace().subscribe([&io](const std::string& line) { io.err << line << '\n'; });
        trace = [](std::string_view line) { traceLine(line); };
    }

    RunResults results;
    PrintingRows rows(io);
    results.setSink(&rows);

    RunEnvironment env;
    env.programFolder = app.programFolder;
    env.dataFolder = app.dataFolder;
    env.hashStore = app.HashStore.get();
    env.results = &results;
    env.workers = workers;
    env.trace = trace;
    env.isTextureExcluded = [](const std::string& f) { return IsTextureExcluded(f); };
    env.isMeshExcluded = [](const std::string& f) { return IsMeshExcluded(f); };
    env.checkMasks = [&rules, &app](const RunChoices& c) { return checkUserMasks(rules, c, app.dataFolder); };

    RunChoices choices;
    choices.kind = o.kind;
    choices.standalone = o.standalone;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(*o.folder, ec);
    choices.folderText = o.folder->empty() ? std::string() : withTrailingSlash(ec ? *o.folder : absolute.string());
    const ThreadDefaults defaults = threadDefaultsFor(platform::processorCount());
    const char* entry = o.kind == RunKind::Nif ? kNIFThreadEntries[defaults.nif] : kDDSThreadEntries[defaults.dds];
    choices.threads = o.threads ? *o.threads : *strToInt(entry);
    // --threads stands for both boxes; without it each box has its default.
    choices.ddsThreads = o.threads ? *o.threads : *strToInt(kDDSThreadEntries[defaults.dds]);
    choices.nifThreads = o.threads ? *o.threads : *strToInt(kNIFThreadEntries[defaults.nif]);
    choices.contentOption = o.content;
    choices.modelSpaceNormals = o.msn;

    CliHost host(io);
    int code = kExitDone;
    {
        RunController controller(host, env);
        installArchiveWorkflow(controller);
        if (!controller.start(choices)) {
            for (const auto& m : host.messages)
                io.err << m << '\n';
            code = kExitNotStarted;
        } else {
            using namespace std::chrono;
            auto nextSecond = steady_clock::now() + seconds(1);
            while (!host.finishDue) {
                std::this_thread::sleep_for(milliseconds(100));
                host.runPosted();
                if (io.stop && io.stop->load() && controller.running())
                    controller.stop();
                if (steady_clock::now() >= nextSecond) {
                    controller.Timer3Timer();
                    nextSecond += seconds(1);
                }
                controller.Timer2Timer();
            }
            std::this_thread::sleep_for(milliseconds(100));
            controller.Timer1Timer();
            if (io.errIsTerminal)
                io.err << "\r\x1b[K" << std::flush;
            io.out << host.progress << '\n';
            for (const auto& m : host.messages)
                io.out << m << '\n';
            io.out << std::flush;
            for (const auto& n : host.notices)
                io.err << "qrvl-cli: " << n << '\n';
            const std::vector<FailedFile> failed = results.failedFiles();
            for (const FailedFile& f : failed)
                io.err << "qrvl-cli: could not optimize " << f.path << ": " << f.reason << '\n';
            if (controller.stopped())
                code = kExitStopped;
            else if (!failed.empty())
                code = kExitFailedFiles;
        }
    }
    results.setSink(nullptr);
    if (traceListener)
        debugTrace().unsubscribe(traceListener);
    return code;
}

} // namespace qrvl::cli
