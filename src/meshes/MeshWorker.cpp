#include "meshes/MeshWorker.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <functional>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "app/Folders.h"
#include "app/ThreadsafeInifile.h"
#include "backups/KeptOriginals.h"
#include "backups/PreviewCopy.h"
#include "common/ToolLife.h"
#include "common/AsciiCase.h"
#include "common/AtomicFile.h"
#include "common/MeshToolExit.h"
#include "common/ReadOnly.h"
#include "hashes/Fingerprints.h"
#include "hashes/HashStore.h"
#include "platform/Process.h"
#include "work/DeferredFinish.h"
#include "work/SlotGate.h"
#include "translation/Translation.h"
#include "work/Tools.h"

namespace qrvl {

namespace {

// Named as the dispatcher names every other file it could not handle.
void failed(const WorkerJob& job, const std::string& reason)
{
    FailFile(job.run, job.fileName, job.archiveName, reason);
}

// The file's content, or nothing when it cannot be read (named as failed).
std::optional<std::string> readMesh(const WorkerJob& job)
{
    if (job.run.contentReads)
        job.run.contentReads->fetch_add(1);
    std::string data;
    std::string error;
    if (readWholeFile(job.fileName, data, &error))
        return data;
    // The message names the path first; the user sees the path beside the reason anyway.
    const std::size_t cause = error.rfind(": ");
    failed(job, cause == std::string::npos ? error : error.substr(cause + 2));
    return std::nullopt;
}

// What the tool's end means for the mesh: empty when it reached the disk (optimized) or
// was left on purpose (nothing to gain), else the reason the mesh is named with.
// What a batch tool's answer says the file holds now (tools/nif/main.cpp writes it).
struct FileLeftByTool {
    std::string digest;
    std::int64_t size = 0;
    // The file as the tool read it, when it wrote nothing: a fingerprint of that content.
    std::optional<ReadStamp> read;
};

struct ToolEnd {
    bool timedOut = false;
    std::optional<int> signal; // the tool died of it
    std::optional<int> code;   // the mesh's exit code (the tool's, or its answer line)
    std::optional<FileLeftByTool> left;
    std::optional<std::string> notStarted; // the tool could not be started: why
};

bool isDigestHex(std::string_view s)
{
    return s.size() == 32
        && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

template <typename T>
bool parseField(std::string_view text, T& out)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The fields after the message: digest, size, and when nothing was written the read's
// modification and change times, device, inode and clock. Anything else is no account of
// the file, which is then read again.
std::optional<FileLeftByTool> parseFileLeft(std::string_view answer)
{
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t tab = answer.find('\t', at);
        fields.push_back(answer.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos)
            break;
        at = tab + 1;
    }
    // code, message, digest, size[, modified, changed, device, inode, clock]
    if (fields.size() != 4 && fields.size() != 9)
        return std::nullopt;
    FileLeftByTool left;
    if (!isDigestHex(fields[2]) || !parseField(fields[3], left.size) || left.size < 0)
        return std::nullopt;
    left.digest.assign(fields[2]);
    if (fields.size() == 9) {
        FileFingerprint f;
        f.size = std::uint64_t(left.size);
        ReadStamp stamp;
        if (!parseField(fields[4], f.modifiedNs) || !parseField(fields[5], f.changedNs) || !parseField(fields[6], f.device)
            || !parseField(fields[7], f.inode) || !parseField(fields[8], stamp.readStartNs))
            return std::nullopt;
        stamp.before = f;
        left.read = stamp;
    }
    return left;
}

std::string toolFailure(const ToolEnd& end, std::chrono::milliseconds limit)
{
    if (end.timedOut)
        return "the mesh tool did not finish within "
            + (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                         : std::to_string(limit.count()) + " ms")
            + " and was stopped";
    if (end.signal)
        return "the mesh tool ended by signal " + std::to_string(*end.signal);
    const int code = end.code.value_or(int(MeshToolExit::Error));
    switch (static_cast<MeshToolExit>(code)) {
    case MeshToolExit::Optimized:
    case MeshToolExit::NothingToGain:
        return {};
    case MeshToolExit::Damaged:
        return "damaged mesh";
    case MeshToolExit::CannotWrite:
        return "the mesh tool cannot write it (read-only, no write access to its folder, or no room)";
    case MeshToolExit::CannotRead:
        return "the mesh tool cannot read it";
    case MeshToolExit::OtherGame:
        return "not a mesh of this game";
    case MeshToolExit::CheckFailed:
        return "the mesh tool cannot optimize it without changing how it looks";
    case MeshToolExit::Stopped:
        return "the mesh tool was stopped";
    case MeshToolExit::Usage:
    case MeshToolExit::Error:
        break;
    }
    return "the mesh tool failed (exit code " + std::to_string(code) + ")";
}

// One mesh tool that serves one worker thread for the length of its run: started on the
// thread's first mesh, fed one path per line, answering one line per mesh in order,
// restarted after it crashed or was stopped for a hang. The next mesh's path may be sent
// while the tool still works on one, so that it goes straight on to it; each mesh's time
// limit runs from the moment the tool can begin it (its path sent, the one before it
// answered). A crash or a hang is the mesh the tool was working on; the meshes sent after
// it go to a new tool. It ends with the thread (the pool's threads end with their run): at
// the end of its input, or killed when it does not.
class MeshToolServer {
public:
    using Finish = std::function<void(const ToolEnd&)>;

