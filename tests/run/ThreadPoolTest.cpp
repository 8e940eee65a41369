#include "run/ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include "common/Prefault.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/Waits.h"

using namespace qrvl;
using qrvl::test::Countdown;
using qrvl::test::waitUntil;

namespace {

// The number itself is the pointer value and is never dereferenced. Items start at 1 because
// item(0) would be null, the value Pop leaves behind when it has nothing to give.
void* item(std::intptr_t n) { return reinterpret_cast<void*>(n); }
std::intptr_t value(void* p) { return reinterpret_cast<std::intptr_t>(p); }

// Allocations made on a thread while it counts them (see countAllocations).
thread_local bool t_counting = false;
thread_local int t_allocations = 0;

template <class F> int countAllocations(const F& f)
{
    t_allocations = 0;
    t_counting = true;
    f();
    t_counting = false;
    return t_allocations;
}

} // namespace

// Counted by the thread that asks for it, else as ever.
void* operator new(std::size_t size)
{
    if (t_counting)
        ++t_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(ThreadPool, OneThreadHandlesItemsStrictlyInPushOrder)
{
    std::vector<std::intptr_t> seen;
    std::atomic<int> done{0};
    {
        TThreadPool pool(
            [&](void* data, TSimpleThread&) {
                seen.push_back(value(data));
                done.fetch_add(1);
            },
            1);
        for (int i = 1; i <= 200; ++i)
            pool.Add(item(i));
        waitUntil([&] { return done.load() == 200; }, "all 200 items handled");
    }
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i + 1);
}

TEST(ThreadPool, HeavierItemsGoFirstAndEqualOnesInPushOrder)
{
    struct Case {
        std::vector<std::pair<std::intptr_t, std::int64_t>> pushed; // item, weight
        std::vector<std::intptr_t> handedOut;
    };
    const std::vector<Case> cases = {
        { { { 1, 0 }, { 2, 0 }, { 3, 0 } }, { 1, 2, 3 } },
        { { { 1, 10 }, { 2, 300 }, { 3, 20 }, { 4, 300 }, { 5, 0 } }, { 2, 4, 3, 1, 5 } },
        { { { 1, 5 }, { 2, 5 }, { 3, 7 }, { 4, 5 }, { 5, 7 }, { 6, 5 } }, { 3, 5, 1, 2, 4, 6 } },
    };
    for (const bool asGroup : { false, true })
    for (const Case& c : cases) {
        SCOPED_TRACE(asGroup ? "pushed as one group" : "pushed one by one");
        TThreadQueue queue;
        std::vector<TThreadQueue::Item> group;
        for (const auto& [n, weight] : c.pushed) {
            if (asGroup)
                group.push_back({ item(n), weight });
            else
                queue.Push(item(n), weight);
        }
        queue.Push(group);
        EXPECT_EQ(queue.ThreadsActive.load(), static_cast<int>(c.pushed.size()));
        std::vector<std::intptr_t> popped;
        for (std::size_t i = 0; i < 2 && i < c.pushed.size(); ++i) {
            void* data = nullptr;
            ASSERT_TRUE(queue.Pop(data));
            popped.push_back(value(data));
        }
        EXPECT_EQ(queue.waiting(), c.pushed.size() - popped.size());
        // What is never handed out comes back in the order it would have been.
        for (void* data : queue.TakeRemaining())
            popped.push_back(value(data));
        EXPECT_EQ(popped, c.handedOut);
        EXPECT_EQ(queue.waiting(), 0u);
    }
}

TEST(ThreadPool, GroupsQueuedOneAfterAnotherDoNotMoveTheQueueEachTime)
{
    // A long run's list goes in groups while the queue holds most of it: were the queue
    // grown by only what each group needs, every group would move all of it, under the
    // lock the threads wait on (256 moves here; a list of 400 000 files took 15 s).
    TThreadQueue queue;
    std::vector<std::vector<TThreadQueue::Item>> groups(256);
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (std::intptr_t k = 0; k < 32; ++k)
            groups[g].push_back({ item(std::intptr_t(g) * 32 + k + 1), k });
    const int allocations = countAllocations([&] {
        for (const auto& group : groups)
            queue.Push(group);
    });
    EXPECT_LT(allocations, 32);
    EXPECT_EQ(queue.waiting(), 256u * 32u);
    EXPECT_EQ(queue.TakeRemaining().size(), 256u * 32u);
}

