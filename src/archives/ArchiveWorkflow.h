#pragma once

// The BSA run: each archive of the run in turn is unpacked into the work folder, its
// textures and meshes go to the same workers as loose files on a dispatcher of its own,
// and, when something changed (or the archive is not the packer's own last output), the
// packer rebuilds it over the old one from a script. Archive keys in the hash store let
// the next run skip what is done.
//
// The workflow runs on its own thread (TWorkThread), not on the user-interface thread:
// the engine has no event loop to keep serving while it waits, and qrvl-cli has none at
// all. Rows and totals go through RunResults as the workers' do; the end of the workflow
// is posted back to the controller's thread.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "work/ArchiveRun.h"
#include "work/JobQueue.h"
#include "work/Workers.h"

namespace qrvl {

// The work folder's parts, below the data folder.
inline constexpr const char* kUnpackFolderName = "BSA/Data/";
inline constexpr const char* kPackerScriptName = "BSA/script";
inline constexpr const char* kPackerCopyName = "BSA/Archive";
inline constexpr const char* kPreviewArchiveFolderName = "BSA/preview/"; // a preview's packed archive
// The tools, below the program folder.
inline constexpr const char* kUnpackerProgram = "tools/bsaunpak";
inline constexpr const char* kPackerProgram = "tools/Archive";

// The thread of a BSA run: runs its body once and is joined when destroyed. The stop
// request is the run's ArchiveRun::stopRequested, which the body polls.
class TWorkThread final : public RunThread {
public:
    explicit TWorkThread(std::function<void()> body);
    ~TWorkThread() override;
    TWorkThread(const TWorkThread&) = delete;
    TWorkThread& operator=(const TWorkThread&) = delete;

private:
    std::thread m_thread;
};

// What the workflow is started with, taken on the controller's thread when the run starts
// (front/FrontStart.h puts a controller's together).
struct ArchiveWorkflowInputs {
    std::shared_ptr<const RunContext> run;
    std::vector<std::string> archives; // the run's, as ArchiveRun holds them
    // The job queue of the archives' files: the run engine's dispatcher with the run's
    // workers and thread count.
    std::function<std::unique_ptr<JobQueue>()> makeQueue;
    // Called on the workflow's thread once it has ended (the controller's
    // postArchiveWorkflowEnded).
    std::function<void()> ended;
};

// The workflow from the first archive to the end-of-run steps, on the calling thread,
// working with `shared` by its rules. Ends with inputs.ended().
void RunArchiveWorkflow(ArchiveRun& shared, const ArchiveWorkflowInputs& inputs);

// The English texts of the workflow's end-of-run notices (translated when shown).
namespace archive_text {
inline constexpr const char* kPackerNotCopied =
    "The archive packer could not be copied into the work folder, so no archive was handled:";
inline constexpr const char* kUnpackerNotStarted =
    "The archive unpacker could not be started, so archives were left as they were:";
inline constexpr const char* kUnpackFailed =
    "An archive could not be unpacked completely and was left as it was:";
inline constexpr const char* kPackerNotStarted =
    "The archive packer could not be started, so archives were left as they were:";
inline constexpr const char* kPackerFailed = "The archive packer failed and the archive was left as it was:";
inline constexpr const char* kArchiveError = "An archive could not be handled and was left as it was:";
// The original edition cannot load a version 105 archive; it is named, never unpacked.
inline constexpr const char* kNotLoadableByOriginal =
    "This archive is for the Special Edition (version 105), which the original edition cannot load; it was "
    "left as it is:";
// After the row's name: a version 104 archive repacked as 105 in a Special Edition run.
inline constexpr const char* kConvertedMark = "(converted for the Special Edition)";
} // namespace archive_text

} // namespace qrvl
