// The real mesh tool in batch mode: each answer accounts for what the file holds after it,
// so that the run records the mesh without reading it again.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

#include "hashes/HashStore.h"
#include "platform/Process.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using qrvl::test::readText;
using qrvl::test::TempFolder;

const fs::path kTool = fs::path(QRVL_PROGRAM_DIR) / "tools" / "nifskope" / "NifSkope";
const fs::path kMeshes = fs::path(QRVL_TESTDATA_DIR) / "nif";

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        parts.push_back(part);
    return parts;
}

std::int64_t ns(const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

TEST(MeshBatchTool, AnswersGiveTheDigestSizeAndForAnUntouchedMeshItsStatus)
{
    TempFolder root;
    const char* const names[] = { "le_pynifly_Cube.nif", "le_nifly_RootNonZero.nif", "se_nifly_Corrupted.nif" };
    std::string input;
    for (const char* name : names) {
        fs::copy_file(kMeshes / name, root / name);
        fs::permissions(root / name, fs::perms::owner_write, fs::perm_options::add);
        input += (root / name).string() + "\n";
    }
    qrvl::platform::ProcessOptions options;
    options.program = kTool;
    options.args = { "qrvl_thread", "--batch" };
    options.pipes = true;
    auto tool = qrvl::platform::Process::start(options);
    ASSERT_EQ(::send(tool.channel(), input.data(), input.size(), MSG_NOSIGNAL), ssize_t(input.size()));
    tool.closeInput();
    std::string output;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(tool.channel(), chunk, sizeof chunk, 0)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0);
        output.append(chunk, std::size_t(n));
    }
    ASSERT_TRUE(tool.waitFor(std::chrono::seconds(10)));
    EXPECT_EQ(tool.exitCode(), 0);
    const auto lines = split(output, '\n');
    ASSERT_EQ(lines.size(), 3u) << output;

    // Optimized: the digest and size of the new file, no status (it is not the one read).
    const auto cube = split(lines[0], '\t');
    const std::string cubeNow = readText(root / names[0]);
    ASSERT_EQ(cube.size(), 4u) << lines[0];
    EXPECT_EQ(cube[0], "0");
    EXPECT_NE(cubeNow, readText(kMeshes / names[0]));
    EXPECT_EQ(cube[2], qrvl::StreamMD5Hex(cubeNow));
    EXPECT_EQ(cube[3], std::to_string(cubeNow.size()));

    // Nothing to gain: the digest of the file as read, and its status then.
    const auto kept = split(lines[1], '\t');
    ASSERT_EQ(kept.size(), 9u) << lines[1];
    EXPECT_EQ(kept[0], "3");
    const std::string keptNow = readText(root / names[1]);
    EXPECT_EQ(keptNow, readText(kMeshes / names[1]));
    EXPECT_EQ(kept[2], qrvl::StreamMD5Hex(keptNow));
    EXPECT_EQ(kept[3], std::to_string(keptNow.size()));
    struct stat st {};
    ASSERT_EQ(::stat((root / names[1]).c_str(), &st), 0);
    EXPECT_EQ(kept[4], std::to_string(ns(st.st_mtim)));
    EXPECT_EQ(kept[5], std::to_string(ns(st.st_ctim)));
    EXPECT_EQ(kept[6], std::to_string(st.st_dev));
    EXPECT_EQ(kept[7], std::to_string(st.st_ino));
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::int64_t clock = std::stoll(kept[8]);
    EXPECT_GE(clock, ns(st.st_ctim));
    EXPECT_LE(clock, ns(now));

    // A failure accounts for nothing.
    const auto damaged = split(lines[2], '\t');
    ASSERT_EQ(damaged.size(), 2u) << lines[2];
    EXPECT_EQ(damaged[0], "4");
}

} // namespace