TEST(ThreadPool, FinalizeWakesEveryWaitingThread)
{
    TThreadQueue queue;
    std::atomic<int> falses{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; ++i)
        consumers.emplace_back([&] {
            // Starts non-null so that the null check proves Pop cleared it, not that it was null
            // all along.
            void* data = item(7);
            if (!queue.Pop(data) && data == nullptr)
                falses.fetch_add(1);
        });
    // May run before or after a consumer reaches Pop. Both orders must end in false, so the test
    // needs no delay here.
    queue.Finalize();
    for (auto& t : consumers)
        t.join();
    EXPECT_EQ(falses.load(), 4);

    // A pool whose threads all wait is joined by its destructor.
    auto pool = std::make_unique<TThreadPool>([](void*, TSimpleThread&) {}, 3);
    pool->ThreadQueue.Finalize();
    pool.reset();
}

TEST(ThreadPool, FinalizeWithQueuedAndBusyItemsFinishesOnlyTheBusyOnes)
{
    Countdown bothBusy(2);
    Countdown release;
    std::mutex m;
    std::vector<std::intptr_t> handled, dropped;
    auto pool = std::make_unique<TThreadPool>(
        [&](void* data, TSimpleThread&) {
            bothBusy.countDown();
            release.wait("the test to let both jobs go");
            std::lock_guard lock(m);
            handled.push_back(value(data));
        },
        2,
        [&](void* data) {
            std::lock_guard lock(m);
            dropped.push_back(value(data));
        },
        2); // two slots, or on one processor the second job would never start
    for (int i = 1; i <= 5; ++i)
        pool->Add(item(i));
    ASSERT_TRUE(bothBusy.wait("both threads busy"));
    EXPECT_EQ(pool->ThreadQueue.ThreadsActive.load(), 5);
    pool->ThreadQueue.Finalize();
    release.countDown();
    // A thread coming back to Pop sees the finalized queue and resets the counter.
    waitUntil([&] { return pool->ThreadQueue.ThreadsActive.load() == 0; }, "the counter back at zero");
    pool.reset();
    std::sort(handled.begin(), handled.end());
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(handled, (std::vector<std::intptr_t>{1, 2}));
    EXPECT_EQ(dropped, (std::vector<std::intptr_t>{3, 4, 5}));
}

TEST(ThreadPool, PushAfterFinalizeRaisesAndCountsNothing)
{
    TThreadQueue queue;
    queue.Push(item(1));
    queue.Finalize();
    queue.Finalize(); // twice is harmless
    EXPECT_TRUE(queue.Finalized());
    try {
        queue.Push(item(2));
        FAIL() << "no exception";
    } catch (const EThreadStackFinalized& e) {
        EXPECT_STREQ(e.what(), "Stack is finalized");
    }
    EXPECT_EQ(queue.ThreadsActive.load(), 1);
    EXPECT_THROW(queue.Push({ { item(3) }, { item(4), 10 } }), EThreadStackFinalized);
    EXPECT_EQ(queue.ThreadsActive.load(), 1);
    EXPECT_EQ(queue.waiting(), 1u);
    void* data = item(9);
    EXPECT_FALSE(queue.Pop(data)); // also the item queued before the finalize
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(queue.ThreadsActive.load(), 0);
    EXPECT_EQ(queue.TakeRemaining(), std::vector<void*>{item(1)});
}

