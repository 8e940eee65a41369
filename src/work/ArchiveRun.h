#pragma once

// What a BSA run's archive workflow shares with the controller that owns it, and the rules
// of its use. The controller sets it up on its own thread before it starts the workflow
// and clears it after the workflow's thread is joined. In between:
// - the archive list is fixed: both threads read it, neither writes it;
// - the workflow alone swaps the dispatcher of the archive in work, under the lock; the
//   controller's thread reads it (progress, the last stop) only under the lock;
// - the workflow writes the progress counters, the controller's thread reads them;
// - the controller's thread asks for a stop, the workflow polls it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "work/JobQueue.h"

namespace qrvl {

// A run's own thread (the BSA run's TWorkThread). Destroying it waits until it has ended;
// the controller asks its ArchiveRun to stop first when it must end early.
class RunThread {
public:
    virtual ~RunThread() = default;
};

class ArchiveRun {
public:
    // The controller's thread, no workflow running.
    void begin(std::vector<std::string> archives)
    {
        m_archives = std::move(archives);
        m_stop.store(false);
        m_index.store(0);
        m_fileTotal.store(0);
        m_done.store(0);
    }
    void clear() { m_archives.clear(); }
    const std::vector<std::string>& archives() const { return m_archives; }

    void requestStop() { m_stop.store(true); }
    bool stopRequested() const { return m_stop.load(); }

    // The workflow: puts dispatcher in place and returns the one it replaces, to be
    // finalized and destroyed outside the lock (that joins its threads).
    std::unique_ptr<JobQueue> swapDispatcher(std::unique_ptr<JobQueue> dispatcher)
    {
        std::lock_guard lock(m_lock);
        std::swap(m_dispatcher, dispatcher);
        return dispatcher;
    }
    // Calls f with the dispatcher in place (null when none) under the lock.
    template <class F> auto withDispatcher(F&& f) const
    {
        std::lock_guard lock(m_lock);
        return f(m_dispatcher.get());
    }

    // The workflow moved on to archive `index` (0-based, in archives()), whose files
    // count `fileTotal` for the progress text (the count less two, as it always was).
    void setArchive(std::int32_t index, std::int32_t fileTotal)
    {
        m_fileTotal.store(fileTotal);
        m_index.store(index);
    }
    std::int32_t archiveIndex() const { return m_index.load(); }
    std::int32_t fileTotal() const { return m_fileTotal.load(); }

    // The workflow is through with one more archive (skipped, repacked or left with its
    // reason); the one a stop cut short is not counted, one whose packer ran on is.
    void archiveDone() { ++m_done; }
    std::int32_t archivesDone() const { return m_done.load(); }

private:
    std::vector<std::string> m_archives;
    mutable std::mutex m_lock;
    std::unique_ptr<JobQueue> m_dispatcher; // guarded by m_lock
    std::atomic<std::int32_t> m_fileTotal { 0 };
    std::atomic<std::int32_t> m_index { 0 };
    std::atomic<std::int32_t> m_done { 0 };
    std::atomic<bool> m_stop { false };
};

} // namespace qrvl
