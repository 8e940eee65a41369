#pragma once

// Starting one of the program's tools for a run, and telling the run once when it cannot
// be started, the same way for every tool.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Process.h"
#include "work/Workers.h"

namespace qrvl {

// Starts the tool. When it cannot be started: the trace line "<what> not started: <reason>",
// the run notice notice(reason), and nothing returned; the caller then records nothing
// for the file, so the next run tries it again.
std::optional<platform::Process> startTool(const RunContext& run, const platform::ProcessOptions& options,
    std::string_view what, const std::function<std::string(const std::string& reason)>& notice);

} // namespace qrvl
