#pragma once

// The HTML processing log (processinglog.htm in the data folder): one report block per
// run that changed a size, newest first, the style line only above the oldest block.
// Lines end with CR LF; the file is UTF-8 without a byte-order mark (a mark a user
// added is honoured on reading). Every cell text and translated text is escaped for
// HTML, so a file name holding "<", ">" or "&" shows as it is and cannot inject markup.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/GameEdition.h"
#include "results/RunResults.h"

namespace qrvl {

// How far a stopped run got: files (archives in a BSA run) done of those it had.
struct RunProgress {
    int done = 0;
    int total = 0;
    bool archives = false;
};

struct ProcessingLogReport {
    GridId kind = GridId::Dds;                     // which grid: sg, sg2 or sg3
    std::array<std::string, 3> header;             // row 0 of the grid
    std::vector<std::array<std::string, 3>> rows;  // rows 1 .. RowCount - 1, in order
    std::int64_t totalBytesBefore = 0;
    std::int64_t totalBytesAfter = 0;
    std::int64_t totalArchiveBytesBefore = 0;
    std::int64_t totalArchiveBytesAfter = 0;
    std::optional<GameEdition> edition; // the game the run was for, named under the date
    int convertedArchives = 0; // archives repacked as version 105 for the Special Edition
    std::string keptRunId; // the run whose originals were kept, named in the summary line
    std::vector<FailedFile> failed;    // files the run could not handle, with the reasons
    std::optional<RunProgress> stopped; // set when the user stopped the run
    // When the block is built; the writer takes the clock when it is empty.
    std::optional<std::chrono::system_clock::time_point> finished;
};

// The file's first line, kept there as blocks are put in front, so every browser reads
// the file (German summaries included) as UTF-8.
inline constexpr std::string_view kCharsetLine = "<meta charset=\"utf-8\" />";

inline constexpr std::string_view kStyleHeaderLine
    = "<header><style>table td { font-family: verdana, arial; padding-right: 20px }</style></header>";

// The log could not be read or replaced; what() names the file and the reason.
class ProcessingLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "&", "<", ">" and '"' as entities; everything else unchanged.
std::string EscapeHtml(std::string_view text);

// The date and time in the user's locale (LC_TIME): short date and long time; the time
// is left out at exactly midnight. localeName "" means the environment's locale.
std::string FormatLogDate(std::chrono::system_clock::time_point when, const char* localeName = "");

// The lines of one report block (without line ends), summary line by kind.
std::vector<std::string> BuildReportBlock(const ProcessingLogReport& report);

// The report of a grid as the finishing step sees it: every row from 1 to RowCount - 1
// (the empty row of an empty grid included, as the grid shows it) and the four totals.
ProcessingLogReport ReportFromResults(const RunResults& results, GridId grid, std::array<std::string, 3> header);

// The size the log is kept within: older reports are dropped whole to stay below it.
inline constexpr std::uint64_t kMaxProcessingLogBytes = std::uint64_t(8) << 20;

// Puts one report block in front of fileName's content, below the charset line; a
// missing file starts with the charset and style lines. Older reports follow, newest
// first, as many whole ones as keep the file within maxBytes (the new report is always
// written, even when it alone is larger); the style line stays just above the oldest
// report kept. The old content is copied in pieces, never read whole into memory. The
// file is replaced atomically: on failure it keeps its old content. Called on the
// user-interface thread after the run's workers ended. Throws ProcessingLogError when
// the file cannot be read or written.
void WriteProcessingLog(const ProcessingLogReport& report, const std::filesystem::path& fileName,
    std::uint64_t maxBytes = kMaxProcessingLogBytes);

// What "Clear" under "HTML Logs" did.
enum class ClearLogResult { AlreadyEmpty, Cleared, Failed };
ClearLogResult ClearProcessingLog(const std::filesystem::path& fileName);
// The untranslated message for a result: "Log is already empty", "Log successfully
// cleared", "Failed to clear log!".
std::string_view ClearLogMessage(ClearLogResult result);

} // namespace qrvl
