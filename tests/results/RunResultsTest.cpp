/*
 * Checks the store behind the result grids: how rows are numbered, finished, taken back and
 * counted, how byte totals, failures and notices last for one run, and how sizes become text. Row
 * tests start with resetForRun, append rows, keep the returned index and use it later to finish a
 * row or discard what follows it. Where a sink is attached, its recorded calls are compared as one
 * ordered list. Two table-driven tests at the end of the middle part cover size formatting and
 * need no store.
 */
#include "results/RunResults.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace qrvl;

namespace {

// Turns each callback into one line of text, so a test can compare a whole sequence, order
// included, with a single vector. A row line ends in "done" or "open" after the complete flag. The
// vector has no lock, so it suits only tests that fill the grid from one thread; the eight-thread
// test attaches no sink.
struct RecordingSink : RowSink {
    std::vector<std::string> events;
    void gridCleared(GridId g) override { events.push_back("clear " + std::to_string(int(g))); }
    void rowChanged(GridId g, int row, const ResultRow& r, bool complete) override
    {
        events.push_back("row " + std::to_string(int(g)) + " " + std::to_string(row) + " " + r.name + "|" + r.before +
                         "|" + r.after + (complete ? " done" : " open"));
    }
    void selectLastRow(GridId g) override { events.push_back("select " + std::to_string(int(g))); }
    void rowsDiscarded(GridId g, int first) override
    {
        events.push_back("discard " + std::to_string(int(g)) + " " + std::to_string(first));
    }
};

} // namespace

TEST(RunResults, FirstRowReusesTheEmptyRowAndRowCountFollowsTheCounter)
{
    RunResults results;
    results.resetForRun(GridId::Dds);
    // An emptied grid still has two rows: row 0, which is never handed out as a result index, and
    // an empty row 1. The first result fills row 1, so the count stays at 2; each later one adds a
    // row, giving 4 after three results.
    EXPECT_EQ(results.rowCount(GridId::Dds), 2);
    EXPECT_EQ(results.resultRowCount(GridId::Dds), 0);
    EXPECT_EQ(results.AddResultRow(GridId::Dds, "a.dds", "1", "2"), 1);
    EXPECT_EQ(results.rowCount(GridId::Dds), 2);
    results.AddResultRow(GridId::Dds, "b.dds", "1", "2");
    results.AddResultRow(GridId::Dds, "c.dds", "1", "2");
    EXPECT_EQ(results.rowCount(GridId::Dds), 4);
    EXPECT_EQ(results.NextResultRow(), 4);
    EXPECT_EQ(results.resultRowCount(GridId::Dds), 3);
    EXPECT_EQ(results.row(GridId::Dds, 3).name, "c.dds");

    // A new run empties the grid and the counters but leaves the other grids alone.
    results.AddToTotal(Total::BytesBefore, 5);
    results.resetForRun(GridId::Nif);
    EXPECT_EQ(results.rowCount(GridId::Dds), 4);
    EXPECT_EQ(results.rowCount(GridId::Nif), 2);
    // The counter takes no grid: it belongs to the run, so it is back at 1 while the Dds grid
    // still shows its three results.
    EXPECT_EQ(results.NextResultRow(), 1);
    EXPECT_EQ(results.total(Total::BytesBefore), 0);
}

TEST(RunResults, OpenRowsAreFinishedLaterAndTheSinkSeesEveryStepInOrder)
{
    RunResults results;
    RecordingSink sink;
    results.setSink(&sink);
    results.resetForRun(GridId::Bsa);
    // An empty "after" text makes the row open; the index must be kept, since it is the only
    // handle for finishing the row once others have been appended below it.
    const int archiveRow = results.AddResultRow(GridId::Bsa, "--> M.bsa", "10.00 KB", "");
    results.AddResultRow(GridId::Bsa, "textures/a.dds", "4.00 KB", "2.00 KB");
    results.FinishResultRow(GridId::Bsa, archiveRow, "8.00 KB");
    // Index 99 has no row, so the text is dropped and no row event appears in the list below.
    results.FinishResultRow(GridId::Bsa, 99, "ignored");
    results.SelectLastRow(GridId::Bsa);
    EXPECT_EQ(sink.events, (std::vector<std::string>{
                               "clear 2",
                               "row 2 1 --> M.bsa|10.00 KB| open",
                               "select 2",
                               "row 2 2 textures/a.dds|4.00 KB|2.00 KB done",
                               "select 2",
                               "row 2 1 --> M.bsa|10.00 KB|8.00 KB done",
                               "select 2",
                               "select 2",
                           }));
    // The sink is declared after the store and so is destroyed before it; detaching it keeps the
    // store from holding a pointer to a dead object.
    results.setSink(nullptr);
}

