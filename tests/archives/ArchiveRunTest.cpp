// BSA runs through qrvl-cli, the program itself, with the real unpacker, workers and
// packer, in both folder modes: the first run repacks, the second skips every archive.

#include "RealArchives.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qrvl;
using namespace qrvl::test;

namespace {

struct CliRun {
    int code = -1;
    std::string out, err;
};

CliRun runCliProgram(const std::vector<std::string>& args, const fs::path& scratch)
{
    const fs::path out = scratch / "out.txt", err = scratch / "err.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("LC_ALL", "C", 1);
        ::setenv("LANG", "C", 1);
        if (::chdir(scratch.c_str()) != 0)
            ::_exit(127);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<std::string> all = {(fs::path(QRVL_PROGRAM_DIR) / "qrvl-cli").string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
}

// Rows are the lines with two tabs; the rest is the final text and the summary.
std::vector<Row> rowsOf(const std::string& out, std::string& rest)
{
    std::vector<Row> rows;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        const auto a = line.find('\t'), b = line.find('\t', a == std::string::npos ? a : a + 1);
        if (a != std::string::npos && b != std::string::npos)
            rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
        else
            rest += line + "\n";
        start = end + 1;
    }
    return rows;
}

class CliArchiveRun : public testing::TestWithParam<bool> {};

} // namespace

TEST_P(CliArchiveRun, FirstRunRepacksSecondRunSkipsEveryArchive)
{
    const bool standalone = GetParam();
    bsatest::TempDir home;
    const Layout layout = layOut(home / "game", standalone);
    const fs::path data = home / "qrvl";
    // One mode names the data folder relative to the current folder: the packer, started in
    // the work folder, must still be found.
    std::vector<std::string> args = {"--kind", "bsa", "--bsa-content", "0", "--threads", "2",
                                     "--data-folder", standalone ? "qrvl" : data.string(), "--confirm-backup",
                                     "--debug"};
    if (standalone)
        args.push_back("--standalone");
    args.push_back(layout.folder.string());

    const CliRun first = runCliProgram(args, home.path());
    // The run went through; the archive that could not be unpacked may make the exit code
    // say that something was left undone.
    ASSERT_GE(first.code, 0) << first.err;
    ASSERT_NE(first.code, 1) << first.err; // usage
    ASSERT_NE(first.code, 2) << first.err; // not started
    std::string summary;
    const std::vector<Row> rows = rowsOf(first.out, summary);
    checkFirstRun(layout, rows, summary, data);
    // The archive that could not be unpacked is named on standard error.
    EXPECT_NE(first.err.find("qrvl-cli: An archive could not be unpacked completely"), std::string::npos)
        << first.err;
    EXPECT_NE(first.err.find(kUnpackable), std::string::npos);
    EXPECT_TRUE(fs::is_empty(data / "BSA"));

    const auto after = archivesNow(layout);
    const CliRun second = runCliProgram(args, home.path());
    ASSERT_EQ(second.code, first.code) << second.err;
    std::string rest;
    const std::vector<Row> again = rowsOf(second.out, rest);
    // Only the archive that could not be unpacked is tried again.
    ASSERT_EQ(again.size(), 1u) << second.out;
    EXPECT_EQ(again[0][0], std::string("--> ") + kUnpackable);
    std::size_t skipped = 0;
    for (std::size_t at = 0; (at = second.err.find("Hash found, archive skipped", at)) != std::string::npos; ++at)
        ++skipped;
    EXPECT_EQ(skipped, kSampleArchives.size() + 1);
    checkUnchanged(layout, after);
    EXPECT_TRUE(fs::is_empty(data / "BSA"));
}

INSTANTIATE_TEST_SUITE_P(FolderModes, CliArchiveRun, testing::Values(false, true),
                         [](const auto& mode) { return mode.param ? "Standalone" : "GameRoot"; });
