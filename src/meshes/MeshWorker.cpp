#include "meshes/MeshWorker.h"

#include <filesystem>
#include <optional>
#include <utility>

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
std::string toolFailure(const platform::Process& tool, bool timedOut, std::chrono::milliseconds limit)
{
    if (timedOut)
        return "the mesh tool did not finish within "
            + (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                         : std::to_string(limit.count()) + " ms")
            + " and was stopped";
    if (const std::optional<int> signal = tool.termSignal())
        return "the mesh tool ended by signal " + std::to_string(*signal);
    const int code = tool.exitCode().value_or(int(MeshToolExit::Error));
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
    if (error.empty()) { // else the tool failed, and its copy is no result
        if (readWholeFile(copy, result, &error))
            digestAfter = StreamMD5Hex(result);
        else
            error = "the optimized copy cannot be read: " + error;
    }
    if (error.empty() && !run.preview && digestAfter != digestBefore)
        error = replaceMesh(job, key, digestBefore, digestAfter, result);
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
    if (UnchangedByFingerprint(run.fingerprints, run.hashStore, key, fileName))
        return;
    const ReadStamp stamp = ReadStamp::take(fileName);
    std::optional<std::string> data = readMesh(job);
    if (!data)
        return;
    std::string digestBefore;
    try {
        digestBefore = StreamMD5Hex(*data);
        if (run.hashStore && run.hashStore->ReadString(kHashSection, key, kNoHash) == digestBefore) {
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

    // A preview must not write the mesh, and a run that keeps originals replaces it by a
    // rename of its own (so the original is kept by a hard link: the tool would write
    // through one): both give the tool a private copy. An archive's meshes lie in the work
    // folder already, and the archive is kept whole.
    std::optional<PreviewCopy> copy;
    if (run.kind != RunKind::Bsa && (run.preview || run.keptOriginals)) {
        copy.emplace(run.dataFolder, fileName, *data);
        if (!copy->valid()) {
            failed(job, copy->error());
            return;
        }
    }
    data.reset();
    const std::string& target = copy ? copy->path() : fileName;

    const std::int64_t before = FileSizeOf(fileName);

    platform::ProcessOptions options;
    options.program = run.programFolder + std::string(kMeshToolPath);
    // The one-path command line is the original edition's; an archive's meshes go back
    // into an archive packed for the run's edition, so they follow it too.
    options.args = { std::string(kMeshToolCommand), target };
    if (run.edition == GameEdition::SpecialEdition)
        options.args = { std::string(kMeshToolCommand), "--game", "se", target };
    options.quiet = true;
    options.raisePriority = true;
    // Like a detached process: a Ctrl+C meant for qrvl-cli must not stop the tool half-way,
    // which would leave the mesh unoptimized but recorded.
    options.detached = true;
    // Ends with this process, and keeps other runs out while it lives.
    options.tiedToUs = true;
    options.keepOpen = heldRunLockFd();
    // Recording the mesh without its tool would skip it for ever once the tool is back.
    std::optional<platform::Process> tool = startTool(run, options, "Mesh tool",
        [&options](const std::string&) { return MeshToolNotStartedNotice(options.program.string()); });
    if (!tool)
        return;
    run.results->AddToTotal(Total::BytesBefore, before);

    // Asked once more, as at the start; without the right to raise it the tool simply
    // runs at the normal priority.
    tool->raisePriority();
    const std::chrono::milliseconds timeLimit =
        run.meshToolTimeLimit.count() > 0 ? run.meshToolTimeLimit : limits.timeLimit;
    bool timedOut = false;
    {
        // The tool computes, not this thread: let another job have the slot meanwhile.
        SlotRelease release(job.gate);
        if (!tool->waitFor(timeLimit)) {
            timedOut = true;
            run.Trace("Mesh tool stopped after the time limit");
            tool->stop(limits.closeGrace);
        }
    }
    const std::string failure = toolFailure(*tool, timedOut, timeLimit);
    tool.reset();

    if (copy)
        return finishCopy(job, key, digestBefore, before, copy->path(), failure);

    // The tool replaces a file whole or not at all, so what it left is measured as it is.
    const std::int64_t after = FileSizeOf(fileName);
    run.results->AddToTotal(Total::BytesAfter, after);
    addRow(job, before, after);
    if (!failure.empty())
        return failed(job, failure); // no digest: the next run tries it again
    if (run.preview)
        return; // an archive's preview: the copy in the work folder is measured, nothing recorded

    const ReadStamp stampAfter = ReadStamp::take(fileName);
    data = readMesh(job);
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

} // namespace qrvl
