#include "work/SlotGate.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace qrvl {

bool SlotGate::slotWanted() const
{
    return m_returning > 0 || (m_idle > 0 && m_waitingItems > 0);
}

void SlotGate::release()
{
    bool wanted = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_slots == 0)
            return;
        --m_used;
        wanted = slotWanted();
    }
    // Woken on every release, the consumers idle for want of an item woke only to wait
    // again, and many threads spent more time in wake-ups than in their jobs.
    if (wanted)
        m_changed.notify_all();
}

void SlotGate::acquire()
{
    std::unique_lock lock(m_mutex);
    if (m_slots == 0)
        return;
    ++m_returning;
    m_changed.wait(lock, [this] { return m_used < m_slots; });
    --m_returning;
    ++m_used;
    // The last thread back lets the consumers held for it take a free slot.
    const bool wanted = m_returning == 0 && m_used < m_slots && m_idle > 0 && m_waitingItems > 0;
    lock.unlock();
    if (wanted)
        m_changed.notify_all();
}

int SlotGate::slotCount() const
{
    std::lock_guard lock(m_mutex);
    return m_slots;
}

int SlotGate::inUse() const
{
    std::lock_guard lock(m_mutex);
    return m_used;
}

int SlotGate::idleConsumers() const
{
    std::lock_guard lock(m_mutex);
    return m_idle;
}

int SlotGate::borrowIdle(int most)
{
    std::lock_guard lock(m_mutex);
    if (m_slots == 0 || m_returning != 0 || m_waitingItems != 0 || most <= 0)
        return 0;
    const int taken = std::min(most, m_slots - m_used);
    if (taken <= 0)
        return 0;
    m_used += taken;
    return taken;
}

void SlotSplitter::forEach(std::size_t count, const std::function<void(std::size_t)>& task)
{
    std::atomic<std::size_t> next { 0 };
    std::mutex failLock;
    std::exception_ptr failure;
    const auto runOne = [&](std::size_t i) {
        try {
            task(i);
        } catch (...) {
            std::lock_guard hold(failLock);
            if (!failure)
                failure = std::current_exception();
            next.store(count); // the calls not started are skipped
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t most = std::min<std::size_t>(std::size_t(std::max(m_maxHelpers, 0)), count > 0 ? count - 1 : 0);
    for (;;) {
        if (m_gate && helpers.size() < most && next.load() + 1 < count) {
            const int lent = m_gate->borrowIdle(int(most - helpers.size()));
            for (int k = 0; k < lent; ++k) {
                try {
                    helpers.emplace_back([&] {
                        for (std::size_t i; (i = next.fetch_add(1)) < count;)
                            runOne(i);
                        m_gate->release();
                    });
                } catch (const std::system_error&) {
                    m_gate->release(); // no thread for this slot: the others do its share
                }
            }
        }
        const std::size_t i = next.fetch_add(1);
        if (i >= count)
            break;
        runOne(i);
    }
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

SlotRelease::SlotRelease(SlotGate* gate) : m_gate(gate)
{
    if (m_gate)
        m_gate->release();
}

SlotRelease::~SlotRelease()
{
    if (m_gate)
        m_gate->acquire();
}

} // namespace qrvl