    ~MeshToolServer()
    {
        drain();
        end(std::chrono::seconds(2));
    }

    // Hands the tool one path. finish is called with the mesh's end on this thread: before
    // this returns, or with mayDefer once the next mesh's path has been handed over (or
    // by drain()), so that the tool works on this mesh while the thread goes on.
    void submit(const platform::ProcessOptions& options, const std::string& path, std::chrono::milliseconds limit,
        std::chrono::milliseconds grace, Finish finish, bool mayDefer, SlotGate* gate)
    {
        if (m_tool && (options.args != m_args || options.program != m_program)) {
            drain(); // another run's settings
            end(grace);
        }
        m_options = options;
        m_inFlight.push_back({ path + "\n", limit, grace, std::move(finish) });
        // At once (to a tool started for it if need be), and again after settling for a
        // mesh whose tool crashed on the one before: the tool begins it as soon as it has
        // answered the one before, and a mesh left for later is always one the tool has,
        // so that what a stop lets the thread finish starts nothing new.
        sendOrFail(grace);
        while (m_inFlight.size() > (mayDefer ? 1u : 0u))
            settleFirst(gate);
        sendOrFail(grace);
    }

    // Waits for every mesh in flight and finishes it.
    void drain()
    {
        while (!m_inFlight.empty())
            settleFirst(nullptr);
    }
    bool busy() const { return !m_inFlight.empty(); }

private:
    struct InFlight {
        std::string line;
        std::chrono::milliseconds limit;
        std::chrono::milliseconds grace;
        Finish finish;
        bool sent = false;
        std::chrono::steady_clock::time_point begun {}; // when the tool could begin it
    };

    void send(InFlight& mesh)
    {
        mesh.sent = sendAll(mesh.line);
        // The first in line begins now; a later one when the one before it is answered.
        if (mesh.sent && &mesh == &m_inFlight.front())
            mesh.begun = std::chrono::steady_clock::now();
    }

