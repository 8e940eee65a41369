/*
 * Exercises the HTML log of finished runs: how a report becomes a block of lines, how that block
 * enters an existing log, and how old reports leave it. A report is built by hand or taken from
 * RunResults, BuildReportBlock turns it into lines, and WriteProcessingLog puts these below the
 * charset line and above older reports. The style line stands above the oldest report. Many tests
 * compare by line position, so they depend on a block being a table tag, a summary line, five
 * lines for the header and for each row, and a closing tag.
 */
#include "results/ProcessingLog.h"

#include "common/AtomicFile.h"
#include "exclusions/ListFile.h"
#include "results/RunResults.h"
#include "translation/Translation.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Takes the month as people count it and reads the time in the local zone. For 2026 and 12 the
// fields become 126 and 11, and tm_isdst -1 lets mktime find out whether summer time applies.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int h, int m, int s)
{
    std::tm tm {};
    tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
    tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = s, tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

const auto kFinished = localTime(2026, 12, 14, 15, 4, 5);
const std::string kTable
    = "<table border=\"1\" align=\"center\" cellspacing=\"0\" rules=\"all\" cellpadding=\"5\" cellspacing=\"0\">";

// The file totals shrink from 3 MB to 1 MB while the archive totals grow from 5 MB to 5.5 MB, so
// one report yields a positive saving of 2 MB and a negative one of half a megabyte. With rows 0
// it has a header and no file rows.
ProcessingLogReport report(GridId kind, int rows)
{
    ProcessingLogReport r;
    r.kind = kind;
    r.header = {"File", "Before", "After"};
    for (int k = 1; k <= rows; ++k)
        r.rows.push_back({"/g/Data/textures/f" + std::to_string(k) + ".dds", "10.00 KB", "5.00 KB"});
    r.totalBytesBefore = 3 * 1048576;
    r.totalBytesAfter = 1048576;
    r.totalArchiveBytesBefore = 5 * 1048576;
    r.totalArchiveBytesAfter = 5 * 1048576 + 524288;
    r.finished = kFinished;
    return r;
}

// Gives each test an empty folder of its own and a log path at which nothing exists yet, so the
// first write in a test is the one that creates the log.
class ProcessingLogTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run side by side apart. Clearing the folder
        // first removes what an earlier, aborted process with the same id may have left.
        m_dir = fs::temp_directory_path() / ("qrvl-log-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_log = m_dir / "processinglog.htm";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string content() const
    {
        std::string bytes;
        EXPECT_TRUE(readWholeFile(m_log, bytes));
        return bytes;
    }
    Lines lines() const { return SplitLines(content()); }

    fs::path m_dir, m_log;
};

TEST_F(ProcessingLogTest, NewestBlockFirstStyleLineAboveTheOldest)
{
    WriteProcessingLog(report(GridId::Dds, 1), m_log);
    const Lines first = lines();
    // Charset, style, table and summary lines, five for the header, five for the one row and the
    // closing tag: 15 in all. A row is its opening tag, three cells and its closing tag.
    ASSERT_EQ(first.size(), 1u + 1 + 1 + 1 + 5 + 5 + 1);
    EXPECT_EQ(first[0], kCharsetLine);
    EXPECT_EQ(first[1], kStyleHeaderLine);
    EXPECT_EQ(first[2], kTable);
    EXPECT_EQ(first.back(), "</table><br /><br /><br />");

    ProcessingLogReport second = report(GridId::Nif, 2);
    second.rows[0][0] = "newest.nif";
    WriteProcessingLog(second, m_log);
    // The charset line stays first; the new block goes right below it.
    const Lines both = lines();
    const Lines block = BuildReportBlock(second);
    // The new block is all that is added: no second charset or style line, and nothing lost from
    // the first report.
    ASSERT_EQ(both.size(), block.size() + first.size());
    EXPECT_EQ(both[0], kCharsetLine);
    EXPECT_EQ(Lines(both.begin() + 1, both.begin() + 1 + block.size()), block);
    EXPECT_EQ(Lines(both.begin() + 1 + block.size(), both.end()), Lines(first.begin() + 1, first.end()));

    // Every line ends with CR LF and there is no byte-order mark.
    const std::string bytes = content();
    EXPECT_EQ(bytes.substr(0, 5), "<meta");
    std::size_t lf = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++lf;
            // i - 1 is in range because the file was just seen to begin with a tag and not with a
            // line feed.
            EXPECT_EQ(bytes[i - 1], '\r');
        }
    }
    // As many line feeds as lines, so the last line is ended too.
    EXPECT_EQ(lf, both.size());
}

