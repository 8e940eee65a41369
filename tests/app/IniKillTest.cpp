// A writer killed at random moments must leave a file that reads back every write it
// completed, and the one in progress whole or not at all.
#include "app/IniFile.h"
#include "app/ThreadsafeInifile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace qrvl {
namespace {

struct Op {
    enum Kind { Write, Delete } kind;
    std::string key;
    std::string value;
};

// A fixed mix: new keys (appends), same-length overwrites (in place), longer values
// (whole-file rewrites) and deletions (blanking).
Op opAt(int i)
{
    char digest[33];
    std::snprintf(digest, sizeof digest, "%08X%08X%08X%08X", i, i * 7, i * 13, i * 31);
    if (i % 11 == 10)
        return {Op::Delete, "textures\\k" + std::to_string(i / 2) + ".dds", {}};
    if (i % 5 == 4)
        return {Op::Write, "textures\\k" + std::to_string(i / 3) + ".dds", digest};
    if (i % 17 == 16)
        return {Op::Write, "textures\\k" + std::to_string(i / 4) + ".dds", std::string(digest) + "-long"};
    return {Op::Write, "textures\\k" + std::to_string(i) + ".dds", digest};
}

void applyOp(std::map<std::string, std::string>& model, const Op& op)
{
    if (op.kind == Op::Write)
        model[op.key] = op.value;
    else
        model.erase(op.key);
}

// grouped: through the hash store's wrapper, flushing to disk in groups; what a kill
// leaves must be the same.
[[noreturn]] void writer(const std::filesystem::path& path, int ackFd, bool grouped)
{
    try {
        IniFile plain(path);
        TThreadsafeInifile store(path.string(), itInifile);
        store.groupFlushes(std::chrono::milliseconds(20));
        for (int i = 0;; ++i) {
            const Op op = opAt(i);
            if (op.kind == Op::Write)
                grouped ? store.WriteString("MD5", op.key, op.value) : plain.WriteString("MD5", op.key, op.value);
            else
                grouped ? store.DeleteKey("MD5", op.key) : plain.DeleteKey("MD5", op.key);
            if (::write(ackFd, &i, sizeof i) != sizeof i)
                ::_exit(3);
        }
    } catch (...) {
        ::_exit(2);
    }
}

TEST(IniFileKill, KilledWriterLeavesReadableFileWithEveryCompletedWrite)
{
    std::mt19937 rng(20261214);
    for (int round = 0; round < 8; ++round) {
        const bool grouped = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (grouped ? ", grouped flushes" : ""));
        test::TempFolder dir;
        const auto path = dir / "hashes.ini";
        test::writeText(path, "; kept\n[Other]\na=1\n[MD5]\n");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            writer(path, fds[1], grouped);
        }
        ::close(fds[1]);
        const int killAfter = std::uniform_int_distribution<int>(20, 200)(rng);
        int last = -1, got = 0, value = 0;
        while (got < killAfter && ::read(fds[0], &value, sizeof value) == sizeof value) {
            last = value;
            ++got;
        }
        // Let it get into the middle of the next writes before the kill.
        ::usleep(std::uniform_int_distribution<int>(0, 1500)(rng));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);
        while (::read(fds[0], &value, sizeof value) == sizeof value)
            last = value;
        ::close(fds[0]);

        std::map<std::string, std::string> before, after;
        for (int i = 0; i <= last; ++i)
            applyOp(before, opAt(i));
        after = before;
        applyOp(after, opAt(last + 1));

        IniFile ini(path);
        std::vector<std::string> keys;
        ini.ReadSection("MD5", keys);
        std::map<std::string, std::string> found;
        for (const auto& k : keys)
            found[k] = ini.ReadString("MD5", k, "NOHASH");
        EXPECT_TRUE(found == before || found == after)
            << "after op " << last << ": " << found.size() << " keys, expected " << before.size() << " or "
            << after.size();
        EXPECT_EQ(ini.ReadString("Other", "a", ""), "1");
    }
}

} // namespace
} // namespace qrvl
