#include "run/ThreadPool.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/SystemInfo.h"
#include "work/DeferredFinish.h"

namespace qrvl {

void TThreadQueue::setGate(int slots)
{
    // More slots than processors would only have lent slots' helpers take turns on them.
    if (slots <= 0)
        slots = static_cast<int>(platform::processorCount());
    std::lock_guard lock(m_gate.m_mutex);
    m_gate.m_slots = slots;
}

void TThreadQueue::Push(void* data, std::int64_t weight)
{
    std::lock_guard lock(m_gate.m_mutex);
    if (m_finalized.load())
        throw EThreadStackFinalized();
    m_items.push_back({ weight, m_pushes++, data });
    std::push_heap(m_items.begin(), m_items.end());
    m_queued.store(m_items.size(), std::memory_order_relaxed);
    ++m_gate.m_waitingItems;
    // Counted before any consumer can take it, so a finished job never makes the
    // counter dip below what is really pending.
    ThreadsActive.fetch_add(1);
    wakeFor(1);
}

void TThreadQueue::Push(const std::vector<Item>& items)
{
    if (items.empty())
        return;
    std::lock_guard lock(m_gate.m_mutex);
    if (m_finalized.load())
        throw EThreadStackFinalized();
    // Nothing below throws then. Grown by half at least: reserving only what each group
    // needs moved the whole queue, under the lock, for every group.
    if (m_items.capacity() - m_items.size() < items.size())
        m_items.reserve(std::max(m_items.size() + items.size(), m_items.capacity() + m_items.capacity() / 2));
    for (const Item& item : items) {
        m_items.push_back({ item.weight, m_pushes++, item.data });
        std::push_heap(m_items.begin(), m_items.end());
    }
    m_queued.store(m_items.size(), std::memory_order_relaxed);
    m_gate.m_waitingItems += items.size();
    ThreadsActive.fetch_add(static_cast<std::int32_t>(items.size()));
    wakeFor(items.size());
}

void TThreadQueue::wakeFor(std::size_t count)
{
    // With no thread coming back for a slot, every waiter is a consumer waiting for the
    // same thing, and one of them is enough for one item: waking them all on every item
    // has them queue on the lock while the queue runs dry. Notified under the lock, so
    // that no thread starts waiting for a slot between the check and the wake.
    SlotGate& g = m_gate;
    if (g.m_returning != 0) {
        g.m_changed.notify_all();
        return;
    }
    const std::size_t unwoken = g.m_idle > g.m_woken ? std::size_t(g.m_idle - g.m_woken) : 0;
    const std::size_t wake = std::min(count, unwoken);
    if (wake == 0)
        return;
    g.m_woken += static_cast<int>(wake);
    if (wake > 1 && wake == unwoken) {
        g.m_changed.notify_all();
        return;
    }
    for (std::size_t i = 0; i < wake; ++i)
        g.m_changed.notify_one();
}

bool TThreadQueue::Pop(void*& data)
{
    std::unique_lock lock(m_gate.m_mutex);
    SlotGate& g = m_gate;
    const auto ready = [&] {
        return m_finalized.load() ||
               (!m_items.empty() && (g.m_slots == 0 || (g.m_used < g.m_slots && g.m_returning == 0)));
    };
    while (!ready()) {
        if (hasDeferredFinish()) {
            // What the last job left is finished before this thread waits for another.
            lock.unlock();
            runDeferredFinish();
            lock.lock();
            continue;
        }
        ++g.m_idle;
        g.m_changed.wait(lock);
        --g.m_idle;
        // Any wake (also a spurious one or one for everyone) counts as a look: too low a
        // count only costs a wake more, too high one could leave an item without a consumer.
        if (g.m_woken > 0)
            --g.m_woken;
    }
    if (m_finalized.load()) {
        // Nothing more is handed out once finalized, not even an item that is ready.
        ThreadsActive.store(0);
        data = nullptr;
        return false;
    }
    std::pop_heap(m_items.begin(), m_items.end());
    data = m_items.back().data;
    m_items.pop_back();
    m_queued.store(m_items.size(), std::memory_order_relaxed);
    --g.m_waitingItems;
    if (g.m_slots != 0)
        ++g.m_used;
    return true;
}

void TThreadQueue::Finalize()
{
    {
        std::lock_guard lock(m_gate.m_mutex);
        // Set under the lock so that a consumer between testing its condition and falling asleep
        // cannot miss the wake-up.
        m_finalized.store(true);
    }
    m_gate.m_changed.notify_all();
}

std::vector<void*> TThreadQueue::TakeRemaining()
{
    std::lock_guard lock(m_gate.m_mutex);
    std::sort_heap(m_items.begin(), m_items.end());
    std::vector<void*> out;
    out.reserve(m_items.size());
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it)
        out.push_back(it->data); // in the order they would have been handed out
    m_items.clear();
    m_queued.store(0, std::memory_order_relaxed);
    m_gate.m_waitingItems = 0;
    return out;
}

// The thread starts inside the initializer list, so m_thread must stay the last member: Execute
// reads the callback and the flag at once.
TSimpleThread::TSimpleThread(TThreadExecuteEvent executeEvent)
    : m_executeEvent(std::move(executeEvent)), m_thread([this] { Execute(); })
{
}

TSimpleThread::~TSimpleThread()
{
    WaitFor();
}

void TSimpleThread::WaitFor()
{
    if (m_thread.joinable())
        m_thread.join();
}

void TSimpleThread::Execute()
{
    if (m_executeEvent)
        m_executeEvent(*this);
}

TThreadPool::TThreadPool(TThreadPoolEvent handlePoolEvent, int maxThreads, TThreadPoolDropEvent dropEvent,
                         int gateSlots)
    : FHandlePoolEvent(std::move(handlePoolEvent)), m_dropEvent(std::move(dropEvent))
{
    // Must come before the threads start, since an ungated Pop takes no slot but RunWorker would
    // still release one.
    ThreadQueue.setGate(gateSlots);
    for (int i = 0; i < maxThreads; ++i)
        FThreads.push_back(std::make_unique<TSimpleThread>([this](TSimpleThread& t) { RunWorker(t); }));
}

void TThreadPool::JoinThreads()
{
    ThreadQueue.Finalize();
    for (auto& thread : FThreads)
        thread->Terminate();
    // A separate loop, so every thread has been told to stop before the first join blocks.
    for (auto& thread : FThreads)
        thread->WaitFor();
}

TThreadPool::~TThreadPool()
{
    JoinThreads();
    FThreads.clear();
    // With all consumers joined, nobody else can take these items, so each gets exactly one drop
    // call.
    for (void* item : ThreadQueue.TakeRemaining()) {
        if (m_dropEvent)
            m_dropEvent(item);
    }
}

void TThreadPool::RunWorker(TSimpleThread& thread)
{
    const DeferredFinishScope finishesWhatIsLeft;
    for (;;) {
        void* data = nullptr;
        if (!ThreadQueue.Pop(data))
            return;
        if (thread.Terminated()) {
            ThreadQueue.Gate().release();
            if (m_dropEvent)
                m_dropEvent(data);
            return;
        }
        try {
            if (FHandlePoolEvent)
                FHandlePoolEvent(data, thread);
        } catch (...) {
            // A failing item must not end the thread; the callback owns its item's fate.
        }
        ThreadQueue.Gate().release();
    }
}

} // namespace qrvl
