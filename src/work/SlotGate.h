#pragma once

// The running slots of a thread pool, as a worker sees them: a worker about to wait for
// something outside (another program, the disk) gives its slot back meanwhile, and one with
// divisible work may borrow the slots nothing else wants.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "common/WorkSplit.h"

namespace qrvl {

// The running slots of a pool. A pool thread takes a slot together with its next item
// and gives it back when the item is done. Lives inside the queue and shares its lock,
// so that "an item is ready and a slot is free" is one condition to wait for.
class SlotGate {
public:
    // Gives the caller's slot back (the caller is about to wait for something outside).
    void release();
    // Takes a slot again, waiting if need be; a thread coming back from a wait goes
    // before any new item is handed out.
    void acquire();
    int slotCount() const;
    int inUse() const;
    // Consumers waiting in the queue for an item or a slot.
    int idleConsumers() const;

    // Takes up to `most` slots that nothing else wants right now (no item waits for one,
    // no thread is coming back for one) without waiting, and returns how many it took.
    // An ungated queue lends none. The taker gives each back with release().
    int borrowIdle(int most);

private:
    friend class TThreadQueue;
    // Under the lock: whether a thread waits for a slot (one coming back, or a consumer
    // with an item ready).
    bool slotWanted() const;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_slots = 0; // 0: not gated
    int m_used = 0;
    int m_returning = 0;
    // Consumers waiting in the queue's Pop, and how many of them were woken for an item
    // and have not looked yet: an item finds its consumer among those already woken.
    int m_idle = 0;
    int m_woken = 0;
    std::size_t m_waitingItems = 0; // items queued and not handed out, kept by the queue
};

// Lends one job the pool's idle running slots: each forEach takes the slots idle when it
// starts and when each of the caller's own calls begins, runs a helper thread on each, and
// gives each back as soon as its helper finds no more calls to make. With a null gate it
// runs everything on the calling thread.
class SlotSplitter final : public WorkSplitter {
public:
    explicit SlotSplitter(SlotGate* gate, int maxHelpers = 63)
        : m_gate(gate)
        , m_maxHelpers(maxHelpers)
    {
    }
    void forEach(std::size_t count, const std::function<void(std::size_t)>& task) override;

private:
    SlotGate* m_gate;
    int m_maxHelpers;
};

// Held by a pool thread around a long wait that does not use a processor: gives the
// thread's running slot back and takes a slot again (waiting if need be) when it ends.
// A null gate (a caller outside any pool) makes it do nothing.
class SlotRelease {
public:
    explicit SlotRelease(SlotGate* gate);
    ~SlotRelease();
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;

private:
    SlotGate* m_gate;
};

} // namespace qrvl
