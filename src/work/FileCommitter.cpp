#include "work/FileCommitter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace qrvl {

namespace {

constexpr std::size_t kBatch = 16;
// Replaced files waiting to be freed, at most: each holds a descriptor.
constexpr std::size_t kMaxHeld = 64;
// Files renamed but not yet told, at most, before the renamer waits for the folder flushes:
// each holds two descriptors, and a slow disk's flush would let them run past the limit.
constexpr std::size_t kMaxUntold = 256;

// f(0) ... f(count - 1) on up to `threads` threads, this one included.
template <class F> void sideBySide(std::size_t count, int threads, const F& f)
{
    std::atomic<std::size_t> next { 0 };
    const auto loop = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            f(i);
    };
    std::vector<std::thread> helpers;
    for (std::size_t k = 1; k < std::min<std::size_t>(count, std::size_t(std::max(threads, 1))); ++k) {
        try {
            helpers.emplace_back(loop);
        } catch (const std::system_error&) {
            break; // fewer threads do the same work
        }
    }
    loop();
    for (std::thread& helper : helpers)
        helper.join();
}

} // namespace

FileCommitter::FileCommitter(
    std::size_t maxQueued, int flushThreads, std::chrono::milliseconds gather, SyncFolder syncFolder)
    : m_maxQueued(maxQueued == 0 ? 1 : maxQueued)
    , m_flushThreads(std::max(flushThreads, 1))
    , m_gather(gather)
    , m_syncFolder(syncFolder ? std::move(syncFolder) : SyncFolder(qrvl::syncFolder))
{
    try {
        for (int k = 0; k < m_flushThreads; ++k)
            m_flushers.emplace_back([this] { flushQueued(); });
        m_finisher = std::thread([this] { finishBatches(); });
        m_renamer = std::thread([this] { renameBatches(); });
    } catch (...) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_renamerDone = true;
            m_finisherDone = true;
        }
        m_toFlush.notify_all();
        m_toFinish.notify_all();
        if (m_finisher.joinable())
            m_finisher.join();
        for (std::thread& flusher : m_flushers)
            flusher.join();
        throw;
    }
}

FileCommitter::~FileCommitter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_toFlush.notify_all();
    m_renamer.join(); // every queued file is renamed or failed by now
    m_finisher.join(); // and told; the flush threads let the replaced files go
    for (std::thread& flusher : m_flushers)
        flusher.join();
}

void FileCommitter::submit(std::unique_ptr<TempFileBeside> file, Done done, Check check)
{
    // The data starts on its way to the disk now, so the flush before the rename finds
    // little left to write.
    file->startWriteback();
    file->holdTarget();
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_items.size() < m_maxQueued; });
    m_items.push_back({ std::move(file), std::move(done), std::move(check) });
    // Only the renamer waits for more files, for the first and for a whole batch: a wake-up
    // for each file would take a worker's processor from it for nothing.
    const bool renamerMayGo = m_items.size() == 1 || m_items.size() >= std::min(kBatch, m_maxQueued);
    lock.unlock();
    m_toFlush.notify_one();
    if (renamerMayGo)
        m_changed.notify_all();
}

void FileCommitter::drain()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_items.empty() && m_inFlight == 0; });
}

void FileCommitter::hurry()
{
    {
        std::lock_guard lock(m_mutex);
        m_hurry = true;
    }
    m_changed.notify_all();
}

void FileCommitter::flushQueued()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_toFlush.wait(lock,
            [this] { return m_finisherDone || m_nextFlush < m_items.size() || !m_toRelease.empty(); });
        if (m_nextFlush >= m_items.size()) {
            if (m_toRelease.empty())
                return; // the renamer took every file, flushed, and the finisher has ended
            // Only when no file waits for its flush: freeing a replaced file waits for
            // nothing but the disk's discards.
            std::unique_ptr<TempFileBeside> done = std::move(m_toRelease.front());
            m_toRelease.pop_front();
            lock.unlock();
            done.reset();
            lock.lock();
            continue;
        }
        Item& item = m_items[m_nextFlush++];
        lock.unlock();
        // A failed flush is kept by the file and reported by its commit.
        item.file->flush();
        lock.lock();
        item.flushed = true;
        if (m_awaitingFlushes)
            m_changed.notify_all();
    }
}