// Past its bound the log keeps the newest reports that fit, each whole, the newest first,
// and the style line above the oldest one kept; under it, nothing of the old is dropped.
TEST_F(ProcessingLogTest, OldestReportsAreDroppedWholeToStayWithinTheBound)
{
    // The number in the first row's name tells later which reports survived; the other rows give
    // the report its size.
    const auto blockOf = [](int n) {
        ProcessingLogReport r = report(GridId::Dds, 20);
        r.rows[0][0] = "run" + std::to_string(n) + ".dds";
        return r;
    };
    // Measures a block as it is stored, with 2 bytes per line for CR LF. Run 10 is used because
    // its two-digit number makes the longest block; those of runs 1 to 9 are a byte shorter.
    const std::uint64_t blockBytes = [&] {
        std::uint64_t n = 0;
        for (const std::string& line : BuildReportBlock(blockOf(10)))
            n += line.size() + 2;
        return n;
    }();
    // The half left over has room for the charset and style lines but not for a sixth report, so
    // exactly five are kept.
    const std::uint64_t bound = 5 * blockBytes + blockBytes / 2; // five and a half reports
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        WriteProcessingLog(blockOf(n), m_log, bound);
        EXPECT_LE(fs::file_size(m_log), bound);
        const Lines now = lines();
        EXPECT_EQ(now[0], kCharsetLine);
        std::vector<int> runs; // in file order
        std::size_t style = 0, tables = 0, ends = 0;
        for (std::size_t i = 0; i < now.size(); ++i) {
            // Remembers where the style line was seen last. That it occurs once is checked
            // separately below.
            if (now[i] == kStyleHeaderLine)
                style = i;
            tables += now[i] == kTable;
            ends += now[i] == "</table><br /><br /><br />";
            const auto at = now[i].find("<td>run");
            // Skips the seven characters of the match, and stoi stops at the dot: the cell of
            // run12.dds gives 12.
            if (at != std::string::npos)
                runs.push_back(std::stoi(now[i].substr(at + 7)));
        }
        std::vector<int> expected;
        // The newest five, or fewer while there aren't five yet: n = 3 expects 3, 2, 1 and n = 7
        // expects 7, 6, 5, 4, 3.
        for (int k = n; k >= 1 && k > n - 5; --k)
            expected.push_back(k);
        EXPECT_EQ(runs, expected);
        EXPECT_EQ(tables, expected.size());
        EXPECT_EQ(ends, expected.size());
        // Just above the oldest report kept, once.
        ASSERT_GT(style, 0u);
        EXPECT_EQ(now[style + 1], kTable);
        EXPECT_EQ(std::count(now.begin(), now.end(), std::string(kStyleHeaderLine)), 1);
        // Counted from the style line to the end there is one table, so the report under it is the
        // oldest.
        EXPECT_EQ(std::count(now.begin() + std::ptrdiff_t(style), now.end(), kTable), 1);
    }
    // A report larger than the bound by itself is still written, alone.
    ProcessingLogReport big = report(GridId::Dds, 400);
    WriteProcessingLog(big, m_log, bound);
    const Lines alone = lines();
    EXPECT_EQ(std::count(alone.begin(), alone.end(), kTable), 1);
    // All older reports are gone, so the new one is the oldest too and gets the style line
    // directly after the charset line.
    EXPECT_EQ(alone[1], kStyleHeaderLine);
}

// The program's own bound over a log far past it that holds what is no report too: the
// newest reports stay and the file ends up under 8 MiB.
TEST_F(ProcessingLogTest, ALogFarPastTheBoundComesUnderIt)
{
    std::string old = std::string(kCharsetLine) + "\r\n";
    const std::string one = [] {
        std::string text;
        for (const std::string& line : BuildReportBlock(report(GridId::Dds, 2000)))
            text += line + "\r\n";
        return text;
    }();
    // Fills the log to at least one and a half times the bound with whole reports, so a single
    // write has to drop many of them.
    while (old.size() < kMaxProcessingLogBytes * 3 / 2)
        old += one;
    // Below the oldest report stands a line that belongs to no report. It lies beyond the point
    // where the log is cut and must go as well.
    old += std::string(kStyleHeaderLine) + "\r\n" + one + "a line of a user's own\r\n";
    writeFileAtomically(m_log, std::string_view(old));
    ProcessingLogReport newest = report(GridId::Nif, 1);
    newest.rows[0][0] = "newest.nif";
    WriteProcessingLog(newest, m_log);
    const std::uint64_t size = fs::file_size(m_log);
    EXPECT_LE(size, kMaxProcessingLogBytes);
    // The other side of the limit: trimming may leave less than two old blocks of room unused, so
    // an almost empty log would fail.
    EXPECT_GT(size, kMaxProcessingLogBytes - 2 * one.size());
    const std::string now = content();
    EXPECT_LT(now.find("newest.nif"), now.find("f2000.dds"));
    EXPECT_EQ(now.find("a line of a user's own"), std::string::npos);
    EXPECT_NE(now.find(kStyleHeaderLine), std::string::npos);
    // The cut falls between reports and not inside one.
    EXPECT_TRUE(now.ends_with("</table><br /><br /><br />\r\n"));
}

