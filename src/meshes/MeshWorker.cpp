#include "meshes/MeshWorker.h"

#include <optional>
#include <utility>

#include "app/ThreadsafeInifile.h"
#include "common/AsciiCase.h"
#include "common/AtomicFile.h"
#include "hashes/HashStore.h"
#include "platform/Process.h"
#include "run/ThreadPool.h"
#include "textures/TextureSizes.h"
#include "translation/Translation.h"

namespace qrvl {

namespace {

// The mesh as the user knows it: its path, or for one unpacked from an archive the
// archive's name and the path inside it.
std::string pathForUser(const WorkerJob& job)
{
    if (job.archiveName.empty())
        return job.fileName;
    constexpr std::string_view kData = "/Data/";
    const std::string_view name = job.fileName;
    const std::size_t at = findIgnoringAsciiCase(name, kData);
    const std::string_view inner = at == std::string_view::npos ? name : name.substr(at + kData.size());
    return job.archiveName + "/" + std::string(inner);
}

void failed(const WorkerJob& job, std::string reason)
{
    job.run.Trace("Failed: " + reason);
    job.run.results->AddFailedFile(pathForUser(job), std::move(reason));
}

// The file's content, or nothing when it cannot be read (named as failed).
std::optional<std::string> readMesh(const WorkerJob& job)
{
    std::string data;
    std::string error;
    if (readWholeFile(job.fileName, data, &error))
        return data;
    // The message names the path first; the user sees the path beside the reason anyway.
    const std::size_t cause = error.rfind(": ");
    failed(job, cause == std::string::npos ? error : error.substr(cause + 2));
    return std::nullopt;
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

    std::optional<std::string> data = readMesh(job);
    if (!data)
        return;
    const std::string key = HashKeyFor(run, fileName, job.archiveName);
    try {
        const std::string digest = StreamMD5Hex(*data);
        if (run.hashStore && run.hashStore->ReadString(kHashSection, key, kNoHash) == digest)
            return;
    } catch (const std::exception& e) {
        failed(job, e.what());
        return;
    }
    data.reset();

    const std::int64_t before = FileSizeOf(fileName);

    platform::ProcessOptions options;
    options.program = run.programFolder + std::string(kMeshToolPath);
    options.args = { std::string(kMeshToolCommand), fileName };
    options.quiet = true;
    options.raisePriority = true;
    // Like a detached process: a Ctrl+C meant for qrvl-cli must not stop the tool half-way,
    // which would leave the mesh unoptimized but recorded.
    options.detached = true;
    std::optional<platform::Process> tool;
    try {
        tool.emplace(platform::Process::start(options));
    } catch (const std::exception& e) {
        // Recording the mesh now would skip it for ever once the tool is back.
        run.Trace(std::string("Mesh tool not started: ") + e.what());
        run.results->AddRunNotice(MeshToolNotStartedNotice(options.program.string()));
        return;
    }
    run.results->AddToTotal(Total::BytesBefore, before);

    // Asked once more, as at the start; without the right to raise it the tool simply
    // runs at the normal priority.
    tool->raisePriority();
    {
        // The tool computes, not this thread: let another job have the slot meanwhile.
        SlotRelease release(job.gate);
        if (!tool->waitFor(limits.timeLimit)) {
            run.Trace("Mesh tool stopped after the time limit");
            tool->terminate();
            if (!tool->waitFor(limits.closeGrace))
                tool->kill();
        }
    }
    tool.reset();

    // The tool replaces a file whole or not at all, so what it left is measured as it is.
    const std::int64_t after = FileSizeOf(fileName);
    run.results->AddToTotal(Total::BytesAfter, after);
    if (after != before)
        run.results->AddResultRow(job.grid, MeshDisplayName(run, fileName), FormatKB(before), FormatKB(after));

    data = readMesh(job);
    if (!data)
        return;
    try {
        const std::string digest = StreamMD5Hex(*data);
        if (run.hashStore)
            run.hashStore->WriteString(kHashSection, key, digest);
    } catch (const std::exception& e) {
        failed(job, e.what());
    }
}

} // namespace qrvl
