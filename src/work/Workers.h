#pragma once

// The seam between the run engine and the workers that optimize one file. A run makes one
// immutable RunContext when it starts; every job hands it to the worker together with the
// job's own data, so no worker ever reaches into a window or reads a control.

#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/GameEdition.h"
#include "results/RunResults.h"

namespace qrvl {

class TThreadsafeInifile;
class FingerprintStore;
class SlotGate;
class FileCommitter;
class KeptOriginals;

// The index of the main window's active tab.
enum class RunKind { Dds = 0, Nif = 1, Bsa = 2 };

inline GridId gridFor(RunKind kind) { return static_cast<GridId>(static_cast<int>(kind)); }

// Called with one untranslated debug trace line; safe to call from any thread.
using TraceFn = std::function<void(std::string_view line)>;
// True when the file (full path) must be left alone; safe to call from any thread.
using ExclusionFn = std::function<bool(const std::string& fileName)>;

// What a run is fixed to from its start to its end. Shared read-only by every worker.
struct RunContext {
    RunKind kind = RunKind::Dds;
    bool standalone = false;      // folder mode: true = standalone folder, false = game root
    std::string folderText;       // the folder the run works on; ends with '/'
    int contentOption = 0;        // archive content: 0 DDS + NIF, 1 DDS only, 2 NIF only
    bool modelSpaceNormals = false; // the "msn" option of the texture worker
    // The game the run's files are for: the game folder's executable, else the user's choice.
    GameEdition edition = GameEdition::OriginalEdition;
    // The "UseBC7" setting: a Special Edition run writes BC7 where the original writes DXT5.
    bool useBC7 = true;
    bool writesBC7() const { return useBC7 && edition == GameEdition::SpecialEdition; }
    std::string programFolder;    // ends with '/'
    std::string dataFolder;       // ends with '/'

    TThreadsafeInifile* hashStore = nullptr; // HashStore; may be null in tests
    FingerprintStore* fingerprints = nullptr; // beside it; null: every file is read
    // Counts each file whose content a worker reads for its digest (a seam for tests).
    std::atomic<std::uint64_t>* contentReads = nullptr;
    RunResults* results = nullptr;           // rows and totals; never null in a real run

    // Set when originals are kept: a worker hands every file to it just before replacing
    // it, and leaves the file alone when that fails. Never set for a preview.
    KeptOriginals* keptOriginals = nullptr;
    // A preview: the same decisions and rows, sizes computed in memory; nothing is written
    // and no digest recorded.
    bool preview = false;
    // The longest the mesh tool may take over one mesh; 0: the mesh worker's own limit.
    std::chrono::milliseconds meshToolTimeLimit { 0 };

    TraceFn trace;                 // empty unless the program runs in debug mode
    ExclusionFn isTextureExcluded; // empty: nothing is excluded
    ExclusionFn isMeshExcluded;

    bool debugMode() const { return static_cast<bool>(trace); }
    void Trace(std::string_view line) const
    {
        if (trace)
            trace(line);
    }
};

// One job as a worker sees it.
struct WorkerJob {
    const RunContext& run;
    const std::string& fileName;    // full path of the file
    const std::string& archiveName; // archive file name for a file unpacked from one, else empty
    GridId grid;                    // the grid its row goes to
    std::mutex& imageLock;          // held around each image load and pixel conversion
    SlotGate* gate;                 // the pool's running slots; use with SlotRelease
    // Puts written files in place off this thread; null: the worker does it itself.
    FileCommitter* commits = nullptr;
    // The job counts as finished when the last copy is let go: a worker that finishes its
    // file later (once the committer has put it in place) keeps a copy until then.
    std::shared_ptr<void> end = {};
};

// A file of the run as the user knows it, in its row, its JSON line, the processing log
// and the failed files alike: the full path, or for a file unpacked from an archive the
// archive's name, "/" and the path inside the archive. Thread-safe.
std::string UserPathOf(const RunContext& run, const std::string& fileName, const std::string& archiveName);

// The hash key of a texture or mesh of the run: behind the game folder's own Data folder
// (any case) in game-root runs, behind the first "/Data/" for a file outside it, relative
// to the folder text in standalone runs, and for a file unpacked from an archive its
// UserPathOf with backslashes; in the form StoredHashKey gives. Thread-safe.
std::string HashKeyFor(const RunContext& run, std::string_view fileName, std::string_view archiveName);

// A key as it goes into hashes.ini: one that would read as a section line there (a name
// such as "[Mod] Textures.bsa") in double quotes, every other as it is. Every look-up and
// write takes this form, so the key reads back as it was written.
std::string StoredHashKey(std::string key);

// A file's size in bytes from its attributes, without opening it; -1 when it cannot be seen.
// Anything that is not a regular file counts as 0 bytes.
std::int64_t FileSizeOf(const std::filesystem::path& path);

// Records such a file with a short, untranslated reason: a trace line "Failed: reason"
// and an entry in the run's failed files. The worker then records no digest, so the
// next run tries the file again. Thread-safe.
void FailFile(const RunContext& run, const std::string& fileName, const std::string& archiveName,
    const std::string& reason);

// The reason a file is named with when handling it threw; call it only inside a catch.
// Running out of memory reads "not enough memory to <doing>", any other error its text.
std::string ThrownReason(std::string_view doing);

// A worker. Throwing is fine: the dispatcher records the file as failed with the error's
// text, and the job still counts as finished (the file gets no row and no digest).
using WorkerFn = std::function<void(const WorkerJob& job)>;

// The workers a dispatcher calls. A run that queues a kind of file has its worker: a job
// without one is a programming error (asserted; without asserts the file is named as failed).
struct Workers {
    WorkerFn OptimizeTexture;
    WorkerFn OptimizeMesh;
};

} // namespace qrvl
