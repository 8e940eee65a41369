/*
 * Turns the results of a run into a block of HTML lines and puts it in front of the reports
 * already in the log file. ReportFromResults gathers the data, BuildReportBlock renders it, and
 * WriteProcessingLog scans the old file for block boundaries, works out how many old reports fit
 * the size limit, then streams the charset line, the new block and the kept ranges into a
 * temporary file that it commits last. The scan knows a report by its first and last line alone,
 * so the strings BuildReportBlock emits there and the constants the scan compares have to change
 * together.
 */
#include "results/ProcessingLog.h"

#include "common/AtomicFile.h"
#include "exclusions/ListFile.h"
#include "results/RunResults.h"
#include "translation/Translation.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <span>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <system_error>
#include <unistd.h>

namespace qrvl {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return 1;
    // The high bits of the lead byte give the length. A stray continuation byte such as 0x80
    // matches no pattern and gives 0, and so does a sequence cut off by the end of the text.
    const std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9 that is 3, and the loop makes it 3 << 6 | 0x29 = 0xE9.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (b & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes. C0 AF decodes to
    // 0x2F, below 0x80, so this overlong form is refused, as are surrogates and values past
    // 0x10FFFF.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

std::string megabytes(std::int64_t bytes)
{
    return EscapeHtml(FormatMB(bytes) + " " + Translate("MB"));
}

std::string translated(std::string_view text)
{
    return EscapeHtml(Translate(text));
}

// Builds the one table row that spans all three columns. Translated and caller-supplied text goes
// through EscapeHtml piece by piece, because the finished line holds real tags that must not be
// escaped.
std::string summaryLine(const ProcessingLogReport& r)
{
    const std::string date = EscapeHtml(
        FormatLogDate(r.finished.value_or(std::chrono::system_clock::now())));
    std::string line = "<tr><td colspan=\"3\"><b>" + translated("Job finished: ") + date + "</b><br />";
    if (r.edition)
        line += translated("Game edition: ") + translated(editionName(*r.edition)) + "<br />";
    const char* before = "Unoptimized textures size: ";
    const char* after = "Optimized textures size: ";
    const char* reduce = "Texture size reduce: ";
    if (r.kind == GridId::Nif) {
        before = "Unoptimized meshes size: ";
        after = "Optimized meshes size: ";
        reduce = "Meshes size reduce: ";
    } else if (r.kind == GridId::Bsa) {
        before = "Unoptimized textures and meshes size: ";
        after = "Optimized textures and meshes size: ";
        reduce = "Files size reduce: ";
    }
    line += translated(before) + megabytes(r.totalBytesBefore) + "<br />";
    line += translated(after) + megabytes(r.totalBytesAfter) + "<br />";
    // Before minus after, so a run that made the files larger shows a negative reduction.
    line += "<b>" + translated(reduce) + megabytes(r.totalBytesBefore - r.totalBytesAfter) + "</b>";
    if (r.kind == GridId::Bsa) {
        line += "<br />" + translated("Unoptimized BSAs size: ") + megabytes(r.totalArchiveBytesBefore) + "<br />";
        line += translated("Optimized BSAs size: ") + megabytes(r.totalArchiveBytesAfter) + "<br />";
        line += "<b>" + translated("BSA size reduce: ")
            + megabytes(r.totalArchiveBytesBefore - r.totalArchiveBytesAfter) + "</b>";
    }
    if (r.convertedArchives > 0)
        line += "<br />" + translated("Archives converted for the Special Edition: ") +
                std::to_string(r.convertedArchives);
    if (!r.keptRunId.empty())
        line += "<br />" + translated("Originals kept as run ") + EscapeHtml(r.keptRunId);
    if (r.stopped) {
        line += "<br /><b>" + translated("The run was stopped.") + " " +
                translated(r.stopped->archives ? "Archives done: " : "Files done: ") +
                std::to_string(r.stopped->done) + translated(" of ") + std::to_string(r.stopped->total) + "</b>";
    }
    if (!r.failed.empty())
        line += "<br /><b>" + translated("Files that could not be optimized: ") + std::to_string(r.failed.size()) +
                "</b>";
    line += "</td></tr>";
    return line;
}

// Owns a locale object that covers only LC_TIME, so dates can follow the user's locale while the
// process-wide locale stays as it is. Copying is deleted because two owners would free the same
// handle.
class TimeLocale {
public:
    explicit TimeLocale(const char* name)
        : m_locale(newlocale(LC_TIME_MASK, name, nullptr))
    {
        // An unknown locale name yields a null handle; the "C" locale takes its place. Should that
        // fail as well, format falls back to plain strftime.
        if (!m_locale)
            m_locale = newlocale(LC_TIME_MASK, "C", nullptr);
    }
    ~TimeLocale()
    {
        if (m_locale)
            freelocale(m_locale);
    }
    TimeLocale(const TimeLocale&) = delete;
    TimeLocale& operator=(const TimeLocale&) = delete;

    std::string format(const char* pattern, const std::tm& tm) const
    {
        char buffer[256];
        // strftime returns 0 when the result does not fit the buffer and leaves its content
        // unspecified, so the string is built from the count and comes out empty in that case.
        const std::size_t n = m_locale ? strftime_l(buffer, sizeof buffer, pattern, &tm, m_locale)
                                       : std::strftime(buffer, sizeof buffer, pattern, &tm);
        return std::string(buffer, n);
    }

private:
    locale_t m_locale;
};

} // namespace

std::string EscapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: {
            // The file is UTF-8: bytes of a name that are not UTF-8 cannot be shown and
            // become question marks, as unrepresentable characters do.
            const std::size_t len = utf8SequenceLength(text, i);
            if (len == 0) {
                out += '?';
                ++i;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            // Continues the outer loop, since this branch has already moved i past one bad byte or
            // a whole sequence. The increment below the switch serves only the four entity cases.
            continue;
        }
        }
        ++i;
    }
    return out;
}

