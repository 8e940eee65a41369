/*
 * Hands the arguments, the standard streams and a stop flag set by SIGINT or SIGTERM to runCli,
 * whose result becomes the exit code.
 */
#include <csignal>
#include <iostream>
#include <unistd.h>

#include "cli/Cli.h"
#include "front/ProductWorkers.h"

namespace {

std::atomic<bool> g_stop{false};

extern "C" void onInterrupt(int)
{
    g_stop.store(true);
}

} // namespace

int main(int argc, char** argv)
{
    // Zeroed flags leave out SA_RESTART, so a blocking call cut short by either signal can fail
    // with EINTR.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::vector<std::string> args(argv + 1, argv + argc);
    qrvl::cli::CliIo io{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, &g_stop};
    return qrvl::cli::runCli(args, io, qrvl::productWorkers());
}
