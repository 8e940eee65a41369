/*
 * Collects what a run reports, namely grid rows, byte totals, failed files and notices, and
 * formats sizes and names for display. ResultsLock guards the shared state, so workers can add
 * while another thread reads, and getters hand out copies. A run starts with resetForRun; rows are
 * then added, possibly finished later by row number, and changes to rows are passed to an optional
 * sink. The sink is called with the lock held, so its calls arrive in the order of the changes,
 * but a sink that waits for a thread needing the lock would deadlock.
 */
#include "results/RunResults.h"

#include <algorithm>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>

#include "common/AsciiCase.h"
#include "translation/Translation.h"

namespace qrvl {

// Null is allowed and turns the calls off. The pointer is only stored, so the sink has to outlive
// its use here or be replaced first.
void RunResults::setSink(RowSink* sink)
{
    std::lock_guard lock(ResultsLock);
    m_sink = sink;
}

void RunResults::resetForRun(GridId grid)
{
    std::lock_guard lock(ResultsLock);
    // Leaves one empty row, not none, since resultRowCount and grownRowCount read the first row
    // without checking. Other grids keep their rows, although the row counter and totals they
    // share start afresh.
    gridRows(grid).assign(1, ResultRow{});
    m_nextResultRow = 1;
    m_totals.fill(0);
    m_failed.clear();
    m_notices.clear();
    m_leftUndone = false;
    m_converted = 0;
    if (m_sink)
        m_sink->gridCleared(grid);
}

void RunResults::AddFailedFile(std::string path, std::string reason)
{
    std::lock_guard lock(ResultsLock);
    m_failed.push_back(FailedFile{std::move(path), std::move(reason)});
}

std::vector<FailedFile> RunResults::failedFiles() const
{
    std::lock_guard lock(ResultsLock);
    return m_failed;
}

void RunResults::AddRunNotice(std::string text, bool leftUndone)
{
    std::lock_guard lock(ResultsLock);
    // Sticky for the run, and recorded before the duplicate check, so a repeated text can still
    // set it.
    m_leftUndone = m_leftUndone || leftUndone;
    if (std::find(m_notices.begin(), m_notices.end(), text) == m_notices.end())
        m_notices.push_back(std::move(text));
}

bool RunResults::leftUndone() const
{
    std::lock_guard lock(ResultsLock);
    return m_leftUndone;
}

std::vector<std::string> RunResults::runNotices() const
{
    std::lock_guard lock(ResultsLock);
    return m_notices;
}

int RunResults::AddResultRow(GridId grid, std::string name, std::string beforeText, std::string afterText,
    RowDetail detail)
{
    std::lock_guard lock(ResultsLock);
    auto& rows = gridRows(grid);
    // The first row of a run goes into the empty row the reset left.
    if (m_nextResultRow > 1)
        rows.emplace_back();
    const int row = m_nextResultRow++;
    // A grid that another grid's run reset still has its old rows; keep RowCount equal
    // to NextResultRow all the same.
    if (static_cast<int>(rows.size()) < row)
        rows.resize(static_cast<std::size_t>(row));
    ResultRow& cells = rows[static_cast<std::size_t>(row - 1)];
    // An empty after text means the file is still being worked on; FinishResultRow fills it in
    // later using the returned row number. This is tested before the text is moved away.
    const bool complete = !afterText.empty();
    cells.name = std::move(name);
    cells.before = std::move(beforeText);
    cells.detail = std::move(detail);
    if (complete)
        cells.after = cells.detail.grew() ? GrewText(afterText) : std::move(afterText);
    if (m_sink) {
        m_sink->rowChanged(grid, row, cells, complete);
        m_sink->selectLastRow(grid);
    }
    return row;
}

void RunResults::FinishResultRow(GridId grid, int row, std::string afterText, std::int64_t sizeAfter)
{
    std::lock_guard lock(ResultsLock);
    auto& rows = gridRows(grid);
    if (row < 1 || row > static_cast<int>(rows.size()))
        return;
    ResultRow& cells = rows[static_cast<std::size_t>(row - 1)];
    // A negative size means it is not known and keeps the recorded one. It has to be stored before
    // grew() is asked, which decides whether the text gets its suffix.
    if (sizeAfter >= 0)
        cells.detail.sizeAfter = sizeAfter;
    cells.after = cells.detail.grew() ? GrewText(afterText) : std::move(afterText);
    if (m_sink) {
        m_sink->rowChanged(grid, row, cells, true);
        m_sink->selectLastRow(grid);
    }
}

void RunResults::MarkArchiveConverted(GridId grid, int row, const std::string& mark)
{
    std::lock_guard lock(ResultsLock);
    auto& rows = gridRows(grid);
    if (row < 1 || row > static_cast<int>(rows.size()))
        return;
    rows[static_cast<std::size_t>(row - 1)].name += " " + mark;
    ++m_converted;
}

int RunResults::convertedArchives() const
{
    std::lock_guard lock(ResultsLock);
    return m_converted;
}

void RunResults::DiscardRowsAfter(GridId grid, int row)
{
    std::lock_guard lock(ResultsLock);
    auto& rows = gridRows(grid);
    // Nothing to do when no row follows. With rows 1 to 5 the counter is 6; discarding after 3
    // leaves three rows and sets the counter to 4. Totals, failures and notices are not rolled
    // back.
    if (row < 0 || row + 1 >= m_nextResultRow)
        return;
    // Row 1 is the empty row a reset leaves; NextResultRow follows the rows that stay.
    rows.resize(static_cast<std::size_t>(std::max(row, 1)));
    if (row == 0)
        rows[0] = ResultRow{};
    m_nextResultRow = row + 1;
    if (m_sink)
        m_sink->rowsDiscarded(grid, row + 1);
}

void RunResults::SelectLastRow(GridId grid)
{
    std::lock_guard lock(ResultsLock);
    if (m_sink)
        m_sink->selectLastRow(grid);
}

void RunResults::AddToTotal(Total which, std::int64_t bytes)
{
    std::lock_guard lock(ResultsLock);
    m_totals[static_cast<int>(which)] += bytes;
}

std::int64_t RunResults::total(Total which) const
{
    std::lock_guard lock(ResultsLock);
    return m_totals[static_cast<int>(which)];
}

int RunResults::NextResultRow() const
{
    std::lock_guard lock(ResultsLock);
    return m_nextResultRow;
}

int RunResults::rowCount(GridId grid) const
{
    std::lock_guard lock(ResultsLock);
    // Counts the header row as row 0, so a freshly reset grid reports 2: the header and the empty
    // row.
    return static_cast<int>(gridRows(grid).size()) + 1;
}

ResultRow RunResults::row(GridId grid, int row) const
{
    std::lock_guard lock(ResultsLock);
    const auto& rows = gridRows(grid);
    if (row < 1 || row > static_cast<int>(rows.size()))
        return {};
    return rows[static_cast<std::size_t>(row - 1)];
}

std::vector<ResultRow> RunResults::rows(GridId grid) const
{
    std::lock_guard lock(ResultsLock);
    return gridRows(grid);
}

int RunResults::resultRowCount(GridId grid) const
{
    std::lock_guard lock(ResultsLock);
    const auto& rows = gridRows(grid);
    // A first row without a name is the placeholder left by a reset, so the grid counts as having
    // no results.
    return rows.front().name.empty() ? 0 : static_cast<int>(rows.size());
}

int RunResults::grownRowCount(GridId grid) const
{
    std::lock_guard lock(ResultsLock);
    const auto& rows = gridRows(grid);
    if (rows.front().name.empty())
        return 0;
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const ResultRow& r) { return r.detail.grew(); }));
}