std::string FormatLogDate(std::chrono::system_clock::time_point when, const char* localeName)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm tm {};
    localtime_r(&seconds, &tm);
    const TimeLocale locale(localeName);
    std::string text = locale.format("%x", tm);
    const auto subSecond = when - std::chrono::system_clock::from_time_t(seconds);
    // The fraction of a second counts too: 00:00:00 exactly gives the date alone, while half a
    // second later the time is appended.
    const bool midnight = tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0 && subSecond.count() == 0;
    if (!midnight)
        text += " " + locale.format("%X", tm);
    return text;
}

std::vector<std::string> BuildReportBlock(const ProcessingLogReport& report)
{
    std::vector<std::string> block;
    // Eight fixed lines (table start, summary, header row of five, table end) and five per row, so
    // two rows reserve 18. Lines for failed files come on top and may make the vector grow.
    block.reserve(8 + 5 * report.rows.size());
    block.emplace_back("<table border=\"1\" align=\"center\" cellspacing=\"0\" rules=\"all\" cellpadding=\"5\" "
                       "cellspacing=\"0\">");
    block.push_back(summaryLine(report));
    block.emplace_back("<tr>");
    for (const std::string& cell : report.header)
        block.push_back("<th>" + EscapeHtml(cell) + "</th>");
    block.emplace_back("</tr>");
    for (const auto& row : report.rows) {
        block.emplace_back("<tr>");
        for (const std::string& cell : row)
            block.push_back("<td>" + EscapeHtml(cell) + "</td>");
        block.emplace_back("</tr>");
    }
    // The files that could not be handled, each with its reason, under the rows.
    for (const FailedFile& file : report.failed)
        block.push_back("<tr><td colspan=\"2\">" + EscapeHtml(file.path) + "</td><td>" + EscapeHtml(file.reason) +
                        "</td></tr>");
    block.emplace_back("</table><br /><br /><br />");
    return block;
}

namespace {

// A prefix of the first line BuildReportBlock emits; the line end and the remaining attributes do
// not matter to the match. The block end, in contrast, has to match a whole line.
constexpr std::string_view kBlockStart = "<table border=\"1\"";
constexpr std::string_view kBlockEnd = "</table><br /><br /><br />";
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::size_t kCopyChunk = 64 << 10;
// A byte-order mark and the charset line, which come before the content the budget counts.
constexpr std::uint64_t kMaxLeadBytes = 64;

// Where the parts of an old log lie, found in one pass with a fixed amount of memory.
struct LogLayout {
    std::uint64_t size = 0;
    std::uint64_t contentStart = 0; // after a byte-order mark and the charset line
    std::optional<std::uint64_t> style; // the style line's offset
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks; // [start, end), line ends included
    bool complete = true; // false: the scan stopped early, and the rest is not looked at
};

// Owns a read-only descriptor for the log and reads by offset, with no shared file position, so
// the scan and the later copies can use the same object in any order.
class ReadFile {
public:
    explicit ReadFile(const std::filesystem::path& path) : m_path(path), m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    // The constructor does not report a failed open, so this has to be called directly after it,
    // while errno still holds the reason.
    void check() const
    {
        if (m_fd < 0)
            fail("Cannot read");
    }
    // Up to size bytes at offset; fewer only at the end of the file.
    std::size_t readAt(char* data, std::size_t size, std::uint64_t offset) const
    {
        // pread may return less than asked or be interrupted by a signal, so it is repeated until
        // the buffer is full or the file ends. Callers rely on this: scanLog takes a short count
        // as the end of the file.
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(m_fd, data + done, size - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("Cannot read");
            if (n == 0)
                break;
            done += std::size_t(n);
        }
        return done;
    }
    std::uint64_t size() const
    {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0)
            fail("Cannot read");
        return std::uint64_t(st.st_size);
    }
    // Builds its message from errno, so it must follow the failing call with nothing in between
    // that could change errno.
    [[noreturn]] void fail(const char* what) const
    {
        throw ProcessingLogError(std::string(what) + " " + m_path.string() + ": " + std::strerror(errno));
    }

private:
    std::filesystem::path m_path;
    int m_fd;
};

