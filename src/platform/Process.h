#pragma once

// Starting and supervising an outside program: argv without a shell, in a working
// folder, waiting with a time-out, asking it to close (SIGTERM) and killing it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrvl::platform {

class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProcessOptions {
    std::filesystem::path program;   // run as given: no PATH search, no shell
    std::vector<std::string> args;   // argv[1..]
    std::filesystem::path workingFolder; // empty: the caller's
    bool quiet = true;               // stdin, stdout and stderr to /dev/null
    bool pipes = false;              // stdin and stdout lead to us instead (channel()); stderr to /dev/null
    bool lowerPriority = false;      // nice the child by 5 (background work)
    bool raisePriority = false;      // nice -5 where the system allows it (the tools run "high")
    bool detached = false;           // a process group of its own: the terminal's Ctrl+C reaches
                                     // only us, and we end the child as we see fit
    bool tiedToUs = false;           // told our process id, so a tool of ours ends with us
                                     // (common/ToolLife.h)
    int keepOpen = -1;               // a descriptor of ours the child holds too (the run lock)
    std::vector<std::string> environment; // NAME=VALUE added to ours
};

// One child process. Destroying a Process whose child still runs kills and reaps it,
// so no child outlives its owner unsupervised. Not copyable; movable. One thread at a
// time per object.
class Process {
public:
    // Starts the program. Throws ProcessError (with the program and the reason) when it
    // cannot be started (missing, not executable, working folder missing).
    static Process start(const ProcessOptions& options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    int pid() const { return m_pid; }
    // With pipes: a stream socket whose other end is the child's standard input and
    // output (close-on-exec, so no other child holds it); -1 otherwise. Write with
    // MSG_NOSIGNAL.
    int channel() const { return m_io; }
    // The child reads the end of its input.
    void closeInput();
    // Waits until the child ends or the time-out passes; true when it has ended.
    bool waitFor(std::chrono::milliseconds timeout);
    bool finished();
    // Raises the child's priority (nice -5) where allowed; false when the system refused.
    bool raisePriority();
    // SIGTERM: the polite request to close.
    void terminate();
    // SIGKILL, then reaps it.
    void kill();
    // Ends the child the one way the program ends its tools: SIGTERM, up to grace for it
    // to close, then SIGKILL. Reaped on return.
    void stop(std::chrono::milliseconds grace);
    // After the child ended: its exit code, or nullopt when a signal ended it.
    std::optional<int> exitCode() const { return m_exitCode; }
    std::optional<int> termSignal() const { return m_signal; }

private:
    explicit Process(int pid);
    void reaped(int status);

    int m_pid = -1;
    int m_pidfd = -1;
    int m_io = -1;
    bool m_done = false;
    std::optional<int> m_exitCode;
    std::optional<int> m_signal;
};

struct RunResult {
    bool timedOut = false;          // it had to be stopped
    std::optional<int> exitCode;    // set when it exited by itself
};

// Runs a program to its end: waits up to timeout, then SIGTERM and up to grace more,
// then SIGKILL. Throws ProcessError when it cannot be started.
RunResult runProcess(const ProcessOptions& options, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

} // namespace qrvl::platform