TEST(ThreadPool, AGroupWakesAsManyIdleThreadsAsItHasItems)
{
    // Each job waits until `together` jobs run at once, which only ends when the group's
    // one push woke that many of the idle threads.
    struct Case {
        int threads;
        int items;
        int together;
    };
    for (const Case c : { Case { 4, 3, 3 }, Case { 4, 4, 4 }, Case { 3, 8, 3 } }) {
        SCOPED_TRACE(std::to_string(c.items) + " items on " + std::to_string(c.threads) + " threads");
        std::mutex m;
        std::condition_variable changed;
        int running = 0;
        std::atomic<int> done { 0 };
        TThreadPool pool(
            [&](void*, TSimpleThread&) {
                std::unique_lock lock(m);
                ++running;
                changed.notify_all();
                changed.wait(lock, [&] { return running >= c.together; });
                done.fetch_add(1);
            },
            // One slot per thread: the default, one per processor, would let fewer than
            // `together` run at once on a small machine and the jobs would wait forever.
            c.threads, {}, c.threads);
        waitUntil([&] { return pool.Gate().idleConsumers() == c.threads; }, "every thread idle");
        std::vector<TThreadQueue::Item> group;
        for (int i = 0; i < c.items; ++i)
            group.push_back({ item(i + 1) });
        pool.Add(group);
        waitUntil([&] { return done.load() == c.items; }, "every item handled");
    }
}

TEST(ThreadPool, ThrowingCallbackDoesNotStopThePool)
{
    std::atomic<int> offered{0};
    {
        TThreadPool pool(
            [&](void*, TSimpleThread&) {
                offered.fetch_add(1);
                throw std::runtime_error("bad file");
            },
            3);
        for (int i = 0; i < 50; ++i)
            pool.Add(item(i + 1));
        waitUntil([&] { return offered.load() == 50; }, "all 50 items offered");
    }
    EXPECT_EQ(offered.load(), 50);
}

TEST(ThreadPool, NegativeCounterReadsAsZero)
{
    TThreadQueue queue;
    // Takes the counter from 0 to -1, which pending() must report as 0.
    queue.ThreadsActive.fetch_sub(1); // a job finished before its push was counted
    EXPECT_EQ(queue.pending(), 0);
}