// Scans up to the first line end at or after stopAfter: what lies beyond can never be kept.
LogLayout scanLog(const ReadFile& file, std::uint64_t stopAfter)
{
    LogLayout layout;
    std::vector<char> chunk(kCopyChunk);
    std::string head; // the start of the current line; enough to know every line we look for
    constexpr std::size_t kHeadBytes = 160;
    std::uint64_t lineStart = 0;
    std::optional<std::uint64_t> openBlock;
    bool first = true;
    // Handles one finished line, where end is the offset just past its line feed. Only the first
    // line can move contentStart: past the whole line if it is the charset line, with or without a
    // mark, or past the three mark bytes alone.
    const auto lineEnded = [&](std::uint64_t end) {
        std::string_view line = head;
        if (first && line.starts_with(kUtf8Mark))
            line.remove_prefix(kUtf8Mark.size());
        // A head filled to the limit may have been cut in mid-line, so a carriage return at its
        // end need not belong to the line end and is kept.
        if (!line.empty() && line.back() == '\r' && head.size() < kHeadBytes)
            line.remove_suffix(1);
        if (first && line == kCharsetLine)
            layout.contentStart = end;
        else if (first && head.starts_with(kUtf8Mark))
            layout.contentStart = kUtf8Mark.size();
        first = false;
        if (line == kStyleHeaderLine && !layout.style)
            layout.style = lineStart;
        else if (line.starts_with(kBlockStart))
            openBlock = lineStart;
        else if (line == kBlockEnd && openBlock) {
            layout.blocks.emplace_back(*openBlock, end);
            openBlock.reset();
        }
        head.clear();
        lineStart = end;
    };
    std::uint64_t offset = 0;
    for (;;) {
        const std::size_t n = file.readAt(chunk.data(), chunk.size(), offset);
        for (std::size_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                lineEnded(offset + i + 1);
                // Stops only at a line boundary, so each recorded block is whole. The file's real
                // size is still taken, because the caller needs it to see that the old content
                // exceeds the budget.
                if (lineStart > stopAfter) {
                    layout.size = file.size();
                    layout.complete = layout.size <= lineStart;
                    return layout;
                }
                continue;
            }
            if (head.size() < kHeadBytes)
                head += chunk[i];
        }
        offset += n;
        if (n < chunk.size())
            break;
    }
    // The last line may lack a line feed; without this call a final block end written that way
    // would be missed and its report left out.
    if (offset > lineStart)
        lineEnded(offset);
    layout.size = offset;
    return layout;
}

void copyRange(const ReadFile& from, TempFileBeside& to, std::uint64_t begin, std::uint64_t end)
{
    std::vector<char> chunk(kCopyChunk);
    while (begin < end) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(chunk.size(), end - begin));
        const std::size_t n = from.readAt(chunk.data(), want, begin);
        if (n == 0)
            break; // the file shrank under us: what is left is not copied
        if (!to.write(std::span<const char>(chunk.data(), n)))
            throw ProcessingLogError(to.error());
        begin += n;
    }
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

} // namespace

