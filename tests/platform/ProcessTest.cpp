#include "platform/Process.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "common/ToolLife.h"

namespace qrvl::platform {
namespace {

using namespace std::chrono_literals;

ProcessOptions run(std::filesystem::path program, std::vector<std::string> args = {},
                   std::filesystem::path workingFolder = {})
{
    ProcessOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.workingFolder = std::move(workingFolder);
    return o;
}

TEST(Process, ExitCodesAndArgumentsWithoutAShell)
{
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"-c", "exit 0"}, 0},
        {{"-c", "exit 3"}, 3},
        // Arguments reach the program as they are: no splitting, no expansion.
        {{"-c", "[ \"$1\" = 'a b;$HOME*' ]", "sh", "a b;$HOME*"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        RunResult r = runProcess(run("/bin/sh", c.args), 10s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.code);
    }
}

// A detached child leads a process group of its own, out of reach of the terminal's Ctrl+C.
TEST(Process, DetachedChildHasItsOwnProcessGroup)
{
    for (bool detached : {false, true}) {
        // Field 5 of /proc/PID/stat is the process group and $$ is the shell's own pid, so the
        // shell exits with 0 just when it leads its group. A child that is not detached stays in
        // the group of the test and exits with 1.
        ProcessOptions options = run("/bin/sh", {"-c", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ]"});
        options.detached = detached;
        EXPECT_EQ(runProcess(options, 10s).exitCode, detached ? 0 : 1) << detached;
    }
}

TEST(Process, RunsInTheWorkingFolder)
{
    test::TempFolder dir;
    RunResult r = runProcess(run("/usr/bin/touch", {"made-here"}, dir.path()), 10s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "made-here"));
}

TEST(Process, StartFailuresAreErrors)
{
    test::TempFolder dir;
    EXPECT_THROW(Process::start(run(dir / "no-such-program")), ProcessError);
    EXPECT_THROW(Process::start(run("/bin/true", {}, dir / "no-such-folder")), ProcessError);
    EXPECT_THROW(Process::start(run(dir.path())), ProcessError); // a folder
    EXPECT_THROW(Process::start(run("")), ProcessError);
}

TEST(Process, TimeOutAsksToCloseThenKills)
{
    // Ends at the polite request.
    RunResult polite = runProcess(run("/bin/sleep", {"30"}), 100ms, 5s);
    EXPECT_TRUE(polite.timedOut);
    EXPECT_FALSE(polite.exitCode);

    // Ignores it and is killed after the grace time.
    test::TempFolder dir;
    const auto ready = dir / "trap-set";
    // The path arrives as $0. An ignored signal stays ignored across exec, so sleep ignores TERM
    // too, and the file appears only once the trap is set; terminating earlier could end the shell
    // and spoil the test.
    Process p = Process::start(run("/bin/sh", {"-c", "trap '' TERM; touch \"$0\"; exec sleep 30", ready.string()}));
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(ready));
    p.terminate();
    EXPECT_FALSE(p.waitFor(200ms));
    p.kill();
    EXPECT_TRUE(p.finished());
    EXPECT_EQ(p.termSignal(), SIGKILL);
}

TEST(Process, PriorityRaisedWhereAllowed)
{
    Process p = Process::start(run("/bin/sleep", {"30"}));
    const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(p.pid()));
    const bool raised = p.raisePriority();
    const int after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(p.pid()));
    // Containers often deny it even to root; then the child quietly keeps its priority.
    EXPECT_EQ(after, raised ? -5 : before);
    p.kill();
    // With the child gone there is no process left to raise, which must give false and not an
    // error.
    EXPECT_FALSE(p.raisePriority());
}

TEST(Process, DestroyingAProcessEndsItsChild)
{
    int pid = 0;
    {
        Process p = Process::start(run("/bin/sleep", {"30"}));
        pid = p.pid();
        Process moved = std::move(p);
        EXPECT_EQ(moved.pid(), pid);
    }
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as
    // existing, so this needs the child to be waited for, not just killed.
    EXPECT_NE(::kill(pid, 0), 0); // gone and reaped
}

// Waits for a process that is not our child to end (pidfd), up to limit.
bool endsWithin(int pid, std::chrono::milliseconds limit)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd p { fd, POLLIN, 0 };
    const bool ended = ::poll(&p, 1, int(limit.count())) == 1;
    ::close(fd);
    return ended;
}

bool lockFree(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

// A tool tied to us ends when we end, however we end (a kill -9 included), and holds the
// run lock it was given until then; one whose parent was gone before the tie ends at once.
TEST(Process, TiedToolEndsWithItsParentAndHoldsTheLockUntilThen)
{
    test::TempFolder t;
    const auto lockFile = t / "run.lock";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        // The run: holds the lock, starts the tool with it, then lets its own copy go.
        const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            ::_exit(1);
        ProcessOptions o = run(QRVL_TIED_CHILD);
        o.tiedToUs = true;
        o.keepOpen = lock;
        Process tool = Process::start(o);
        ::close(lock);
        const int pid = tool.pid();
        if (::write(fds[1], &pid, sizeof pid) != sizeof pid)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    int tool = 0;
    ASSERT_EQ(::read(fds[0], &tool, sizeof tool), ssize_t(sizeof tool));
    ::close(fds[0]);
    EXPECT_FALSE(lockFree(lockFile)) << "the tool holds the run's lock";
    EXPECT_FALSE(endsWithin(tool, 0ms));
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    EXPECT_TRUE(endsWithin(tool, 10s)) << "the tool outlived its run";
    EXPECT_TRUE(lockFree(lockFile));

    // Told of a parent that is not its parent any more: it has missed the signal.
    ProcessOptions orphan = run(QRVL_TIED_CHILD);
    orphan.environment = {std::string(kToolParentVariable) + "=" + std::to_string(parent)};
    Process late = Process::start(orphan);
    ASSERT_TRUE(late.waitFor(10s));
    EXPECT_EQ(late.exitCode(), std::optional<int>(143));
}

} // namespace
} // namespace qrvl::platform
