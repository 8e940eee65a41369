#pragma once

// qrvl-cli: one run of the engine over a folder, or the clearing of hashes, without a
// window. It drives the same run controller as the main window.

#include <atomic>
#include <iosfwd>
#include <string>
#include <vector>

#include "work/Workers.h"

namespace qrvl::cli {

// Exit codes (the README lists them).
inline constexpr int kExitDone = 0;        // the run ended and every file was handled
inline constexpr int kExitUsage = 1;       // the command line is wrong
inline constexpr int kExitNotStarted = 2;  // nothing was done: no folder, no files, bad mask, ...
inline constexpr int kExitFailedFiles = 3; // the run ended, but files could not be optimized
inline constexpr int kExitStopped = 4;     // Ctrl+C (or SIGTERM) stopped the run

struct CliIo {
    std::ostream& out;
    std::ostream& err;
    bool errIsTerminal = false;     // show the progress line on err
    std::atomic<bool>* stop = nullptr; // set (by Ctrl+C) to stop the run as "Stop" does
};

// Runs the command line (args without the program name). `workers` are the texture and
// mesh workers to use. Returns the exit code.
int runCli(const std::vector<std::string>& args, CliIo io, const Workers& workers);

std::string usageText();
// --help: the usage and what every option does.
std::string helpText();

} // namespace qrvl::cli
