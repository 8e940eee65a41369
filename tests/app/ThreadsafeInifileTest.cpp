/*
 * Exercises one ini store shared between threads, then checks what reached the disk through a
 * separate IniFile on the same path. Calls such as ReadString and WriteString take the store's
 * lock themselves, while Lock hands out the inner ini for several steps under one hold and must be
 * paired with Unlock. The tests cover parallel writers, release of the lock after an exception,
 * exclusion and reentrancy, delayed disk flushes, and the same calls on each kind of store listed.
 * Files live in a temporary folder made per test.
 */
#include "app/ThreadsafeInifile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qrvl {
namespace {

TEST(TThreadsafeInifile, ConcurrentWritersLoseNothing)
{
    test::TempFolder dir;
    const auto path = dir / "hashes.ini";
    constexpr int kThreads = 8;
    constexpr int kPerThread = 60;
    {
        TThreadsafeInifile store(path.string(), itInifile, kKeyReadWrite);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&store, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    const std::string key = "t" + std::to_string(t) + "\\f" + std::to_string(i);
                    // A failed ASSERT returns only from this lambda, so the thread stops writing
                    // while the others carry on; the key count after the join then falls short as
                    // well.
                    ASSERT_EQ(store.ReadString("MD5", key, "NOHASH"), "NOHASH");
                    store.WriteString("MD5", key, std::string(32, static_cast<char>('A' + t)));
                    if (i % 3 == 0) // same length: overwritten in place
                        store.WriteString("MD5", key, std::string(32, static_cast<char>('a' + t)));
                    // Read back beside the others' writes, which keep changing the file.
                    ASSERT_EQ(store.ReadString("MD5", key, "NOHASH"),
                        std::string(32, static_cast<char>((i % 3 == 0 ? 'a' : 'A') + t)));
                }
            });
        // The threads hold the store by reference, so they must be joined before the block ends
        // and destroys it. The check below therefore reads a file that no one is writing any more.
        for (auto& th : threads)
            th.join();
    }
    IniFile check(path);
    std::vector<std::string> keys;
    check.ReadSection("MD5", keys);
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            // The letter shows which write must have survived: t2\f3 holds 32 times 'c', since 3 %
            // 3 == 0 and the second write replaced the first, while t2\f4 keeps 'C'.
            const char c = static_cast<char>((i % 3 == 0 ? 'a' : 'A') + t);
            ASSERT_EQ(check.ReadString("MD5", "t" + std::to_string(t) + "\\f" + std::to_string(i), ""),
                      std::string(32, c));
        }
}

TEST(TThreadsafeInifile, FailedCallReleasesTheLock)
{
    test::TempFolder dir;
    // Nothing creates the "missing" folder, so the write below has nowhere to put its file and
    // throws.
    TThreadsafeInifile store((dir / "missing" / "hashes.ini").string(), itInifile);
    EXPECT_THROW(store.WriteString("MD5", "a", "1"), IniError);
    // Another thread must get the lock now.
    auto other = std::async(std::launch::async, [&store] { return store.ReadString("MD5", "a", "NOHASH"); });
    // The read has to run on a thread of its own: the lock is reentrant, so a read on this thread
    // would succeed even if the failed write still held it.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(other.get(), "NOHASH");
}

TEST(TThreadsafeInifile, LockHoldsOutOtherThreadsAndIsReentrant)
{
    test::TempFolder dir;
    TThreadsafeInifile store((dir / "hashes.ini").string(), itInifile);
    CustomIniFile* ini = store.Lock();
    ini->WriteString("MD5", "a", "1");
    EXPECT_EQ(store.ReadString("MD5", "a", ""), "1"); // same thread takes it again
    // Atomic because this thread looks at them while the others may still be running; the plain
    // string `seen` is read only after the join.
    std::atomic<bool> done{false}, read{false};
    std::thread other([&] {
        store.WriteString("MD5", "b", "2");
        done = true;
    });
    // Readers share the store with each other, never with the holder.
    std::string seen;
    std::thread reader([&] {
        seen = store.ReadString("MD5", "c", "none");
        read = true;
    });
    // Gives both threads time to reach the lock. A slow start cannot fail the test, because
    // neither can finish before Unlock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(read.load());
    // Written after the reader was started but before the lock is released, so seeing "3" rather
    // than "none" proves that the reader waited.
    ini->WriteString("MD5", "c", "3");
    store.Unlock();
    other.join();
    reader.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(seen, "3");
    EXPECT_EQ(store.ReadString("MD5", "b", ""), "2");
}

// A grouped store writes every digest through at once (another reader sees it) but leaves
// the disk flush pending until the interval has passed or Flush is called.
TEST(TThreadsafeInifile, GroupedFlushesKeepWritesVisibleAndFlushLater)
{
    test::TempFolder dir;
    const auto path = dir / "hashes.ini";
    // The pending state is asked of the inner ini, so it is read under the lock and the lock is
    // released before returning.
    auto pendingIn = [](TThreadsafeInifile& store) {
        const bool pending = store.Lock()->flushPending();
        store.Unlock();
        return pending;
    };
    TThreadsafeInifile store(path.string(), itInifile);
    store.WriteString("MD5", "new", "A"); // creating the file flushes at once either way
    store.WriteString("MD5", "a", "1");
    EXPECT_FALSE(pendingIn(store)) << "an ungrouped store flushes every write";

    // An hour cannot pass during the test, so only the explicit Flush can clear the pending state.
    store.groupFlushes(std::chrono::hours(1));
    store.WriteString("MD5", "b", "2"); // appended
    store.WriteString("MD5", "a", "3"); // in place
    std::string seenByThread;
    std::thread([&] { seenByThread = store.ReadString("MD5", "a", ""); }).join();
    EXPECT_EQ(seenByThread, "3");
    IniFile other(path);
    EXPECT_EQ(other.ReadString("MD5", "a", ""), "3");
    EXPECT_EQ(other.ReadString("MD5", "b", ""), "2");
    EXPECT_TRUE(pendingIn(store));
    store.Flush();
    EXPECT_FALSE(pendingIn(store));

    // Once the interval has passed, the next write takes the flush along.
    store.groupFlushes(std::chrono::milliseconds(1));
    store.WriteString("MD5", "c", "4");
    // Sleeping 5 ms outlasts the 1 ms interval, so the write of "d" is due to flush whether or not
    // the write of "c" did.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    store.WriteString("MD5", "d", "5");
    EXPECT_FALSE(pendingIn(store));
}

TEST(TThreadsafeInifile, EveryKindOpens)
{
    test::TempFolder dir;
    // The registry kind is given a key name instead of a path, so its location is steered into the
    // temporary folder through the environment.
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    const std::pair<TIniType, std::string> kinds[] = {
        {itInifile, (dir / "file.ini").string()},
        {itMemInifile, (dir / "mem.ini").string()},
        {itRegistryInifile, "Software\\Quarvell"},
    };
    for (const auto& [kind, name] : kinds) {
        SCOPED_TRACE(name);
        TThreadsafeInifile store(name, kind, kKeyReadWrite);
        EXPECT_EQ(store.ReadString("S", "k", "def"), "def");
        store.WriteInteger("S", "k", 5);
        store.UpdateFile();
        EXPECT_EQ(store.ReadInteger("S", "k", 0), 5);
        // The section was written as "S"; finding it as "s" shows that section names match
        // regardless of case in each kind.
        EXPECT_TRUE(store.SectionExists("s"));
    }
}

} // namespace
} // namespace qrvl
