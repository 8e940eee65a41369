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

FileCommitter::FileCommitter(std::size_t maxQueued, int flushThreads, std::chrono::milliseconds gather)
    : m_maxQueued(maxQueued == 0 ? 1 : maxQueued)
    , m_flushThreads(std::max(flushThreads, 1))
    , m_gather(gather)
{
    try {
        for (int k = 0; k < m_flushThreads; ++k)
            m_flushers.emplace_back([this] { flushQueued(); });
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_toFlush.notify_all();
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
    m_thread.join(); // every queued file is in place or told failed by now
    for (std::thread& flusher : m_flushers)
        flusher.join();
}

void FileCommitter::submit(std::unique_ptr<TempFileBeside> file, Done done, Check check)
{
    // The data starts on its way to the disk now, so the flush before the rename finds
    // little left to write.
    file->startWriteback();
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_items.size() < m_maxQueued; });
    m_items.push_back({ std::move(file), std::move(done), std::move(check) });
    lock.unlock();
    m_toFlush.notify_one();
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
        m_toFlush.wait(lock, [this] { return m_stopping || m_nextFlush < m_items.size(); });
        if (m_nextFlush >= m_items.size())
            return; // stopping; the committer takes no file that is not flushed
        Item& item = m_items[m_nextFlush++];
        lock.unlock();
        // A failed flush is kept by the file and reported by its commit.
        item.file->flush();
        lock.lock();
        item.flushed = true;
        m_changed.notify_all();
    }
}

void FileCommitter::run()
{
    for (;;) {
        std::vector<Item> batch;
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
                return; // stopping, and nothing left to put in place
            // The batch is what is queued now, each file's data flushed before its rename.
            const std::size_t count = m_items.size();
            m_changed.wait(lock, [this, count] {
                for (std::size_t i = 0; i < count; ++i)
                    if (!m_items[i].flushed)
                        return false;
                return true;
            });
            for (std::size_t i = 0; i < count; ++i) {
                batch.push_back(std::move(m_items.front()));
                m_items.pop_front();
            }
            m_nextFlush -= count;
            m_inFlight = batch.size();
        }
        m_changed.notify_all(); // room for submitters

        std::vector<WriteResult> results(batch.size());
        std::set<std::filesystem::path> folders;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            TempFileBeside& file = *batch[i].file;
            // Asked by commit after the flush, immediately before the rename: a write by
            // another program during the flush is seen, not overwritten.
            ReplaceCheck check;
            if (batch[i].check)
                check = [&item = batch[i]]() -> std::string {
                    try {
                        std::string why = item.check();
                        return why;
                    } catch (const std::exception& error) {
                        return error.what()[0] ? error.what() : "could not be checked";
                    } catch (...) {
                        return "could not be checked";
                    }
                };
            if (file.commit(false, check)) {
                results[i].ok = true;
                folders.insert(file.target().parent_path());
            } else
                results[i].error = file.error();
        }
        // One flush per folder makes every rename of the batch durable.
        const std::vector<std::filesystem::path> toSync(folders.begin(), folders.end());
        sideBySide(toSync.size(), m_flushThreads, [&](std::size_t i) { syncFolder(toSync[i]); });
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].file.reset();
            try {
                if (batch[i].done)
                    batch[i].done(results[i]);
            } catch (...) {
                // done reports its own failures; this thread must go on for the others.
            }
            batch[i].done = nullptr; // what it holds is let go before the next is told
        }
        {
            std::lock_guard lock(m_mutex);
            m_inFlight = 0;
        }
        m_changed.notify_all();
    }
}

} // namespace qrvl
