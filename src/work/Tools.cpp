/*
 * Turns a failed process start into a trace line, a notice in the run's results if it has any, and
 * an empty optional, so callers need no catch.
 */
#include "work/Tools.h"

#include <exception>

namespace qrvl {

std::optional<platform::Process> startTool(const RunContext& run, const platform::ProcessOptions& options,
    std::string_view what, const std::function<std::string(const std::string& reason)>& notice)
{
    try {
        return platform::Process::start(options);
    } catch (const std::exception& e) {
        run.Trace(std::string(what) + " not started: " + e.what());
        if (run.results)
            run.results->AddRunNotice(notice(e.what()));
        return std::nullopt;
    }
}

} // namespace qrvl