TEST_F(ProcessingLogTest, BlockLayout)
{
    const Lines block = BuildReportBlock(report(GridId::Dds, 3));
    // One table tag, one summary line, five header lines, three rows of five and the closing tag.
    ASSERT_EQ(block.size(), 23u);
    EXPECT_EQ(block[0], kTable);
    EXPECT_EQ(block[2], "<tr>");
    EXPECT_EQ(block[3], "<th>File</th>");
    EXPECT_EQ(block[5], "<th>After</th>");
    EXPECT_EQ(block[6], "</tr>");
    const Lines row3 {"<tr>", "<td>/g/Data/textures/f3.dds</td>", "<td>10.00 KB</td>", "<td>5.00 KB</td>", "</tr>"};
    // Row k starts at index 7 + 5 * (k - 1), so the third one covers 17 to 21.
    EXPECT_EQ(Lines(block.begin() + 17, block.begin() + 22), row3);
    EXPECT_EQ(block[22], "</table><br /><br /><br />");
}

struct SummaryCase {
    GridId kind;
    std::string expected; // with @ standing for the date text
};

TEST_F(ProcessingLogTest, SummaryLinePerGrid)
{
    // These texts come from FormatMB itself, so the test fixes which amount stands where and
    // leaves the number format open. The 2 MB are the 3 MB before less the 1 MB after.
    const std::string mb3 = FormatMB(3 * 1048576) + " MB", mb1 = FormatMB(1048576) + " MB";
    const std::string mb2 = FormatMB(2 * 1048576) + " MB";
    const std::string mb5 = FormatMB(5 * 1048576) + " MB", mb55 = FormatMB(5 * 1048576 + 524288) + " MB";
    // Before less after is 5 MB less 5.5 MB: archives that grew are shown as a negative reduction.
    const std::string minusHalf = FormatMB(-524288) + " MB";
    const SummaryCase cases[] = {
        {GridId::Dds,
            "<tr><td colspan=\"3\"><b>Job finished: @</b><br />Unoptimized textures size: " + mb3
                + "<br />Optimized textures size: " + mb1 + "<br /><b>Texture size reduce: " + mb2
                + "</b></td></tr>"},
        {GridId::Nif,
            "<tr><td colspan=\"3\"><b>Job finished: @</b><br />Unoptimized meshes size: " + mb3
                + "<br />Optimized meshes size: " + mb1 + "<br /><b>Meshes size reduce: " + mb2 + "</b></td></tr>"},
        {GridId::Bsa,
            "<tr><td colspan=\"3\"><b>Job finished: @</b><br />Unoptimized textures and meshes size: " + mb3
                + "<br />Optimized textures and meshes size: " + mb1 + "<br /><b>Files size reduce: " + mb2
                + "</b><br />Unoptimized BSAs size: " + mb5 + "<br />Optimized BSAs size: " + mb55
                + "<br /><b>BSA size reduce: " + minusHalf + "</b></td></tr>"},
    };
    const std::string date = FormatLogDate(kFinished);
    for (const SummaryCase& c : cases) {
        std::string expected = c.expected;
        // Each expected text holds one placeholder, so replacing the first is enough.
        expected.replace(expected.find('@'), 1, date);
        EXPECT_EQ(BuildReportBlock(report(c.kind, 0))[1], expected);
    }
    // Makes sure the sign really is in the text; the comparison above would pass without it, as
    // both sides use FormatMB.
    EXPECT_NE(minusHalf.find('-'), std::string::npos);
}

TEST_F(ProcessingLogTest, CellTextsAreEscapedForHtml)
{
    ProcessingLogReport r = report(GridId::Dds, 1);
    // C3 A9 is a valid two-byte character, while the byte FF can't occur in UTF-8 at all.
    r.rows[0] = {"/m/<script>alert(1)</script> & \"x\".dds", "1 KB", "\xC3\xA9\xFF"};
    r.header[0] = "<File>";
    const Lines block = BuildReportBlock(r);
    EXPECT_EQ(block[3], "<th>&lt;File&gt;</th>");
    // Index 7 is the row's opening tag, so its cells are at 8, 9 and 10.
    EXPECT_EQ(block[8], "<td>/m/&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;.dds</td>");
    // UTF-8 stays, a byte that is not UTF-8 becomes a question mark.
    EXPECT_EQ(block[10], "<td>\xC3\xA9?</td>");
}