    // Sends every mesh in flight not sent yet, starting a tool for them when there is none
    // or the one there ended while idle; why no tool could be started, if so (nothing is
    // sent then). A tool that ended with a mesh sent is left for that mesh's settling,
    // which names it.
    std::optional<std::string> startAndSend(std::chrono::milliseconds grace)
    {
        const auto sent = [](const InFlight& m) { return m.sent; };
        if (std::all_of(m_inFlight.begin(), m_inFlight.end(), sent))
            return std::nullopt;
        if (m_tool && std::none_of(m_inFlight.begin(), m_inFlight.end(), sent) && m_tool->finished())
            end(grace); // ended while idle
        if (!m_tool) {
            try {
                m_tool.emplace(platform::Process::start(m_options));
            } catch (const platform::ProcessError& e) {
                return std::string(e.what());
            }
            m_tool->raisePriority(); // once more, as for every tool
            m_args = m_options.args;
            m_program = m_options.program;
            m_buffer.clear();
        }
        // Every one not sent goes to this tool, in order.
        for (InFlight& m : m_inFlight)
            if (!m.sent)
                send(m);
        return std::nullopt;
    }

    // Without a tool nothing is sent, so every mesh in flight ends with the reason.
    void sendOrFail(std::chrono::milliseconds grace)
    {
        if (const std::optional<std::string> why = startAndSend(grace)) {
            ToolEnd result;
            result.notStarted = *why;
            while (!m_inFlight.empty())
                finishFirst(result);
        }
    }

    // Waits for the first mesh's answer (within its limit) and finishes it.
    void settleFirst(SlotGate* gate)
    {
        InFlight& mesh = m_inFlight.front();
        ToolEnd result;
        if (!m_tool || !mesh.sent) {
            if (const std::optional<std::string> why = startAndSend(mesh.grace)) {
                result.notStarted = *why;
                return finishFirst(result);
            }
        }
        bool answered = false;
        if (mesh.sent) {
            // The tool computes, not this thread: let another job have the slot meanwhile.
            SlotRelease release(gate);
            answered = readLine(mesh.begun + mesh.limit, result.timedOut);
        }
        if (!answered) {
            if (result.timedOut)
                m_tool->stop(mesh.grace);
            else if (!m_tool->waitFor(std::max(mesh.grace, std::chrono::milliseconds(5000))))
                m_tool->kill(); // it closed its output, so it is ending: time to be reaped
            if (!result.timedOut) {
                result.signal = m_tool->termSignal();
                result.code = m_tool->exitCode();
                if (!result.signal && result.code == 0)
                    result.code = int(MeshToolExit::Error); // ended without an answer
            }
            m_tool.reset();
            // The meshes behind it never began: a new tool takes them.
            for (InFlight& m : m_inFlight)
                m.sent = false;
            return finishFirst(result);
        }
        const std::string answer = m_buffer.substr(0, m_buffer.find('\n'));
        m_buffer.erase(0, answer.size() + 1);
        int code = int(MeshToolExit::Error);
        const auto tab = answer.find('\t');
        try {
            code = std::stoi(answer.substr(0, tab));
        } catch (const std::exception&) {
        }
        result.code = code;
        if (code == int(MeshToolExit::Optimized) || code == int(MeshToolExit::NothingToGain))
            result.left = parseFileLeft(answer);
        if (m_inFlight.size() > 1)
            m_inFlight[1].begun = std::chrono::steady_clock::now();
        finishFirst(result);
    }

    void finishFirst(const ToolEnd& result)
    {
        Finish finish = std::move(m_inFlight.front().finish);
        m_inFlight.pop_front();
        finish(result); // names its own mesh's failures; the job counts off when it is let go
    }