void WriteProcessingLog(const ProcessingLogReport& report, const std::filesystem::path& fileName, std::uint64_t maxBytes)
{
    std::error_code ec;
    // A missing file is no error here and leaves ec clear; ec is set when the path could not be
    // examined, for instance for lack of permission.
    const bool exists = std::filesystem::exists(fileName, ec);
    if (ec)
        throw ProcessingLogError(fileName.string() + ": " + ec.message());
    if (exists && !std::filesystem::is_regular_file(fileName, ec))
        throw ProcessingLogError(fileName.string() + ": not a regular file");

    const std::string charset = std::string(kCharsetLine) + "\r\n";
    const std::string style = std::string(kStyleHeaderLine) + "\r\n";
    const std::string block = joined(BuildReportBlock(report));

    std::optional<ReadFile> old;
    LogLayout layout;
    if (exists) {
        old.emplace(fileName);
        old->check();
        // A log a user saved as UTF-16 is read whole and decoded, as it always was.
        char mark[2] = {};
        if (old->readAt(mark, 2, 0) == 2
            && ((mark[0] == '\xFF' && mark[1] == '\xFE') || (mark[0] == '\xFE' && mark[1] == '\xFF'))) {
            std::string bytes, error;
            if (!readWholeFile(fileName, bytes, &error))
                throw ProcessingLogError(error);
            std::vector<std::string> lines = DecodeListText(bytes).lines;
            // The charset line is put in front again just below, so one already present is removed
            // to avoid having it twice.
            if (!lines.empty() && lines.front() == kCharsetLine)
                lines.erase(lines.begin());
            const WriteResult converted = writeFileAtomically(fileName, std::string_view(charset + joined(lines)));
            if (!converted.ok)
                throw ProcessingLogError(converted.error);
            // Reopened so that the scan reads the converted UTF-8 text and not the UTF-16 bytes
            // the first descriptor was opened on.
            old.emplace(fileName);
            old->check();
        }
    }
    // What of the old content fits: all of it, or the newest whole reports.
    const std::uint64_t fixed = charset.size() + block.size() + style.size();
    const std::uint64_t budget = maxBytes > fixed ? maxBytes - fixed : 0;
    if (old)
        layout = scanLog(*old, budget + kMaxLeadBytes);
    std::uint64_t cut = layout.size;
    std::size_t kept = layout.blocks.size(); // old reports kept, the newest first
    // With maxBytes 1000 and 300 fixed bytes the budget is 700. If old reports end 300, 600 and
    // 900 bytes after contentStart, the first two stay and cut lies at the end of the second. If
    // everything fits, this is skipped and text outside the reports survives as well.
    if (exists && layout.size - layout.contentStart > budget) {
        cut = layout.contentStart;
        kept = 0;
        while (kept < layout.blocks.size() && layout.blocks[kept].second - layout.contentStart <= budget)
            cut = layout.blocks[kept++].second;
    }
    // A new file gets the style line above its only report; one whose style line went with
    // the reports dropped gets it back above the oldest report kept.
    const bool styleLost = layout.style ? *layout.style >= cut : !layout.complete;

    TempFileBeside out(fileName);
    if (!out.valid())
        throw ProcessingLogError(out.error());
    const auto put = [&out](const std::string& text) {
        if (!out.write(std::span<const char>(text.data(), text.size())))
            throw ProcessingLogError(out.error());
    };
    put(charset);
    // With no old report left, the new one is the oldest in the file, so the style line goes
    // directly above it.
    if (!exists || (styleLost && kept == 0))
        put(style);
    put(block);
    if (old) {
        if (styleLost && kept > 0) {
            // The old content is split at the start of the oldest kept report so that the style
            // line lands between it and the newer ones.
            const std::uint64_t at = layout.blocks[kept - 1].first;
            copyRange(*old, out, layout.contentStart, at);
            put(style);
            copyRange(*old, out, at, cut);
        } else {
            copyRange(*old, out, layout.contentStart, cut);
        }
    }
    // Comes after the last read from the old log. An exception before this point leaves without
    // the commit.
    if (!out.commit())
        throw ProcessingLogError(out.error());
}

// Fills what RunResults knows; edition, keptRunId, stopped and finished keep their defaults for
// the caller to set. Each getter takes the results lock by itself, so the report is consistent
// only when no worker is still adding to the results.
ProcessingLogReport ReportFromResults(const RunResults& results, GridId grid, std::array<std::string, 3> header)
{
    ProcessingLogReport report;
    report.kind = grid;
    report.header = std::move(header);
    const int rowCount = results.rowCount(grid);
    for (int row = 1; row < rowCount; ++row) {
        ResultRow cells = results.row(grid, row);
        report.rows.push_back({std::move(cells.name), std::move(cells.before), std::move(cells.after)});
    }
    report.totalBytesBefore = results.total(Total::BytesBefore);
    report.totalBytesAfter = results.total(Total::BytesAfter);
    report.totalArchiveBytesBefore = results.total(Total::ArchiveBytesBefore);
    report.totalArchiveBytesAfter = results.total(Total::ArchiveBytesAfter);
    report.failed = results.failedFiles();
    report.convertedArchives = results.convertedArchives();
    return report;
}

ClearLogResult ClearProcessingLog(const std::filesystem::path& fileName)
{
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is removed by unlink.
    if (!std::filesystem::exists(std::filesystem::symlink_status(fileName, ec)))
        return ClearLogResult::AlreadyEmpty;
    // unlink, not remove: a folder in the log's place is not the log and stays.
    return ::unlink(fileName.c_str()) == 0 ? ClearLogResult::Cleared : ClearLogResult::Failed;
}

std::string_view ClearLogMessage(ClearLogResult result)
{
    switch (result) {
    case ClearLogResult::AlreadyEmpty: return "Log is already empty";
    case ClearLogResult::Cleared: return "Log successfully cleared";
    case ClearLogResult::Failed: break;
    }
    return "Failed to clear log!";
}

} // namespace qrvl
