#pragma once

// Puts written files in place on threads of its own, so that the threads that make them
// never wait for the disk. Each file is flushed, then checked, and only then renamed over
// its target (a power loss leaves the old file or the new one, never a torn one); the
// folders of the renames are flushed once for several files. A file is reported done only
// once it is in place and its folder flushed after its rename, or with the reason it could
// not be put there. Files are flushed from the moment they are queued, while the files
// before them are renamed, and renamed while the folders of the files before them are
// flushed; a batch gathers for up to 10 ms, so a file's digest is recorded that much later
// at most, plus the folder flushes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/AtomicFile.h"

namespace qrvl {

class FileCommitter {
public:
    using Done = std::function<void(const WriteResult&)>;
    // Asked after the flush, immediately before the rename: empty when the target may
    // still be replaced, else the reason it may not (the temporary file is then dropped).
    using Check = std::function<std::string()>;
    // Makes the renames made so far in a folder durable.
    using SyncFolder = std::function<void(const std::filesystem::path&)>;

    // At most maxQueued files wait at once; more would only hold descriptors and disk
    // space while the disk is the bottleneck anyway. Queued files are flushed on
    // flushThreads threads of their own, side by side, and the folders on up to as many.
    // The checks and renames go in submission order on one thread (the renamer), the done
    // calls in the same order on another (the finisher), which flushes the folders of
    // every file renamed since its last round, once each, before it tells them.
    // gather: how long a batch waits for more files (tests lengthen it); syncFolder: the
    // folder flush (tests watch it; qrvl::syncFolder when empty).
    explicit FileCommitter(std::size_t maxQueued = 32, int flushThreads = 1,
        std::chrono::milliseconds gather = std::chrono::milliseconds(10), SyncFolder syncFolder = {});
    // Puts every queued file in place (they are complete), then ends its threads.
    ~FileCommitter();
    FileCommitter(const FileCommitter&) = delete;
    FileCommitter& operator=(const FileCommitter&) = delete;

    // Queues a written file, waiting while the queue is full. done runs once, on the
    // finisher's thread, after the file is in place and durable or has failed; what it
    // throws is dropped, so it reports its own failures. The file replaced is freed later,
    // on a flush thread (see TempFileBeside::holdTarget).
    void submit(std::unique_ptr<TempFileBeside> file, Done done, Check check = {});
    // Waits until every file queued so far is done.
    void drain();
    // Nothing more is on its way for now (the run's workers are all idle): the files
    // waiting go at once instead of gathering for the rest of the batch's time.
    void hurry();

private:
    struct Item {
        std::unique_ptr<TempFileBeside> file;
        Done done;
        Check check;
        bool flushed = false; // by a flush thread; under m_mutex
    };
    // Files renamed (or failed) together, handed from the renamer to the finisher.
    struct Renamed {
        std::vector<Item> items;
        std::vector<WriteResult> results;
    };
    void renameBatches();
    void finishBatches();
    void flushQueued();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::condition_variable m_toFlush; // the flush threads wait on it
    // Queued, in submission order; those from m_nextFlush on are not yet taken by a flush
    // thread. An element stays put (a deque's grow and pop at its ends keep references)
    // while a flush thread has it.
    std::deque<Item> m_items;
    std::size_t m_nextFlush = 0;
    std::size_t m_maxQueued;
    int m_flushThreads;
    std::chrono::milliseconds m_gather;
    SyncFolder m_syncFolder;
    std::size_t m_inFlight = 0; // taken by the renamer, done not yet called
    std::vector<Renamed> m_renamed; // in order, for the finisher
    bool m_stopping = false;
    bool m_renamerDone = false; // nothing more comes to m_renamed
    bool m_finisherDone = false; // nor to m_toRelease
    // Put in place and told: what they replaced is freed by a flush thread with no flush to do.
    std::deque<std::unique_ptr<TempFileBeside>> m_toRelease;
    bool m_hurry = false; // the next batch goes without gathering
    bool m_awaitingFlushes = false; // the renamer waits for its batch's flushes
    std::condition_variable m_toFinish; // the finisher waits on it
    std::vector<std::thread> m_flushers;
    std::thread m_finisher;
    std::thread m_renamer; // last: starts once the rest is set up
};

} // namespace qrvl
