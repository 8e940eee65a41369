#include "platform/Process.h"
#include "common/ToolLife.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace qrvl::platform {

namespace {

// Where a kept descriptor lies in the child: far above the standard ones.
constexpr int kKeptDescriptor = 100;

// The descriptor becomes readable when the process ends, so waitFor can sleep on it. A result of
// -1, also when the kernel refuses the call, makes waitFor check at short intervals instead.
int openPidFd(int pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Frees the action list on the way out of start(), also when a failed spawn throws.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// posix_spawn reports a failed exec through memory it shares with the child; where the
// child is a copy instead (emulators such as qemu-user), the failure would only show as
// exit code 127. Checking first makes "cannot start" the same error everywhere.
void checkStartable(const std::filesystem::path& program, const std::filesystem::path& folder)
{
    struct stat st {};
    if (!folder.empty() && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        throw ProcessError("Cannot start " + program.string() + ": no folder " + folder.string());
    // The child changes folder before it executes the program, so a relative program is looked up
    // below the working folder here too.
    const auto path = program.is_relative() && !folder.empty() ? folder / program : program;
    if (::stat(path.c_str(), &st) != 0)
        throw ProcessError("Cannot start " + program.string() + ": " + std::strerror(errno));
    // The execute permission alone would let a folder through, since there it means the right to
    // enter.
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        throw ProcessError("Cannot start " + program.string() + ": " + std::strerror(EACCES));
}

// The signals set to be ignored in this process; an ignored signal stays ignored across
// an exec.
sigset_t ignoredSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < SIGRTMIN; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            sigaddset(&set, sig);
    }
    return set;
}

} // namespace

Process Process::start(const ProcessOptions& options)
{
    const std::string program = options.program.string();
    if (program.empty())
        throw ProcessError("Cannot start a program without a name");
    checkStartable(options.program, options.workingFolder);
    std::vector<std::string> argvText;
    argvText.push_back(program);
    argvText.insert(argvText.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnActions fa;
    // A socket pair rather than pipes: a write to a child that died fails with EPIPE
    // (MSG_NOSIGNAL) instead of raising SIGPIPE here. Both ends are close-on-exec; the
    // child's becomes its standard input and output.
    struct Pair {
        int fd[2] = { -1, -1 };
        ~Pair()
        {
            for (int f : fd)
                if (f >= 0)
                    ::close(f);
        }
    } pair;
    if (options.pipes) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.fd) != 0)
            throw ProcessError("Cannot start " + program + ": " + std::strerror(errno));
        posix_spawn_file_actions_adddup2(&fa.actions, pair.fd[1], 0);
        posix_spawn_file_actions_adddup2(&fa.actions, pair.fd[1], 1);
        posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (options.quiet) {
        posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (!options.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&fa.actions, options.workingFolder.c_str());
    if (options.keepOpen >= 0) {
        // A copy under another number is open across the exec whatever the original's flags.
        const int inChild = options.keepOpen == kKeptDescriptor ? kKeptDescriptor + 1 : kKeptDescriptor;
        posix_spawn_file_actions_adddup2(&fa.actions, options.keepOpen, inChild);
    }
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
        envText.emplace_back(*e);
    if (options.tiedToUs)
        envText.push_back(std::string(kToolParentVariable) + "=" + std::to_string(::getpid()));
    envText.insert(envText.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child starts with an empty mask, whatever the parent's threads have set, and
    // default handling: handlers end with the exec anyway, so only the signals this
    // program ignores need a reset.
    SpawnAttr sa;
    sigset_t none;
    sigemptyset(&none);
    const sigset_t ignored = ignoredSignals();
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &ignored);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.detached) {
        posix_spawnattr_setpgroup(&sa.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&sa.attr, flags);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
    if (rc != 0)
        throw ProcessError("Cannot start " + program + ": " + std::strerror(rc));
    Process started(pid);
    if (options.pipes)
        started.m_io = std::exchange(pair.fd[0], -1);
    if (options.lowerPriority)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 5);
    else if (options.raisePriority)
        started.raisePriority();
    return started;
}

bool Process::raisePriority()
{
    if (m_done || m_pid <= 0)
        return false;
    // Needs the right to raise priorities; without it the child keeps the normal one.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(m_pid), -5) == 0;
}

Process::Process(int pid) : m_pid(pid), m_pidfd(openPidFd(pid)) {}

Process::Process(Process&& other) noexcept
    : m_pid(other.m_pid), m_pidfd(other.m_pidfd), m_io(other.m_io), m_done(other.m_done),
      m_exitCode(other.m_exitCode), m_signal(other.m_signal)
{
    other.m_pid = -1;
    other.m_pidfd = -1;
    other.m_io = -1;
    other.m_done = true;
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        // Ends a child this object still holds before taking over the other. The move constructor
        // cannot throw, so no destroyed object is left behind.
        this->~Process();
        new (this) Process(std::move(other));
    }
    return *this;
}

Process::~Process()
{
    closeInput();
    if (m_pid > 0 && !m_done)
        kill();
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    if (m_io >= 0)
        ::close(m_io);
}

void Process::closeInput()
{
    if (m_io >= 0)
        ::shutdown(m_io, SHUT_WR);
}

void Process::reaped(int status)
{
    m_done = true;
    if (WIFEXITED(status))
        m_exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        m_signal = WTERMSIG(status);
}

// With WNOHANG, waitpid returns 0 while the child runs. Success also reaps it, which can happen
// just once, so the status is stored at once.
bool Process::finished()
{
    if (m_done || m_pid <= 0)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) {
        reaped(status);
        return true;
    }
    if (r < 0) { // not our child any more (reaped elsewhere): nothing to wait for
        m_done = true;
        return true;
    }
    return false;
}

bool Process::waitFor(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!finished()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (m_pidfd >= 0) {
            // Wakes as soon as the child ends. The cap of 1000 ms keeps long time-outs within an
            // int, and the loop then goes round again.
            pollfd p{m_pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    return true;
}

void Process::terminate()
{
    // A child that ended but is not yet reaped keeps its pid, so after this check the signal
    // cannot reach a stranger.
    if (!finished())
        ::kill(m_pid, SIGTERM);
}

void Process::kill()
{
    if (finished())
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid)
        reaped(status);
    else
        m_done = true;
}

void Process::stop(std::chrono::milliseconds grace)
{
    terminate();
    if (!waitFor(grace))
        kill();
}

RunResult runProcess(const ProcessOptions& options, std::chrono::milliseconds timeout, std::chrono::milliseconds grace)
{
    Process p = Process::start(options);
    RunResult result;
    if (!p.waitFor(timeout)) {
        result.timedOut = true;
        p.stop(grace);
        return result;
    }
    result.exitCode = p.exitCode();
    return result;
}

} // namespace qrvl::platform
