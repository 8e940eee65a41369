/*
 * Checks the order and wholeness of trace lines from several threads, and that the process-wide
 * trace stays silent until debug mode is on. The second test leaves debug mode on for the rest of
 * the process.
 */
#include "app/DebugTrace.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace qrvl {
namespace {

TEST(DebugTrace, LinesArriveWholeAndInOrderFromManyThreads)
{
    DebugTraceSink sink;
    std::vector<std::string> got; // written only under the sink's lock
    const int id = sink.subscribe([&](const std::string& line) { got.push_back(line); });
    constexpr int kThreads = 6, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&sink, t] {
            for (int i = 0; i < kLines; ++i)
                sink.append(std::to_string(t) + " " + std::to_string(i) + " " + std::string(40, 'x'));
        });
    for (auto& th : threads)
        th.join();
    // The joins come first, so all 6 * 400 = 2400 lines are in; the line appended afterwards must
    // not raise that count.
    sink.unsubscribe(id);
    sink.append("after unsubscribe");

    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<int, int> next;
    for (const auto& line : got) {
        std::size_t used = 0;
        const int t = std::stoi(line, &used);
        const int i = std::stoi(line.substr(used + 1));
        // Threads may interleave freely; just each thread's own numbers must rise by one, from the
        // 0 a new map entry starts with.
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        EXPECT_EQ(line, std::to_string(t) + " " + std::to_string(i) + " " + std::string(40, 'x'));
    }
}

TEST(DebugTrace, TraceLineOnlyInDebugMode)
{
    std::vector<std::string> got;
    const int id = debugTrace().subscribe([&](const std::string& line) { got.push_back(line); });
    if (!debugMode()) {
        traceLine("not traced");
        EXPECT_TRUE(got.empty());
        switchDebugModeOn();
    }
    traceLine("Hash found, file skipped");
    debugTrace().unsubscribe(id);
    EXPECT_EQ(got, std::vector<std::string>{"Hash found, file skipped"});
    EXPECT_TRUE(debugMode());
}

} // namespace
} // namespace qrvl