TEST_F(ProcessingLogTest, TranslatedTextsAreEscapedToo)
{
    // After the title line, a key in brackets is followed by its translation. Both translations
    // contain characters that HTML would take as markup, and the space at the end of the first
    // must survive in front of the date.
    setLanguageLines(LanguageLines::fromText("Test\n[Job finished: ]\n<b>Fertig</b> & \n[MB]\nM&B\n"));
    const std::string summary = BuildReportBlock(report(GridId::Dds, 0))[1];
    // The language lines are shared by the whole program. They are reset before the checks, so
    // later tests get the built-in texts again.
    setLanguageLines(nullptr);
    EXPECT_NE(summary.find("<b>&lt;b&gt;Fertig&lt;/b&gt; &amp; " + FormatLogDate(kFinished) + "</b>"),
        std::string::npos)
        << summary;
    EXPECT_NE(summary.find(" M&amp;B<br />"), std::string::npos) << summary;
}

TEST_F(ProcessingLogTest, ReportFromResultsTakesEveryRowAndTotal)
{
    RunResults results;
    results.resetForRun(GridId::Nif);
    results.AddResultRow(GridId::Nif, "a.nif", "2.00 KB", "1.00 KB");
    // A row without a size after the run still has to be carried over.
    results.AddResultRow(GridId::Nif, "b.nif", "4.00 KB", "");
    results.AddToTotal(Total::BytesBefore, 6144);
    results.AddToTotal(Total::BytesAfter, 1024);
    results.AddToTotal(Total::ArchiveBytesAfter, 5);
    const ProcessingLogReport r = ReportFromResults(results, GridId::Nif, {"F", "B", "A"});
    EXPECT_EQ(r.kind, GridId::Nif);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0], (std::array<std::string, 3> {"a.nif", "2.00 KB", "1.00 KB"}));
    EXPECT_EQ(r.rows[1][0], "b.nif");
    EXPECT_EQ(r.totalBytesBefore, 6144);
    EXPECT_EQ(r.totalBytesAfter, 1024);
    // Nothing was added to this total since resetForRun, so it stays at zero.
    EXPECT_EQ(r.totalArchiveBytesBefore, 0);
    EXPECT_EQ(r.totalArchiveBytesAfter, 5);
}

TEST_F(ProcessingLogTest, FailedFilesAndAStopAreReported)
{
    ProcessingLogReport r = report(GridId::Dds, 1);
    // One name needs escaping, the other is a path within an archive. The texts are file name and
    // reason.
    r.failed = {{"/mods/a<b>.dds", "read-only"}, {"MyMod.bsa\\textures\\c.dds", "truncated data"}};
    // The last member chooses the wording: false counts files, true counts archives, as the second
    // progress below shows.
    r.stopped = RunProgress{3, 10, false};
    const Lines block = BuildReportBlock(r);
    EXPECT_NE(block[1].find("<br /><b>The run was stopped. Files done: 3 of 10</b>"), std::string::npos) << block[1];
    EXPECT_NE(block[1].find("<br /><b>Files that could not be optimized: 2</b></td></tr>"), std::string::npos);
    ASSERT_GE(block.size(), 3u);
    // The failures are the last rows before the closing tag, so two of them sit at size - 3 and
    // size - 2. The name spans two columns to fill a table of three.
    EXPECT_EQ(block[block.size() - 3], "<tr><td colspan=\"2\">/mods/a&lt;b&gt;.dds</td><td>read-only</td></tr>");
    EXPECT_EQ(block[block.size() - 2],
        "<tr><td colspan=\"2\">MyMod.bsa\\textures\\c.dds</td><td>truncated data</td></tr>");
    r.stopped = RunProgress{1, 4, true};
    EXPECT_NE(BuildReportBlock(r)[1].find("Archives done: 1 of 4"), std::string::npos);
}

