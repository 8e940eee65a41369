#pragma once

// Result rows and run totals. Workers append rows and add to the totals from any thread;
// everything is decided here under ResultsLock, and the windows (or the command line) are
// told through a RowSink that must never block, so a worker delivering a row can never
// wait on a user-interface thread that is itself waiting for the workers.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qrvl {

// The three result grids: sg (DDS tab), sg2 (NIF tab), sg3 (BSA tab).
enum class GridId { Dds = 0, Nif = 1, Bsa = 2 };

enum class Total { BytesBefore = 0, BytesAfter = 1, ArchiveBytesBefore = 2, ArchiveBytesAfter = 3 };

// What a row stands for, for scripts (qrvl-cli --json); the grids show only the texts.
struct RowDetail {
    std::string path; // the file's full path
    std::string formatBefore;
    std::string formatAfter;
    std::int64_t sizeBefore = -1; // bytes; -1 when not known
    std::int64_t sizeAfter = -1;
    // Textures: the top level's width and height before and after; -1 when not known.
    std::int64_t widthBefore = -1;
    std::int64_t heightBefore = -1;
    std::int64_t widthAfter = -1;
    std::int64_t heightAfter = -1;

    // The file is larger than before: shown as such, never counted as optimized.
    bool grew() const { return sizeBefore >= 0 && sizeAfter > sizeBefore; }
};

struct ResultRow {
    std::string name;
    std::string before;
    std::string after;
    RowDetail detail;
};

// A file the run could not handle. It gets no digest, so the next run tries it again.
struct FailedFile {
    std::string path;   // as the user knows it (full path, or archive and inner path)
    std::string reason; // short, untranslated cause: "read-only", "disk full", ...
};

// Told about every change of a grid. Called with ResultsLock held, from whatever thread
// made the change, so an implementation only records or posts (a queued call to the
// user-interface thread, a line to stdout) and never waits for another thread or calls
// back into RunResults.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The grid was emptied (RowCount back to 2).
    virtual void gridCleared(GridId grid) = 0;
    // Row `row` (1-based) was appended or its after text was filled; `complete` is true
    // once all three cells are set.
    virtual void rowChanged(GridId grid, int row, const ResultRow& content, bool complete) = 0;
    // The last row should be selected and scrolled into view.
    virtual void selectLastRow(GridId grid) = 0;
    // Rows from `firstRow` on were taken back (RowCount is now firstRow, or 2 when
    // firstRow is 1); rows appended later reuse their indexes.
    virtual void rowsDiscarded(GridId grid, int firstRow) = 0;
};

// The process-wide row counter, rows and totals of the running (or last) run.
// Every member is thread-safe.
class RunResults {
public:
    RunResults() = default;
    RunResults(const RunResults&) = delete;
    RunResults& operator=(const RunResults&) = delete;

    // The sink may be changed only while no run is going.
    void setSink(RowSink* sink);

    // Start of a run: empties `grid` (RowCount 2), NextResultRow := 1, totals := 0, no
    // failed files and no notices.
    void resetForRun(GridId grid);

    // Appends a row and returns its index (1-based). An empty afterText leaves the
    // third cell for FinishResultRow.
    int AddResultRow(GridId grid, std::string name, std::string beforeText, std::string afterText,
        RowDetail detail = {});
    // Fills the third cell of a row appended earlier (and its size after, when given).
    // Out-of-range rows are ignored.
    void FinishResultRow(GridId grid, int row, std::string afterText, std::int64_t sizeAfter = -1);
    void SelectLastRow(GridId grid);
    // An archive repacked in another version for the run's game: `mark` goes after the
    // row's name (the sink hears of it with FinishResultRow) and the run counts it.
    void MarkArchiveConverted(GridId grid, int row, const std::string& mark);
    int convertedArchives() const;
    // Takes back every row after `row` (the rows of files whose new content never reached
    // the disk, such as an archive's that was not repacked). Totals are not touched.
    void DiscardRowsAfter(GridId grid, int row);

    // A file that could not be handled, named to the user when the run ends.
    void AddFailedFile(std::string path, std::string reason);
    std::vector<FailedFile> failedFiles() const;
    // A translated message for the end of the run (a tool that would not start, an archive
    // left alone). The same text is kept once however often it is added.
    // leftUndone: the notice says that files were left as they were (a tool that would
    // not start, an archive left alone), so the run must not be called complete.
    void AddRunNotice(std::string text, bool leftUndone = true);
    std::vector<std::string> runNotices() const;
    bool leftUndone() const;

    void AddToTotal(Total total, std::int64_t bytes);
    std::int64_t total(Total total) const;
    int NextResultRow() const;

    // The grid as the window shows it: RowCount counts the header row, and is 2 for an
    // empty grid.
    int rowCount(GridId grid) const;
    ResultRow row(GridId grid, int row) const; // empty row when out of range
    std::vector<ResultRow> rows(GridId grid) const; // rows 1 .. RowCount-1
    // Result rows for the summary: RowCount-1 when the first cell of row 1 is set, else 0.
    int resultRowCount(GridId grid) const;
    // Of those, the rows of files that grew.
    int grownRowCount(GridId grid) const;

    // Serializes row appends, completions and every change or read of a total.
    mutable std::mutex ResultsLock;

private:
    std::vector<ResultRow>& gridRows(GridId grid) { return m_grids[static_cast<int>(grid)]; }
    const std::vector<ResultRow>& gridRows(GridId grid) const { return m_grids[static_cast<int>(grid)]; }

    // Rows 1 .. RowCount-1 of each grid (index 0 here is grid row 1).
    std::array<std::vector<ResultRow>, 3> m_grids{std::vector<ResultRow>(1), std::vector<ResultRow>(1),
                                                 std::vector<ResultRow>(1)};
    std::array<std::int64_t, 4> m_totals{};
    std::vector<FailedFile> m_failed;
    std::vector<std::string> m_notices;
    bool m_leftUndone = false;
    int m_converted = 0;
    int m_nextResultRow = 1;
    RowSink* m_sink = nullptr;
};

// The name of a file in its row. With belowMarker, the part of fileName behind the first
// marker such as "/Data/textures/" (letters in any case; the whole path when there is
// none); otherwise fileName without the folder text in front of it.
std::string RowNameOf(std::string_view fileName, std::string_view marker, bool belowMarker,
                      std::string_view folderText);

// Size texts: "0.00" with the user's locale's decimal separator, no thousands separator.
// FormatKB adds a blank and the translated unit; FormatMB gives the number alone.
std::string FormatKB(std::int64_t bytes);
std::string FormatMB(std::int64_t bytes);
// A total as the summary gives it: FormatMB and the translated "MB", with the KB figure
// beside it where the megabytes would read 0.00 but something changed.
std::string FormatTotalMB(std::int64_t bytes);
// The after cell of a row whose file grew: its text and a translated "(grew)".
std::string GrewText(const std::string& afterText);
// The number part, with an explicit separator (for tests and the locale-free callers).
std::string formatFixed2(double value, std::string_view decimalSeparator);
// The decimal separator of the user's numeric locale (LC_ALL / LC_NUMERIC / LANG).
const std::string& localeDecimalSeparator();

} // namespace qrvl
