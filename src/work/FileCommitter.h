#pragma once

// Puts written files in place on threads of its own, so that the threads that make them
// never wait for the disk. Each file is flushed, then checked, and only then renamed over
// its target (a power loss leaves the old file or the new one, never a torn one); the folders of a batch
// of renames are flushed once for the batch. A file is reported done only once it is in
// place and its folder flushed, or with the reason it could not be put there. Files are
// flushed from the moment they are queued, while the files before them are renamed; a
// batch gathers for up to 10 ms, so a file's digest is recorded that much later at most.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

    // At most maxQueued files wait at once; more would only hold descriptors and disk
    // space while the disk is the bottleneck anyway. Queued files are flushed on
    // flushThreads threads of their own, side by side, and a batch's folders on up to as
    // many; the checks, renames and done calls stay in submission order on the
    // committer's thread.
    // gather: how long a batch waits for more files (tests lengthen it).
    explicit FileCommitter(std::size_t maxQueued = 32, int flushThreads = 1,
        std::chrono::milliseconds gather = std::chrono::milliseconds(10));
    // Puts every queued file in place (they are complete), then ends the thread.
    ~FileCommitter();
    FileCommitter(const FileCommitter&) = delete;
    FileCommitter& operator=(const FileCommitter&) = delete;

    // Queues a written file, waiting while the queue is full. done runs once, on the
    // committer's thread, after the file is in place or has failed; what it throws is
    // dropped, so it reports its own failures.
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
    void run();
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
    std::size_t m_inFlight = 0; // taken by the thread, done not yet called
    bool m_stopping = false;
    bool m_hurry = false; // the next batch goes without gathering
    std::vector<std::thread> m_flushers;
    std::thread m_thread; // last: starts once the rest is set up
};

} // namespace qrvl
