#include "results/ProcessingLog.h"

#include "common/AtomicFile.h"
#include "exclusions/ListFile.h"
#include "results/RunResults.h"
#include "translation/Translation.h"

#include <cerrno>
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
    const std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (b & 0x3F);
    }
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

class TimeLocale {
public:
    explicit TimeLocale(const char* name)
        : m_locale(newlocale(LC_TIME_MASK, name, nullptr))
    {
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
    const bool midnight = tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0 && subSecond.count() == 0;
    if (!midnight)
        text += " " + locale.format("%X", tm);
    return text;
}

std::vector<std::string> BuildReportBlock(const ProcessingLogReport& report)
{
    std::vector<std::string> block;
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

void WriteProcessingLog(const ProcessingLogReport& report, const std::filesystem::path& fileName)
{
    std::vector<std::string> lines;
    std::error_code ec;
    const bool exists = std::filesystem::exists(fileName, ec);
    if (ec)
        throw ProcessingLogError(fileName.string() + ": " + ec.message());

    std::vector<std::string> old;
    if (exists) {
        if (!std::filesystem::is_regular_file(fileName, ec))
            throw ProcessingLogError(fileName.string() + ": not a regular file");
        std::string bytes, error;
        if (!readWholeFile(fileName, bytes, &error))
            throw ProcessingLogError(error);
        old = DecodeListText(bytes).lines;
        if (!old.empty() && old.front() == kCharsetLine)
            old.erase(old.begin());
    } else {
        lines.emplace_back(kStyleHeaderLine);
    }
    lines.insert(lines.begin(), std::string(kCharsetLine));

    std::vector<std::string> block = BuildReportBlock(report);
    lines.insert(lines.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
    std::string text;
    for (const auto* part : {&lines, &old}) {
        for (const std::string& line : *part) {
            text += line;
            text += "\r\n";
        }
    }
    const WriteResult written = writeFileAtomically(fileName, std::string_view(text));
    if (!written.ok)
        throw ProcessingLogError(written.error);
}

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