    bool sendAll(std::string_view data)
    {
        while (!data.empty()) {
            const ssize_t n = ::send(m_tool->channel(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Until m_buffer holds a whole line; false when the tool closed its output first or
    // the deadline passed (timedOut) with no answer there. What the tool sent in time is
    // taken even when this thread comes to read it after the deadline (it was at another job).
    bool readLine(std::chrono::steady_clock::time_point deadline, bool& timedOut)
    {
        char chunk[512];
        while (m_buffer.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p { m_tool->channel(), POLLIN, 0 };
            const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60000)));
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready == 0 && left.count() <= 0) {
                timedOut = true;
                return false;
            }
            if (ready <= 0)
                continue;
            const ssize_t n = ::recv(m_tool->channel(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    void end(std::chrono::milliseconds grace)
    {
        if (!m_tool)
            return;
        m_tool->closeInput();
        if (!m_tool->waitFor(grace))
            m_tool->kill();
        m_tool.reset();
    }

    std::optional<platform::Process> m_tool;
    std::vector<std::string> m_args;
    std::filesystem::path m_program;
    platform::ProcessOptions m_options; // for the meshes in flight
    std::string m_buffer;
    std::deque<InFlight> m_inFlight;
};

MeshToolServer& thisThreadsMeshTool()
{
    thread_local MeshToolServer server;
    return server;
}

void addRow(const WorkerJob& job, std::int64_t before, std::int64_t after)
{
    if (after != before)
        // A mesh deployed through a link is named where it really lives too; unpacked
        // archive contents live in our work folder, which the user never chose.
        job.run.results->AddResultRow(job.grid,
            MeshDisplayName(job.run, job.fileName) + (job.archiveName.empty() ? realPathNote(job.fileName) : ""),
            FormatKB(before),
            FormatKB(after), RowDetail { UserPathOf(job.run, job.fileName, job.archiveName), "NIF", "NIF", before, after });
}

// Puts what the tool made of the copy in place of the mesh, its original kept first.
// Returns why not; the mesh then keeps its content.
std::string replaceMesh(const WorkerJob& job, const std::string& key, const std::string& digestBefore,
    const std::string& digestAfter, const std::string& result)
{
    // A mesh deployed as a symbolic link is replaced where it lives; the link stays.
    std::error_code ec;
    std::filesystem::path where = std::filesystem::canonical(job.fileName, ec);
    if (ec)
        where = job.fileName;
    // A mesh replaced while the tool worked (by a mod manager, by the user) is left to the
    // next run.
    std::string now;
    if (!readWholeFile(where, now) || StreamMD5Hex(now) != digestBefore)
        return "changed while it was being optimized";
    now = {};
    const KeptOriginals::Kept kept =
        job.run.keptOriginals->keep(key, where.string(), digestBefore, digestAfter, false, true);
    if (!kept.ok)
        return "original not kept: " + kept.error;
    return replaceKept(kept, where.string(), result);
}

// The end of a mesh the tool optimized on a private copy: a preview counts what the copy
// became; a run that keeps originals puts it in place of the mesh.
void finishCopy(const WorkerJob& job, const std::string& key, const std::string& digestBefore,
    std::int64_t before, const std::string& copy, std::string error)
{
    const RunContext& run = job.run;
    std::string result;
    std::string digestAfter;
    try {
        if (error.empty()) { // else the tool failed, and its copy is no result
            if (readWholeFile(copy, result, &error))
                digestAfter = StreamMD5Hex(result);
            else
                error = "the optimized copy cannot be read: " + error;
        }
        if (error.empty() && !run.preview && digestAfter != digestBefore)
            error = replaceMesh(job, key, digestBefore, digestAfter, result);
    } catch (...) {
        error = ThrownReason("take in the optimized copy"); // the mesh is as it was
    }
    if (!error.empty()) {
        // Left as it was: the same size on both sides, as for every file a run leaves.
        run.results->AddToTotal(Total::BytesAfter, before);
        failed(job, error);
        return;
    }
    const auto after = std::int64_t(result.size());
    run.results->AddToTotal(Total::BytesAfter, after);
    addRow(job, before, after);
    if (run.preview)
        return;
    try {
        if (run.hashStore)
            run.hashStore->WriteString(kHashSection, key, digestAfter);
    } catch (const std::exception& e) {
        failed(job, e.what());
    }
}

// What the mesh worker still has to do for a mesh once its tool has ended it.
struct MeshRest {
    MeshRest(const RunContext& r, std::string file, std::string archive, GridId g, std::mutex& lock,
        std::shared_ptr<void> jobEnd)
        : run(r)
        , fileName(std::move(file))
        , archiveName(std::move(archive))
        , grid(g)
        , imageLock(lock)
        , end(std::move(jobEnd))
    {
    }
    const RunContext& run;
    std::string fileName;
    std::string archiveName;
    GridId grid;
    std::mutex& imageLock;
    std::shared_ptr<void> end; // the job counts off when this goes
    std::string key;
    std::string digestBefore; // of a mesh read before the tool
    std::int64_t before = 0;
    bool toolReads = false; // the mesh was not read before the tool
    std::chrono::milliseconds timeLimit {};
    std::string program;
    std::optional<PreviewCopy> copy; // the tool's private copy
    bool batchRecords = false; // a pool thread's: its digest may wait for others' (see PendingRecords)
};

// The digests (and fingerprints) of the meshes a pool thread's tool accounted for, written
// a few at a time: one hold of each store's lock and one write for all of them. Each mesh
// counts off once its digest is written; what is left is written before the thread waits
// for another job or ends (DeferredFinish). A kill before the write only has the next run
// look at those meshes again.
struct PendingRecords {
    static constexpr std::size_t kMost = 16;
    const RunContext* run = nullptr;
    std::vector<std::pair<std::string, std::string>> digests; // key, digest
    std::vector<ReadRecord> reads;
    std::vector<std::pair<std::string, std::string>> files; // file, archive: named if the write fails
    std::vector<std::shared_ptr<void>> ends;
};

PendingRecords& thisThreadsRecords()
{
    thread_local PendingRecords records;
    return records;
}

void writeRecords()
{
    PendingRecords batch = std::move(thisThreadsRecords());
    thisThreadsRecords() = PendingRecords {};
    if (batch.digests.empty())
        return;
    try {
        batch.run->hashStore->WriteStrings(kHashSection, batch.digests);
        RecordFingerprints(batch.run->fingerprints, batch.reads);
    } catch (const std::exception& e) {
        for (const auto& [file, archive] : batch.files)
            FailFile(*batch.run, file, archive, e.what());
    }
}

void recordLater(const MeshRest& r, const FileLeftByTool& left)
{
    PendingRecords& pending = thisThreadsRecords();
    if (pending.run != &r.run)
        writeRecords();
    pending.run = &r.run;
    pending.digests.emplace_back(r.key, left.digest);
    if (left.read)
        pending.reads.push_back({ r.key, *left.read, left.digest });
    pending.files.emplace_back(r.fileName, r.archiveName);
    pending.ends.push_back(r.end);
    if (pending.digests.size() >= PendingRecords::kMost)
        writeRecords();
}

void finishMesh(const WorkerJob& job, MeshRest& r, const ToolEnd& end)
{
    const RunContext& run = job.run;
    const std::string& fileName = job.fileName;
    const std::string& key = r.key;
    if (end.notStarted) {
        // Recording the mesh now would skip it for ever once the tool is back.
        run.Trace("Mesh tool not started: " + *end.notStarted);
        run.results->AddRunNotice(MeshToolNotStartedNotice(r.program));
        return;
    }
    run.results->AddToTotal(Total::BytesBefore, r.before);
    if (end.timedOut)
        run.Trace("Mesh tool stopped after the time limit");
    const std::string failure = toolFailure(end, r.timeLimit);

    if (r.copy)
        return finishCopy(job, key, r.digestBefore, r.before, r.copy->path(), failure);

    if (r.toolReads && end.code == int(MeshToolExit::CannotRead) && !readMesh(job)) {
        run.results->AddToTotal(Total::BytesAfter, r.before); // left as it was
        return; // named with the reason the read gives
    }
    // The tool replaces a file whole or not at all, so what it left is measured as it is.
    const std::int64_t after = end.left && failure.empty() ? end.left->size : FileSizeOf(fileName);
    run.results->AddToTotal(Total::BytesAfter, after);
    addRow(job, r.before, after);
    if (!failure.empty())
        return failed(job, failure); // no digest: the next run tries it again
    if (run.preview)
        return; // an archive's preview: the copy in the work folder is measured, nothing recorded

    if (end.left) {
        // The tool's account of the bytes it read or wrote: its digest is recorded, and a
        // mesh it left as read is fingerprinted as it read it. Should another program have
        // replaced the mesh meanwhile, the digest does not match it and the next run reads
        // it again.
        if (run.hashStore && r.batchRecords)
            return recordLater(r, *end.left);
        try {
            if (run.hashStore) {
                run.hashStore->WriteString(kHashSection, key, end.left->digest);
                if (end.left->read)
                    RecordFingerprint(run.fingerprints, key, *end.left->read, end.left->digest, end.left->digest);
            }
        } catch (const std::exception& e) {
            failed(job, e.what());
        }
        return;
    }
    const ReadStamp stampAfter = ReadStamp::take(fileName);
    std::optional<std::string> data = readMesh(job);
    if (!data)
        return;
    try {
        const std::string digest = StreamMD5Hex(*data);
        if (run.hashStore) {
            run.hashStore->WriteString(kHashSection, key, digest);
            RecordFingerprint(run.fingerprints, key, stampAfter, digest, digest);
        }
    } catch (const std::exception& e) {
        failed(job, e.what());
    }
}

} // namespace

std::string MeshDisplayName(const RunContext& run, std::string_view fileName)
{
    return RowNameOf(fileName, "/Data/meshes/", !run.standalone || run.kind == RunKind::Bsa, run.folderText);
}

std::string MeshToolNotStartedNotice(std::string_view toolPath)
{
    return Translate("The mesh tool could not be started, so no mesh was optimized: ") + std::string(toolPath);
}

void OptimizeMesh(const WorkerJob& job, const MeshToolLimits& limits)
{
    const RunContext& run = job.run;
    const std::string& fileName = job.fileName;

    if (run.isMeshExcluded && run.isMeshExcluded(fileName))
        return;

    const std::string key = HashKeyFor(run, fileName, job.archiveName);
    if (!IsStorableKey(key))
        return failed(job, kUnstorableKeyReason);
    if (UnchangedByFingerprint(run.fingerprints, run.hashStore, key, fileName))
        return;
    // A preview must not write the mesh, and a run that keeps originals replaces it by a
    // rename of its own (so the original is kept by a hard link: the tool would write
    // through one): both give the tool a private copy. An archive's meshes lie in the work
    // folder already, and the archive is kept whole.
    const bool privateCopy = run.kind != RunKind::Bsa && (run.preview || run.keptOriginals);
    std::string storedDigest = kNoHash;
    try {
        if (run.hashStore)
            storedDigest = run.hashStore->ReadString(kHashSection, key, kNoHash);
    } catch (const std::exception& e) {
        return failed(job, e.what());
    }
    // With no digest to compare and a batch tool that reads the mesh itself and tells what
    // it left, the mesh is not read here at all.
    const bool toolReads = limits.batch && run.hashStore && storedDigest == kNoHash && !privateCopy
        && fileName.find('\n') == std::string::npos;
    std::int64_t before = -1;
    if (toolReads) {
        struct stat st {};
        if (::stat(fileName.c_str(), &st) != 0)
            return failed(job, std::strerror(errno));
        if (S_ISREG(st.st_mode)) {
            if (job.archiveName.empty() && isReadOnlyForUs(st))
                return failed(job, "read-only");
            before = std::int64_t(st.st_size);
        }
    }
    // The rest of the mesh, once its tool has ended it: on this thread before this returns,
    // or (a pool thread, batch tool) later on it, the job counting off only then.
    auto rest = std::make_shared<MeshRest>(run, fileName, job.archiveName, job.grid, job.imageLock, job.end);
    std::optional<PreviewCopy>& copy = rest->copy;
    std::string digestBefore;
    if (before < 0) { // read here, digested and compared (also what is not a regular file)
        const ReadStamp stamp = ReadStamp::take(fileName);
        std::optional<std::string> data = readMesh(job);
        if (!data)
            return;
        try {
            digestBefore = StreamMD5Hex(*data);
            if (storedDigest == digestBefore) {
                RecordFingerprint(run.preview ? nullptr : run.fingerprints, key, stamp, digestBefore, digestBefore);
                return;
            }
        } catch (const std::exception& e) {
            failed(job, e.what());
            return;
        }
        // Unpacked contents are ours; the archive itself is checked by the archive workflow.
        if (job.archiveName.empty() && fileIsReadOnly(fileName))
            return failed(job, "read-only");
        if (privateCopy) {
            copy.emplace(run.dataFolder, fileName, *data);
            if (!copy->valid()) {
                failed(job, copy->error());
                return;
            }
        }
        data.reset();
        before = FileSizeOf(fileName);
    }
    const std::string& target = copy ? copy->path() : fileName;

    platform::ProcessOptions options;
    options.program = run.programFolder + std::string(kMeshToolPath);
    // The one-path command line is the original edition's; an archive's meshes go back
    // into an archive packed for the run's edition, so they follow it too. A path that
    // cannot be one line goes to a tool of its own.
    const bool batch = limits.batch && target.find('\n') == std::string::npos;
    options.args = { std::string(kMeshToolCommand) };
    if (run.edition == GameEdition::SpecialEdition)
        options.args.insert(options.args.end(), { "--game", "se" });
    options.args.push_back(batch ? std::string("--batch") : target);
    options.pipes = batch;
    options.quiet = true;
    options.raisePriority = true;
    // Like a detached process: a Ctrl+C meant for qrvl-cli must not stop the tool half-way,
    // which would leave the mesh unoptimized but recorded.
    options.detached = true;
    // Ends with this process, and keeps other runs out while it lives.
    options.tiedToUs = true;
    options.keepOpen = heldRunLockFd();
    const std::chrono::milliseconds timeLimit =
        run.meshToolTimeLimit.count() > 0 ? run.meshToolTimeLimit : limits.timeLimit;
    rest->key = key;
    rest->digestBefore = std::move(digestBefore);
    rest->before = before;
    rest->toolReads = toolReads;
    rest->timeLimit = timeLimit;
    rest->program = options.program.string();
    const auto finish = [rest](const ToolEnd& end) {
        const WorkerJob later { rest->run, rest->fileName, rest->archiveName, rest->grid, rest->imageLock, nullptr,
            nullptr, rest->end };
        try {
            finishMesh(later, *rest, end);
        } catch (const std::exception& e) {
            failed(later, e.what());
        } catch (...) {
            failed(later, "unknown error");
        }
    };
    if (batch) {
        const bool mayDefer = canDeferFinish() && job.end;
        rest->batchRecords = mayDefer;
        thisThreadsMeshTool().submit(options, target, timeLimit, limits.closeGrace, finish, mayDefer, job.gate);
        if (thisThreadsMeshTool().busy() || !thisThreadsRecords().digests.empty())
            deferFinish([] {
                thisThreadsMeshTool().drain();
                writeRecords();
            });
        return;
    }
    ToolEnd end;
    std::optional<platform::Process> tool = startTool(run, options, "Mesh tool",
        [&options](const std::string&) { return MeshToolNotStartedNotice(options.program.string()); });
    if (!tool)
        return;
    // Asked once more, as at the start; without the right to raise it the tool simply
    // runs at the normal priority.
    tool->raisePriority();
    {
        SlotRelease release(job.gate);
        if (!tool->waitFor(timeLimit)) {
            end.timedOut = true;
            tool->stop(limits.closeGrace);
        }
    }
    end.signal = tool->termSignal();
    end.code = tool->exitCode();
    finish(end);
}

} // namespace qrvl