TEST(ThreadPool, GateKeepsRunningThreadsToItsSlots)
{
    std::atomic<int> running{0}, peak{0}, done{0};
    {
        TThreadPool pool(
            [&](void*, TSimpleThread&) {
                const int now = running.fetch_add(1) + 1;
                int p = peak.load();
                while (now > p && !peak.compare_exchange_weak(p, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                running.fetch_sub(1);
                done.fetch_add(1);
            },
            4, {}, 2);
        for (int i = 0; i < 20; ++i)
            pool.Add(item(i + 1));
        waitUntil([&] { return done.load() == 20; }, "all 20 items handled");
        EXPECT_EQ(pool.Gate().slotCount(), 2);
    }
    EXPECT_LE(peak.load(), 2);
    EXPECT_GE(peak.load(), 1);
}

TEST(ThreadPool, SlotReleaseLetsAnotherThreadRunDuringAWait)
{
    // One slot, two threads: the first job waits for the second while its slot is given
    // back. Without the release this would never finish.
    Countdown secondRan;
    std::atomic<int> done{0};
    TThreadPool* self = nullptr;
    {
        TThreadPool pool(
            [&](void* data, TSimpleThread&) {
                if (value(data) == 1) {
                    SlotRelease waiting(&self->Gate());
                    secondRan.wait("the second job run");
                } else {
                    secondRan.countDown();
                }
                done.fetch_add(1);
            },
            2, {}, 1);
        self = &pool;
        pool.Add(item(1));
        pool.Add(item(2));
        waitUntil([&] { return done.load() == 2; }, "both items handled");
    }
    EXPECT_EQ(done.load(), 2);
}

TEST(SlotSplitter, EveryCallRunsOnceOnLentSlotsThatComeBack)
{
    TThreadQueue queue;
    queue.setGate(4);
    SlotSplitter split(&queue.Gate());
    // Four calls that each wait for all four to have started can only end when three
    // helpers run beside the caller.
    std::mutex lock;
    std::condition_variable started;
    int running = 0;
    std::vector<int> runs(4, 0);
    split.forEach(4, [&](std::size_t i) {
        std::unique_lock hold(lock);
        ++runs[i];
        ++running;
        started.notify_all();
        // The deadline only turns a broken split into a failure instead of a hang.
        EXPECT_TRUE(started.wait_for(hold, std::chrono::seconds(60), [&] { return running >= 4; }));
    });
    EXPECT_EQ(runs, std::vector<int>(4, 1));
    EXPECT_EQ(queue.Gate().inUse(), 0);

    // Many more calls than slots: each once, and every slot given back.
    std::vector<std::atomic<int>> many(1000);
    split.forEach(many.size(), [&](std::size_t i) { many[i].fetch_add(1); });
    for (const auto& n : many)
        EXPECT_EQ(n.load(), 1);
    EXPECT_EQ(queue.Gate().inUse(), 0);
}

// Pages made ready side by side change no byte, at unaligned ends too; pages given back
// before a free read as zeros; every slot lent comes back.
TEST(SlotSplitter, PrefaultingABufferKeepsItsBytes)
{
    TThreadQueue queue;
    queue.setGate(4);
    SlotSplitter split(&queue.Gate());
    std::vector<std::uint8_t> buffer((std::size_t(40) << 20) + 123);
    for (std::size_t i = 0; i < buffer.size(); i += 4093)
        buffer[i] = std::uint8_t(i * 31 + 7);
    const std::vector<std::uint8_t> before = buffer;
    prefaultForWriting(buffer.data() + 5, buffer.size() - 9, &split);
    EXPECT_TRUE(buffer == before);
    EXPECT_EQ(queue.Gate().inUse(), 0);
    std::vector<std::uint8_t> fresh;
    fresh.reserve(std::size_t(24) << 20);
    prefaultForWriting(fresh.data(), fresh.capacity(), &split);
    fresh.resize(fresh.capacity());
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), 0), std::ptrdiff_t(fresh.size()));
    // Released, a buffer's whole pages read as zeros and the bytes around them stay.
    std::fill(buffer.begin(), buffer.end(), std::uint8_t(1));
    releasePages(buffer.data() + 1, buffer.size() - 2, &split);
    EXPECT_EQ(buffer.front(), 1);
    EXPECT_EQ(buffer.back(), 1);
    EXPECT_GT(std::count(buffer.begin(), buffer.end(), 0), std::ptrdiff_t(buffer.size() / 2));
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0) + std::count(buffer.begin(), buffer.end(), 1),
        std::ptrdiff_t(buffer.size()));
    EXPECT_EQ(queue.Gate().inUse(), 0);
}

TEST(SlotSplitter, LendsNoSlotAnItemWaitsFor)
{
    TThreadQueue queue;
    queue.setGate(4);
    queue.Push(item(1));
    SlotSplitter split(&queue.Gate());
    std::set<std::thread::id> threads;
    std::mutex lock;
    split.forEach(64, [&](std::size_t) {
        std::lock_guard hold(lock);
        threads.insert(std::this_thread::get_id());
        EXPECT_EQ(queue.Gate().inUse(), 0);
    });
    EXPECT_EQ(threads, std::set<std::thread::id> { std::this_thread::get_id() });
    // An ungated queue and a null gate lend nothing either.
    TThreadQueue open;
    EXPECT_EQ(open.Gate().borrowIdle(4), 0);
    std::size_t calls = 0;
    SlotSplitter(nullptr).forEach(3, [&](std::size_t) { ++calls; });
    EXPECT_EQ(calls, 3u);
}

TEST(SlotSplitter, AFailingCallIsThrownAfterAllEndedAndSlotsComeBack)
{
    TThreadQueue queue;
    queue.setGate(4);
    SlotSplitter split(&queue.Gate());
    std::atomic<int> calls { 0 };
    EXPECT_THROW(split.forEach(500,
                     [&](std::size_t i) {
                         calls.fetch_add(1);
                         if (i == 7)
                             throw std::runtime_error("bad band");
                     }),
        std::runtime_error);
    EXPECT_GE(calls.load(), 8);
    EXPECT_EQ(queue.Gate().inUse(), 0);
}