TEST_F(ProcessingLogTest, TheGameEditionAndConvertedArchivesAreNamed)
{
    ProcessingLogReport r = report(GridId::Bsa, 1);
    // Searching for the date and the edition as one text proves that the edition follows directly
    // after the date.
    const std::string date = "<b>Job finished: " + FormatLogDate(kFinished) + "</b><br />";
    EXPECT_EQ(BuildReportBlock(r)[1].find("Game edition"), std::string::npos) << "no edition given, none named";
    r.edition = GameEdition::OriginalEdition;
    EXPECT_NE(BuildReportBlock(r)[1].find(date + "Game edition: Original edition<br />"), std::string::npos);
    r.edition = GameEdition::SpecialEdition;
    r.convertedArchives = 2;
    const std::string line = BuildReportBlock(r)[1];
    EXPECT_NE(line.find(date + "Game edition: Special Edition<br />"), std::string::npos) << line;
    EXPECT_NE(line.find("<br />Archives converted for the Special Edition: 2"), std::string::npos) << line;
}

TEST_F(ProcessingLogTest, OldContentWithByteOrderMarkIsKept)
{
    // A log in an older form: a byte-order mark, no charset line and mixed line ends. The mark has
    // to go, since the new block would leave it in the middle of the file.
    writeFileAtomically(m_log, std::string_view("\xEF\xBB\xBFold line\r\nsecond\n"));
    WriteProcessingLog(report(GridId::Dds, 1), m_log);
    const Lines after = lines();
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], kCharsetLine);
    EXPECT_EQ(after[1], kTable); // the file existed: no style line
    EXPECT_EQ(Lines(after.end() - 2, after.end()), (Lines {"old line", "second"}));
    EXPECT_EQ(content().find("\xEF\xBB\xBF"), std::string::npos);
}

TEST_F(ProcessingLogTest, UnusableLogPathThrows)
{
    fs::create_directories(m_dir / "folder.htm");
    // A folder in the log's place and a missing parent folder are both reported by an exception.
    EXPECT_THROW(WriteProcessingLog(report(GridId::Dds, 1), m_dir / "folder.htm"), ProcessingLogError);
    EXPECT_THROW(WriteProcessingLog(report(GridId::Dds, 1), m_dir / "missing" / "log.htm"), ProcessingLogError);
    // A device in the log's place is neither read (it may never end) nor replaced.
    EXPECT_THROW(WriteProcessingLog(report(GridId::Dds, 1), "/dev/zero"), ProcessingLogError);
    // The device must still be one afterwards and not have been replaced by a regular file.
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

TEST_F(ProcessingLogTest, ClearTwiceAndClearFailure)
{
    WriteProcessingLog(report(GridId::Dds, 1), m_log);
    EXPECT_EQ(ClearProcessingLog(m_log), ClearLogResult::Cleared);
    EXPECT_FALSE(fs::exists(m_log));
    // A log that doesn't exist counts as already empty and not as a failure.
    EXPECT_EQ(ClearProcessingLog(m_log), ClearLogResult::AlreadyEmpty);
    EXPECT_EQ(ClearLogMessage(ClearLogResult::Cleared), "Log successfully cleared");
    EXPECT_EQ(ClearLogMessage(ClearLogResult::AlreadyEmpty), "Log is already empty");
    EXPECT_EQ(ClearLogMessage(ClearLogResult::Failed), "Failed to clear log!");

    // The folder has something in it, so simply removing it can't succeed.
    fs::create_directories(m_dir / "dir.htm" / "x");
    EXPECT_EQ(ClearProcessingLog(m_dir / "dir.htm"), ClearLogResult::Failed);
    // The first write after a clear starts a new file with the style line.
    WriteProcessingLog(report(GridId::Dds, 1), m_log);
    EXPECT_EQ(lines()[1], kStyleHeaderLine);
}

TEST(ProcessingLogDate, ShortDateLongTimeNoTimeAtMidnight)
{
    // The locale is given, so the expected text doesn't depend on the machine: month, day and
    // two-digit year in the C locale.
    EXPECT_EQ(FormatLogDate(localTime(2026, 3, 7, 9, 5, 1), "C"), "03/07/26 09:05:01");
    EXPECT_EQ(FormatLogDate(localTime(2026, 3, 7, 0, 0, 0), "C"), "03/07/26");
    // One millisecond past midnight already counts as a time, although it shows as zeros; exactly
    // midnight leaves the time out.
    EXPECT_EQ(FormatLogDate(localTime(2026, 3, 7, 0, 0, 0) + std::chrono::milliseconds(1), "C"),
        "03/07/26 00:00:00");
    // An unknown locale falls back to C instead of failing.
    EXPECT_EQ(FormatLogDate(localTime(2026, 3, 7, 0, 0, 1), "xx_NOPE.UTF-8"), "03/07/26 00:00:01");
}

} // namespace
} // namespace qrvl
