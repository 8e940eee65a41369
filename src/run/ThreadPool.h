#pragma once

// A fixed set of worker threads taking opaque items from one queue: the heaviest first
// (an item's weight is what its owner says it costs), items of equal weight first in, first
// out. The queue is a mutex and condition variable; a gate of running slots (as many as the
// machine has processors) keeps about that many threads computing, and a thread that
// waits for something outside (another program, the disk) gives its slot back for that
// time through SlotRelease, so a pool larger than the machine covers those waits.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "work/SlotGate.h"

namespace qrvl {

// Raised by Push after Finalize.
class EThreadStackFinalized : public std::runtime_error {
public:
    EThreadStackFinalized() : std::runtime_error("Stack is finalized") {}
};

class TThreadQueue {
public:
    // Ungated: any number of consumers take items at once. A pool gates its queue.
    TThreadQueue() = default;
    ~TThreadQueue() = default;
    TThreadQueue(const TThreadQueue&) = delete;
    TThreadQueue& operator=(const TThreadQueue&) = delete;

    // Queues an item and raises ThreadsActive. Throws EThreadStackFinalized once finalized.
    // A heavier item is handed out before lighter ones queued earlier, so that a run of
    // many threads does not end on its largest file alone.
    void Push(void* data, std::int64_t weight = 0);
    struct Item {
        void* data;
        std::int64_t weight = 0;
    };
    // Push of each, under one hold of the lock and with one wake-up for as many waiting
    // consumers as there are items. Throws EThreadStackFinalized (queueing none of them)
    // once finalized.
    void Push(const std::vector<Item>& items);
    // Blocks for the next item. False (data null) once the queue is finalized, also for
    // a thread that was already waiting; it then sets ThreadsActive to 0. What the
    // caller's last item left unfinished (work/DeferredFinish.h) is finished before it waits.
    bool Pop(void*& data);
    // Stops all further hand-out and wakes every waiting consumer. Harmless when repeated.
    void Finalize();
    bool Finalized() const { return m_finalized.load(); }

    // Gates the hand-out: Pop also waits for a free running slot and takes it; the
    // consumer gives it back with Gate().release(). slots <= 0: one per processor this
    // process may run on.
    void setGate(int slots);
    SlotGate& Gate() { return m_gate; }

    // Items queued and not yet handed out; without taking the lock.
    std::size_t waiting() const { return m_queued.load(std::memory_order_relaxed); }

    // Items never handed out; the owner of what they point to takes them back here.
    std::vector<void*> TakeRemaining();

    // Items pushed and not yet reported finished by the consumer (which lowers it).
    // May dip below zero for a moment; readers treat that as 0 (see pending()).
    std::atomic<std::int32_t> ThreadsActive{0};
    std::int32_t pending() const
    {
        const std::int32_t n = ThreadsActive.load();
        return n < 0 ? 0 : n;
    }

private:
    struct Entry {
        std::int64_t weight;
        std::uint64_t order; // pushes so far: equal weights leave in push order
        void* data;
        // The heap's top is the heaviest, then the earliest.
        bool operator<(const Entry& other) const
        {
            return weight != other.weight ? weight < other.weight : order > other.order;
        }
    };
    SlotGate m_gate; // its lock and condition guard the items too
    std::vector<Entry> m_items; // a heap
    std::atomic<std::size_t> m_queued{0}; // m_items.size(), set under the lock
    // Under the lock: wakes the consumers `count` new items need.
    void wakeFor(std::size_t count);
    std::uint64_t m_pushes = 0;
    std::atomic<bool> m_finalized{false};
};

class TSimpleThread;
using TThreadExecuteEvent = std::function<void(TSimpleThread&)>;

// A thread that runs one callback. It starts at once; the owner joins it with WaitFor.
class TSimpleThread {
public:
    explicit TSimpleThread(TThreadExecuteEvent executeEvent);
    ~TSimpleThread(); // joins
    TSimpleThread(const TSimpleThread&) = delete;
    TSimpleThread& operator=(const TSimpleThread&) = delete;

    void Terminate() { m_terminated.store(true); }
    bool Terminated() const { return m_terminated.load(); }
    void WaitFor();

private:
    void Execute();

    TThreadExecuteEvent m_executeEvent;
    std::atomic<bool> m_terminated{false};
    std::thread m_thread;
};

using TThreadPoolEvent = std::function<void(void* data, TSimpleThread& thread)>;
// Told about each item that was queued but never handed to the pool event (dropped by a
// stop), so the item's owner can release what it points to.
using TThreadPoolDropEvent = std::function<void(void* data)>;

class TThreadPool {
public:
    // Starts maxThreads threads at once (none for maxThreads <= 0). gateSlots <= 0 gives
    // one running slot per processor.
    TThreadPool(TThreadPoolEvent handlePoolEvent, int maxThreads, TThreadPoolDropEvent dropEvent = {},
                int gateSlots = 0);
    // Finalizes the queue, lets every thread finish the item in hand, joins them all and
    // hands the items never taken to the drop event.
    ~TThreadPool();
    TThreadPool(const TThreadPool&) = delete;
    TThreadPool& operator=(const TThreadPool&) = delete;

    // Finalizes the queue and waits for every thread to finish the item in hand. Items
    // never taken stay queued until destruction. Harmless when repeated.
    void JoinThreads();

    // Throws EThreadStackFinalized after finalization.
    void Add(void* data, std::int64_t weight = 0) { ThreadQueue.Push(data, weight); }
    void Add(const std::vector<TThreadQueue::Item>& items) { ThreadQueue.Push(items); }

    SlotGate& Gate() { return ThreadQueue.Gate(); }
    std::size_t threadCount() const { return FThreads.size(); }

    TThreadQueue ThreadQueue;

private:
    void RunWorker(TSimpleThread& thread);

    TThreadPoolEvent FHandlePoolEvent;
    TThreadPoolDropEvent m_dropEvent;
    std::vector<std::unique_ptr<TSimpleThread>> FThreads;
};

} // namespace qrvl
