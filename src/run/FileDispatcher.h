#pragma once

// The job dispatcher of one run: wraps each file into a job record, queues it to a pool
// and, on a pool thread, hands it to the worker of the run's kind. Every job lowers the
// queue's ThreadsActive when it is done, however the worker ended, which is how the run
// controller sees the run drain.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "work/FileCommitter.h"
#include "work/JobQueue.h"
#include "run/ThreadPool.h"
#include "work/Workers.h"

namespace qrvl {

struct TLogRequest {
    std::string FileName;
    std::string ArchiveName;
    std::int64_t Bytes = 0; // the file's size when it was queued; what progress counts
};

// The committer's flush threads (see FileCommitter), at most; a dispatcher of fewer
// threads has as many as it has threads.
inline constexpr int kCommitFlushThreads = 4;

class TThreadFileLog final : public JobQueue {
public:
    // Starts maxThreads pool threads at once. The context is shared by every job of the
    // run. gateSlots <= 0: one running slot per processor.
    TThreadFileLog(int maxThreads, std::shared_ptr<const RunContext> run, Workers workers, int gateSlots = 0);
    // Stops the pool (jobs in hand finish, queued ones are dropped and their records
    // released), puts the files still with the committer in place, then frees ImageLock.
    ~TThreadFileLog() override;
    TThreadFileLog(const TThreadFileLog&) = delete;
    TThreadFileLog& operator=(const TThreadFileLog&) = delete;

    // Finalizes the queue and joins the pool at once (jobs in hand finish, queued ones
    // are dropped), so finishedJobs() is final. Nothing but finishedJobs() may be used
    // afterwards.
    void Shutdown();

    // Queues one job. Throws EThreadStackFinalized once the queue is finalized.
    void AddJob(const std::string& fileName, const std::string& archiveName) override;
    // Queued a few dozen at a time, each group under one hold of the queue's lock and with
    // one wake-up, so that many idle threads do not each wait on the lock for one job.
    void AddJobs(const std::vector<std::string>& fileNames, const std::string& archiveName) override;
    std::int32_t pendingJobs() const override { return Queue().pending(); }
    void finish() override { Queue().Finalize(); }

    // Progress by bytes: the sizes of the files queued since the last resetProgress, and
    // of those among them whose jobs have counted off (dropped jobs never do).
    std::int64_t bytesQueued() const override { return m_bytesQueued.load(); }
    std::int64_t bytesDone() const override { return m_bytesDone.load(); }
    // Starts counting again; only while no job is queued or in hand (between archives).
    void resetProgress() override;
    // The file the latest job taken up works on; empty before the first.
    std::string currentFile() const override;

    TThreadQueue& Queue() { return m_pool->ThreadQueue; }
    const TThreadQueue& Queue() const { return m_pool->ThreadQueue; }
    const RunContext& Run() const { return *m_run; }
    std::size_t threadCount() const override { return m_pool->threadCount(); }
    // Jobs a worker has finished (or failed) so far; dropped jobs never count.
    int finishedJobs() const { return m_finished.load(); }
    // Called on the worker's thread whenever the last job in hand counts off, so that
    // whoever waits for the run wakes at once. Set before the first job is queued.
    void setOnDrained(std::function<void()> call) { m_onDrained = std::move(call); }

    // Held by the texture worker around the image library's loads and conversions.
    std::mutex ImageLock;

private:
    void HandleJob(void* data, TSimpleThread& thread);

    std::shared_ptr<const RunContext> m_run;
    Workers m_workers;
    std::function<void()> m_onDrained;
    std::atomic<int> m_finished{0};
    std::atomic<int> m_inHand{0}; // jobs a worker is on (not those waiting for the committer)
    std::atomic<std::int64_t> m_bytesQueued{0};
    std::atomic<std::int64_t> m_bytesDone{0};
    mutable std::mutex m_currentLock;
    std::string m_current;
    // Files the workers have written, on their way into place. Jobs whose file is still
    // here have not counted off, so it is emptied while the pool can still count them.
    std::unique_ptr<FileCommitter> m_commits;
    std::unique_ptr<TThreadPool> Pool; // declared last: destroyed first, before ImageLock
    // The pool as its own threads see it: stays valid while the pool's destructor joins
    // them, whereas Pool is already empty by then.
    TThreadPool* m_pool = nullptr;
};

// "*.dds" / "*.nif" as the archive run matches them: the whole path, ignoring case.
bool hasExtensionNoCase(std::string_view path, std::string_view dotExtension);

} // namespace qrvl