std::string formatFixed2(double value, std::string_view decimalSeparator)
{
    // Rounded to hundredths, halves away from zero, as the "0.00" number format does.
    const long long hundredths = std::llround(value * 100.0);
    const bool negative = hundredths < 0;
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(hundredths) : static_cast<unsigned long long>(hundredths);
    std::string out = negative ? "-" : "";
    out += std::to_string(magnitude / 100);
    out += decimalSeparator;
    const unsigned long long cents = magnitude % 100;
    out += static_cast<char>('0' + cents / 10);
    out += static_cast<char>('0' + cents % 10);
    return out;
}

const std::string& localeDecimalSeparator()
{
    // Determined once, at the first call; later changes to the environment have no effect.
    static const std::string separator = [] {
        std::string sep = ".";
        // A private locale object: the process-wide C locale stays "C" so that number
        // parsing elsewhere is not affected.
        if (locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0))) {
            const char* radix = nl_langinfo_l(RADIXCHAR, loc);
            if (radix && *radix)
                sep = radix;
            freelocale(loc);
        }
        return sep;
    }();
    return separator;
}

std::string FormatKB(std::int64_t bytes)
{
    return formatFixed2(static_cast<double>(bytes) / 1024.0, localeDecimalSeparator()) + " " + Translate("KB");
}

std::string FormatMB(std::int64_t bytes)
{
    return formatFixed2(static_cast<double>(bytes) / 1024.0 / 1024.0, localeDecimalSeparator());
}

std::string FormatTotalMB(std::int64_t bytes)
{
    std::string text = FormatMB(bytes) + " " + Translate("MB");
    // Under 0.005 MB either way the megabytes read 0.00 and say nothing.
    if (bytes != 0 && std::llabs(bytes) < 5243)
        text += " (" + FormatKB(bytes) + ")";
    return text;
}

std::string GrewText(const std::string& afterText)
{
    return afterText + " " + Translate("(grew)");
}

// Shortens a path for display. Below a marker, "/x/Data/tex/a.dds" with marker "/data/" gives
// "tex/a.dds", and a path without the marker stays whole. Otherwise only the length of folderText
// is used, so the caller must pass a real prefix of fileName; one as long as the name or longer
// gives an empty string.
std::string RowNameOf(std::string_view fileName, std::string_view marker, bool belowMarker,
                      std::string_view folderText)
{
    if (belowMarker) {
        const std::size_t at = findIgnoringAsciiCase(fileName, marker);
        if (at == std::string_view::npos)
            return std::string(fileName);
        return std::string(fileName.substr(at + marker.size()));
    }
    if (folderText.size() >= fileName.size())
        return {};
    return std::string(fileName.substr(folderText.size()));
}

} // namespace qrvl
