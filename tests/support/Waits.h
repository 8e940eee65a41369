#pragma once

// Waits of a test for what another thread does. Each ends as soon as the event comes; one
// that never comes fails the test with what it waited for, after a limit no sound run gets
// near, instead of hanging it. The limit only ends a wait that is already lost: nothing
// here decides by how fast the machine is.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace qrvl::test {

inline constexpr std::chrono::seconds kLostWaitLimit{60};

// A count that opens once it reaches zero and stays open. Unlike std::latch, counting down
// past zero is harmless: a fake worker may count down in every job although the test waits
// for the first only (a latch counted below zero never opens).
class Countdown {
public:
    explicit Countdown(std::ptrdiff_t count = 1) : m_count(count) {}

    void countDown()
    {
        std::lock_guard lock(m_lock);
        if (m_count > 0 && --m_count == 0)
            m_open.notify_all();
    }
    bool isOpen() const
    {
        std::lock_guard lock(m_lock);
        return m_count == 0;
    }
    // True once open; false, and the test has failed naming `what`, when it never opened.
    // Callable from any thread.
    bool wait(const std::string& what) const
    {
        std::unique_lock lock(m_lock);
        if (m_open.wait_for(lock, kLostWaitLimit, [this] { return m_count == 0; }))
            return true;
        ADD_FAILURE() << "never came: " << what;
        return false;
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_open;
    std::ptrdiff_t m_count;
};

// Polls pred (state another thread changes with no event to wait on) until it holds. True
// when it did; false, and the test has failed naming `what`, when it never did.
template <class Pred> bool waitUntil(Pred pred, const std::string& what)
{
    const auto end = std::chrono::steady_clock::now() + kLostWaitLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "never came: " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace qrvl::test
