#include "run/ThreadPool.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace qrvl {

void TThreadQueue::setGate(int slots)
{
    if (slots <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        slots = hw == 0 ? 1 : static_cast<int>(hw);
    }
    std::lock_guard lock(m_gate.m_mutex);
    m_gate.m_slots = slots;
}

void TThreadQueue::Push(void* data)
{
    {
        std::lock_guard lock(m_gate.m_mutex);
        if (m_finalized.load())
            throw EThreadStackFinalized();
        m_items.push_back(data);
        ++m_gate.m_waitingItems;
        // Counted before any consumer can take it, so a finished job never makes the
        // counter dip below what is really pending.
        ThreadsActive.fetch_add(1);
    }
    // Waiters wait for different things (an item, a slot), so all of them look.
    m_gate.m_changed.notify_all();
}

bool TThreadQueue::Pop(void*& data)
{
    std::unique_lock lock(m_gate.m_mutex);
    SlotGate& g = m_gate;
    m_gate.m_changed.wait(lock, [&] {
        return m_finalized.load() ||
               (!m_items.empty() && (g.m_slots == 0 || (g.m_used < g.m_slots && g.m_returning == 0)));
    });
    if (m_finalized.load()) {
        // Nothing more is handed out once finalized, not even an item that is ready.
        ThreadsActive.store(0);
        data = nullptr;
        return false;
    }
    data = m_items.front();
    m_items.pop_front();
    --g.m_waitingItems;
    if (g.m_slots != 0)
        ++g.m_used;
    return true;
}

void TThreadQueue::Finalize()
{
    {
        std::lock_guard lock(m_gate.m_mutex);
        m_finalized.store(true);
    }
    m_gate.m_changed.notify_all();
}

std::vector<void*> TThreadQueue::TakeRemaining()
{
    std::lock_guard lock(m_gate.m_mutex);
    std::vector<void*> out(m_items.begin(), m_items.end());
    m_items.clear();
    m_gate.m_waitingItems = 0;
    return out;
}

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
    ThreadQueue.setGate(gateSlots);
    for (int i = 0; i < maxThreads; ++i)
        FThreads.push_back(std::make_unique<TSimpleThread>([this](TSimpleThread& t) { RunWorker(t); }));
}

void TThreadPool::JoinThreads()
{
    ThreadQueue.Finalize();
    for (auto& thread : FThreads)
        thread->Terminate();
    for (auto& thread : FThreads)
        thread->WaitFor();
}

TThreadPool::~TThreadPool()
{
    JoinThreads();
    FThreads.clear();
    for (void* item : ThreadQueue.TakeRemaining()) {
        if (m_dropEvent)
            m_dropEvent(item);
    }
}

void TThreadPool::RunWorker(TSimpleThread& thread)
{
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