TEST(RunResults, EightThreadsAppendingAThousandRowsGetEachRowOnce)
{
    RunResults results;
    results.resetForRun(GridId::Dds);
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends only to its own inner vector, so the
    // test needs no lock of its own. The lambda takes t by value because the loop goes on changing
    // it.
    std::vector<std::vector<int>> got(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 125; ++i) {
                const std::string name = std::to_string(t) + ":" + std::to_string(i);
                got[static_cast<std::size_t>(t)].push_back(results.AddResultRow(GridId::Dds, name, "b", "a"));
                results.AddToTotal(Total::BytesBefore, 3LL << 30);
                results.AddToTotal(Total::BytesAfter, 1LL << 30);
            }
        });
    for (auto& t : threads)
        t.join();
    // 8 × 125 = 1000 results take indexes 1 to 1000, so the next is 1001; the grid also has 1001
    // rows because row 0 is counted.
    EXPECT_EQ(results.NextResultRow(), 1001);
    EXPECT_EQ(results.rowCount(GridId::Dds), 1001);
    std::set<int> indices;
    for (const auto& v : got)
        indices.insert(v.begin(), v.end());
    // A set of 1000 distinct values with lowest 1 and highest 1000 proves there is neither a
    // duplicate nor a gap.
    EXPECT_EQ(indices.size(), 1000u);
    EXPECT_EQ(*indices.begin(), 1);
    EXPECT_EQ(*indices.rbegin(), 1000);
    // Each row holds the name of the thread that was given its index.
    std::set<std::string> names;
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 125; ++i)
            EXPECT_EQ(results.row(GridId::Dds, got[std::size_t(t)][std::size_t(i)]).name,
                      std::to_string(t) + ":" + std::to_string(i));
    // Totals well above 4 GiB are summed exactly.
    EXPECT_EQ(results.total(Total::BytesBefore), 3000LL << 30);
    EXPECT_EQ(results.total(Total::BytesAfter), 1000LL << 30);
}

// Rows taken back leave the counter and the grid as if they had never come, and the sink
// hears of it; the rows before stay.
TEST(RunResults, DiscardedRowsLeaveTheGridAndTheirIndexesAreReused)
{
    RunResults results;
    RecordingSink sink;
    results.setSink(&sink);
    results.resetForRun(GridId::Bsa);
    const int archive = results.AddResultRow(GridId::Bsa, "--> A.bsa", "9", "");
    results.AddResultRow(GridId::Bsa, "a.dds", "2", "1");
    results.AddResultRow(GridId::Bsa, "b.dds", "2", "1");
    // Forgets the events of the appends, so that only the discard is compared. Its second number
    // is the first row removed: keeping row 1 gives 2.
    sink.events.clear();
    results.DiscardRowsAfter(GridId::Bsa, archive);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"discard 2 2"}));
    EXPECT_EQ(results.rowCount(GridId::Bsa), 2);
    EXPECT_EQ(results.NextResultRow(), 2);
    EXPECT_EQ(results.row(GridId::Bsa, 1).name, "--> A.bsa");
    EXPECT_EQ(results.AddResultRow(GridId::Bsa, "--> B.bsa", "9", "9"), 2);
    results.DiscardRowsAfter(GridId::Bsa, 5); // nothing after it: nothing happens
    EXPECT_EQ(results.rowCount(GridId::Bsa), 3);
    // Discarding after 0 takes back every result, yet the grid keeps its empty row 1 as after a
    // reset, so the count is 2 and the next result gets index 1 again.
    results.DiscardRowsAfter(GridId::Bsa, 0);
    EXPECT_EQ(results.rowCount(GridId::Bsa), 2);
    EXPECT_EQ(results.resultRowCount(GridId::Bsa), 0);
    EXPECT_EQ(results.AddResultRow(GridId::Bsa, "--> C.bsa", "9", "9"), 1);
    results.setSink(nullptr);
}

