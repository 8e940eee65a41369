// NIF and BSA runs of the real qrvl-cli that keep originals, killed (kill -9 of qrvl-cli
// alone) at random moments within the length of a whole run. After each kill: no tool of
// that run is left, nothing is replaced after the kill, undo puts back every file the run
// changed, and that start leaves no temporary file in the data folder or the game folder.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "../archives/RealArchives.h"
#include "common/AtomicFile.h"
#include "common/ToolLife.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace qrvl::test {
namespace {

const fs::path kCli = fs::path(QRVL_PROGRAM_DIR) / "qrvl-cli";
constexpr int kKillsPerKind = 10;

// The processes whose environment names pid as the run that started them: its tools.
std::vector<int> toolsOf(int pid)
{
    const std::string mark = std::string("QRVL_PARENT_PID=") + std::to_string(pid);
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        const int id = std::atoi(e->d_name);
        if (id <= 0)
            continue;
        std::string environment;
        readWholeFile(fs::path("/proc") / e->d_name / "environ", environment);
        for (std::size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
            if (std::string_view(environment).substr(at, mark.size() + 1) == mark + std::string(1, '\0'))
                found.push_back(id);
            if (environment.find('\0', at) == std::string::npos)
                break;
        }
    }
    if (proc)
        ::closedir(proc);
    return found;
}

// Waits for a process that is not our child to end, up to limit.
bool endsWithin(int pid, std::chrono::milliseconds limit)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return true; // gone already
    pollfd p { fd, POLLIN, 0 };
    const bool ended = ::poll(&p, 1, int(limit.count())) == 1;
    ::close(fd);
    return ended;
}

// Every file below folder: content and inode, so a replace shows even with equal bytes.
std::map<std::string, std::pair<std::string, ino_t>> files(const fs::path& folder)
{
    std::map<std::string, std::pair<std::string, ino_t>> all;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        // A temporary file of a tool is not one of the folder's files (it may go meanwhile).
        if (e.is_regular_file() && e.path().filename().string().find(".qrvl-") == std::string::npos
            && ::stat(e.path().c_str(), &st) == 0)
            all[e.path().string()] = { readText(e.path()), st.st_ino };
    }
    return all;
}

// The paths whose content or inode differ (never the contents: archives are large).
std::vector<std::string> differences(const std::map<std::string, std::pair<std::string, ino_t>>& a,
    const std::map<std::string, std::pair<std::string, ino_t>>& b)
{
    std::vector<std::string> out;
    for (const auto& [path, file] : a)
        if (!b.count(path) || b.at(path) != file)
            out.push_back(path);
    for (const auto& [path, file] : b)
        if (!a.count(path))
            out.push_back(path);
    return out;
}

std::vector<std::string> temporaryFiles(const std::vector<fs::path>& folders)
{
    std::vector<std::string> found;
    for (const fs::path& folder : folders)
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.path().filename().string().find(".qrvl-") != std::string::npos)
                found.push_back(e.path().string());
    return found;
}

int startCli(const std::vector<std::string>& args, const fs::path& scratch)
{
    std::vector<std::string> text { kCli.string() };
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (scratch / "killed-run.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void layOutGame(const std::string& kind, const fs::path& game)
{
    if (kind == "nif") {
        fs::create_directories(game / "Data/meshes");
        for (const auto& e : fs::directory_iterator(kSamples / "nif"))
            fs::copy_file(e.path(), game / "Data/meshes" / e.path().filename());
    } else {
        fs::create_directories(game / "Data");
        buildModArchive(game / "Data/Mod.bsa");
        buildModArchive(game / "Data/Other.bsa");
    }
    for (const auto& e : fs::recursive_directory_iterator(game))
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
}

class ToolRunKill : public testing::TestWithParam<std::string> { };

TEST_P(ToolRunKill, NoToolOutlivesTheRunAndUndoRestoresEveryFile)
{
    const std::string kind = GetParam();
    std::mt19937 random(std::random_device {}());
    std::chrono::microseconds whole {};
    int toolsSeen = 0, changedAtAKill = 0;
    for (int round = 0; round <= kKillsPerKind; ++round) {
        TempFolder root;
        const fs::path game = root / "game", data = root / "data";
        layOutGame(kind, game);
        const auto before = files(game);
        const std::vector<std::string> args = { "--kind", kind, "--bsa-content", "0", "--threads", "2",
            "--data-folder", data.string(), "--confirm-backup", "--keep-originals", game.string() };
        const auto started = std::chrono::steady_clock::now();
        const int cli = startCli(args, root.path());
        ASSERT_GT(cli, 0);
        if (round == 0) {
            // The first run goes to its end: its length bounds the moments of the kills.
            int status = 0;
            ::waitpid(cli, &status, 0);
            whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
            ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3))
                << readText(root / "killed-run.log");
            continue;
        }
        SCOPED_TRACE("kill " + std::to_string(round));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % std::max<std::int64_t>(1, whole.count())));
        const std::vector<int> tools = toolsOf(cli);
        ::kill(cli, SIGKILL);
        ::waitpid(cli, nullptr, 0);
        const auto atTheKill = files(game);
        toolsSeen += int(tools.size());
        for (const auto& [path, content] : atTheKill)
            changedAtAKill += before.count(path) && before.at(path).first != content.first ? 1 : 0;
        for (int tool : tools)
            EXPECT_TRUE(endsWithin(tool, std::chrono::seconds(10))) << "tool " << tool << " outlived the run";
        // Every tool holds the run lock, one started in the moment of the kill too (it finds
        // its parent gone and ends): the lock comes free once the last has ended.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!runLockFree(data.string() + "/") && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(runLockFree(data.string() + "/")) << "a tool outlived the run";
        EXPECT_EQ(toolsOf(cli), std::vector<int> {}) << "tools outlived the run";
        EXPECT_EQ(differences(files(game), atTheKill), std::vector<std::string> {}) << "replaced after the kill";

        // Undo (a start of qrvl-cli, which settles what the kill left) puts everything back.
        const Output undo = runProgram(kCli, { "--undo", "--data-folder", data.string() }, root.path());
        EXPECT_TRUE(undo.code == 0 || undo.code == 2) << undo.err;
        for (const auto& [path, content] : files(game)) {
            if (path.ends_with(".bak"))
                continue; // the packer's first backup stays
            ASSERT_TRUE(before.count(path)) << path << " is new";
            EXPECT_TRUE(content.first == before.at(path).first) << path << " not restored";
        }
        EXPECT_EQ(temporaryFiles({ game, data }), std::vector<std::string> {})
            << "run " << cli << ", tools " << testing::PrintToString(tools) << ", undo: " << undo.out << undo.err;
        EXPECT_TRUE(!fs::exists(data / "BSA") || fs::is_empty(data / "BSA"));
    }
    std::cout << kind << ": " << kKillsPerKind << " kills, " << toolsSeen << " tools running at them, "
              << changedAtAKill << " files changed by the killed runs, all restored by undo\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ToolRunKill, testing::Values("nif", "bsa"),
    [](const testing::TestParamInfo<std::string>& p) { return p.param; });

} // namespace
} // namespace qrvl::test
