#include "results/ProcessingLog.h"

namespace qrvl {

std::string EscapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string FormatLogDate(std::chrono::system_clock::time_point, const char*)
{
    return {};
}

std::vector<std::string> BuildReportBlock(const ProcessingLogReport&)
{
    return {};
}

void WriteProcessingLog(const ProcessingLogReport&, const std::filesystem::path&)
{
}

ClearLogResult ClearProcessingLog(const std::filesystem::path&)
{
    return ClearLogResult::Failed;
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