void FileCommitter::renameBatches()
{
    for (;;) {
        Renamed round;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopping || !m_items.empty(); });
            // A moment for more to come, so that a folder is flushed once for several
            // renames (on a spinning disk each flush is a seek); the flush threads are
            // at work on them meanwhile.
            m_changed.wait_for(lock, m_gather,
                [this] { return m_stopping || m_hurry || m_items.size() >= std::min(kBatch, m_maxQueued); });
            m_hurry = false;
            if (m_items.empty())
                break; // stopping, and nothing left to put in place
            m_changed.wait(lock, [this] { return m_inFlight < kMaxUntold; });
            // The batch is what is queued now, each file's data flushed before its rename.
            const std::size_t count = m_items.size();
            m_awaitingFlushes = true;
            m_changed.wait(lock, [this, count] {
                for (std::size_t i = 0; i < count; ++i)
                    if (!m_items[i].flushed)
                        return false;
                return true;
            });
            m_awaitingFlushes = false;
            for (std::size_t i = 0; i < count; ++i) {
                round.items.push_back(std::move(m_items.front()));
                m_items.pop_front();
            }
            m_nextFlush -= count;
            m_inFlight += count;
        }
        m_changed.notify_all(); // room for submitters

        round.results.resize(round.items.size());
        for (std::size_t i = 0; i < round.items.size(); ++i) {
            TempFileBeside& file = *round.items[i].file;
            // Asked by commit after the flush, immediately before the rename: a write by
            // another program during the flush is seen, not overwritten.
            ReplaceCheck check;
            if (round.items[i].check)
                check = [&item = round.items[i]]() -> std::string {
                    try {
                        std::string why = item.check();
                        return why;
                    } catch (const std::exception& error) {
                        return error.what()[0] ? error.what() : "could not be checked";
                    } catch (...) {
                        return "could not be checked";
                    }
                };
            if (file.commit(false, check))
                round.results[i].ok = true;
            else
                round.results[i].error = file.error();
        }
        {
            std::lock_guard lock(m_mutex);
            m_renamed.push_back(std::move(round));
        }
        m_toFinish.notify_one();
    }
    {
        std::lock_guard lock(m_mutex);
        m_renamerDone = true;
    }
    m_toFinish.notify_one();
}

void FileCommitter::finishBatches()
{
    for (;;) {
        // Every round renamed while the last folder flushes ran: when the disk is what
        // waits, more renames share each flush.
        std::vector<Renamed> rounds;
        {
            std::unique_lock lock(m_mutex);
            m_toFinish.wait(lock, [this] { return m_renamerDone || !m_renamed.empty(); });
            if (m_renamed.empty()) {
                m_finisherDone = true; // the renamer has ended and everything is told
                lock.unlock();
                m_toFlush.notify_all();
                return;
            }
            rounds.swap(m_renamed);
        }
        // One flush per folder, begun after its renames, makes every one of them durable.
        std::set<std::filesystem::path> folders;
        std::size_t count = 0;
        for (const Renamed& round : rounds) {
            count += round.items.size();
            for (std::size_t i = 0; i < round.items.size(); ++i)
                if (round.results[i].ok)
                    folders.insert(round.items[i].file->target().parent_path());
        }
        const std::vector<std::filesystem::path> toSync(folders.begin(), folders.end());
        sideBySide(toSync.size(), m_flushThreads, [&](std::size_t i) { m_syncFolder(toSync[i]); });
        std::vector<std::unique_ptr<TempFileBeside>> replaced;
        for (Renamed& round : rounds) {
            for (std::size_t i = 0; i < round.items.size(); ++i) {
                Item& item = round.items[i];
                // A failed file's temporary is gone before it is told; a renamed one holds
                // what it replaced, which the flush threads free.
                if (round.results[i].ok)
                    replaced.push_back(std::move(item.file));
                else
                    item.file.reset();
                try {
                    if (item.done)
                        item.done(round.results[i]);
                } catch (...) {
                    // done reports its own failures; this thread must go on for the others.
                }
                item.done = nullptr; // what it holds is let go before the next is told
            }
        }
        const std::size_t toRelease = replaced.size();
        {
            std::lock_guard lock(m_mutex);
            m_inFlight -= count;
            for (auto& file : replaced)
                m_toRelease.push_back(std::move(file));
        }
        m_changed.notify_all();
        for (std::size_t k = 0; k < std::min(toRelease, std::size_t(m_flushThreads)); ++k)
            m_toFlush.notify_one();
        // When the flush threads fall behind (freeing waits for the disk where freed blocks
        // are discarded), this thread frees the oldest itself rather than let them pile up.
        for (;;) {
            std::unique_ptr<TempFileBeside> oldest;
            {
                std::lock_guard lock(m_mutex);
                if (m_toRelease.size() <= kMaxHeld)
                    break;
                oldest = std::move(m_toRelease.front());
                m_toRelease.pop_front();
            }
        }
    }
}

} // namespace qrvl