TEST(SizeTexts, FixedTwoDecimalsWithTheGivenSeparator)
{
    struct Case {
        double value;
        const char* sep;
        const char* text;
    };
    // Rounding can carry into the whole part (1023/1024 is 0.999 and reads 1.00), a negative value
    // that rounds to zero loses its sign, and large values get no thousands separator.
    const Case cases[] = {
        {0.0, ".", "0.00"},        {1023 / 1024.0, ".", "1.00"}, {1536 / 1024.0, ".", "1.50"},
        {1536 / 1024.0, ",", "1,50"}, {-1.5, ".", "-1.50"},      {-0.004, ".", "0.00"},
        {0.005, ".", "0.01"},      {123456.789, ".", "123456.79"}, {5.0 * 1024 * 1024, ".", "5242880.00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatFixed2(c.value, c.sep), c.text) << c.value;
}

TEST(SizeTexts, TotalsNearZeroGiveTheKilobytesBeside)
{
    // The step from 0.00 to 0.01 MB lies at 0.005 × 1048576 = 5242.88 bytes, hence the pair 5242
    // and 5243. Kilobytes are added only when a nonzero total would read 0.00 MB; an exact zero
    // stays plain.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0.00 MB"},
        {6 * 1024, "0.01 MB"},
        {5242, "0.00 MB (5.12 KB)"}, // the largest that reads 0.00 MB
        {5243, "0.01 MB"},
        {-1024, "0.00 MB (-1.00 KB)"}, // grew a little
        {3LL << 20, "3.00 MB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(FormatTotalMB(bytes), text) << bytes;
}

TEST(RunResults, AFileThatGrewSaysSoAndIsCountedApart)
{
    RunResults results;
    results.resetForRun(GridId::Dds);
    // The last two details are the byte sizes behind the texts: 137 / 1024 gives 0.13 and 144 /
    // 1024 gives 0.14.
    results.AddResultRow(GridId::Dds, "small.dds", "0.13 KB", "0.14 KB", RowDetail{"/small.dds", "", "", 137, 144});
    results.AddResultRow(GridId::Dds, "big.dds", "2.00 KB", "1.00 KB", RowDetail{"/big.dds", "", "", 2048, 1024});
    // The size afterwards is not known yet, so -1 is passed and the row must not count as grown;
    // finishing it supplies 1536 against 1024, and only then is it marked.
    const int open = results.AddResultRow(GridId::Dds, "--> a.bsa", "1.00 KB", "", RowDetail{"/a.bsa", "", "", 1024, -1});
    results.FinishResultRow(GridId::Dds, open, "1.50 KB", 1536);
    EXPECT_EQ(results.row(GridId::Dds, 1).after, "0.14 KB (grew)");
    EXPECT_EQ(results.row(GridId::Dds, 2).after, "1.00 KB");
    EXPECT_EQ(results.row(GridId::Dds, 3).after, "1.50 KB (grew)");
    // Finishing a row adds none, so there are three results, of which rows 1 and 3 grew.
    EXPECT_EQ(results.resultRowCount(GridId::Dds), 3);
    EXPECT_EQ(results.grownRowCount(GridId::Dds), 2);
}

TEST(RunResults, FailedFilesAndNoticesLastOneRunAndNoticesAreKeptOnce)
{
    RunResults results;
    results.AddFailedFile("/a.dds", "read-only");
    results.AddRunNotice("tool missing");
    results.AddRunNotice("tool missing");
    results.AddRunNotice("other");
    // Asserted rather than expected, because the next line reads element 0 and must not run on an
    // empty list.
    ASSERT_EQ(results.failedFiles().size(), 1u);
    EXPECT_EQ(results.failedFiles()[0].reason, "read-only");
    EXPECT_EQ(results.runNotices(), (std::vector<std::string>{"tool missing", "other"}));
    // Both lists belong to the run and not to a grid, so resetting any one grid for a new run
    // empties them.
    results.resetForRun(GridId::Dds);
    EXPECT_TRUE(results.failedFiles().empty());
    EXPECT_TRUE(results.runNotices().empty());
}
