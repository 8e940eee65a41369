#include "cli/Cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/ThreadsafeInifile.h"
#include "hashes/HashStore.h"
#include "support/TempFolder.h"

using namespace qrvl;
using qrvl::test::readText;
using qrvl::test::TempFolder;
using qrvl::test::writeText;

namespace {

struct Result {
    int code;
    std::string out;
    std::string err;
};

Result run(std::vector<std::string> args, const Workers& workers = {}, std::atomic<bool>* stop = nullptr)
{
    std::ostringstream out, err;
    const int code = cli::runCli(args, cli::CliIo{out, err, false, stop}, workers);
    return {code, out.str(), err.str()};
}

WorkerFn halvingWorker(std::chrono::milliseconds delay = {})
{
    return [delay](const WorkerJob& job) {
        std::this_thread::sleep_for(delay);
        job.run.results->AddToTotal(Total::BytesBefore, 2048);
        job.run.results->AddToTotal(Total::BytesAfter, 1024);
        job.run.results->AddResultRow(job.grid, std::filesystem::path(job.fileName).filename().string(),
                                      FormatKB(2048), FormatKB(1024));
    };
}

} // namespace

TEST(Cli, UsageErrorsExitWithOne)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--kind", "tga", "/x"},
        {"--threads", "0", "/x"},
        {"--threads", "two", "/x"},
        {"--bsa-content", "3", "/x"},
        {"--clear-hashes", "textures"},
        {"--clear-hashes", "dds", "/x"},
        {"--frobnicate", "/x"},
        {"/x", "/y"},
        {"--data-folder"},
    };
    for (const auto& args : cases) {
        const Result r = run(args);
        EXPECT_EQ(r.code, cli::kExitUsage) << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage: qrvl-cli"), std::string::npos);
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(Cli, HelpAndVersionGoToStandardOutput)
{
    Result r = run({"--help"});
    EXPECT_EQ(r.code, cli::kExitDone);
    EXPECT_EQ(r.out, cli::usageText());
    EXPECT_TRUE(r.err.empty());
    r = run({"--version"});
    EXPECT_EQ(r.code, cli::kExitDone);
    EXPECT_EQ(r.out, "qrvl-cli 1.4.2\n");
}

TEST(Cli, BackupMustBeConfirmedBeforeTheFirstRun)
{
    TempFolder game, data;
    writeText(game / "Data/textures/a.dds", "x");
    Result r = run({"--data-folder", data.path().string(), game.path().string()});
    EXPECT_EQ(r.code, cli::kExitNotStarted);
    EXPECT_NE(r.err.find("MUST BACKUP"), std::string::npos);
    EXPECT_EQ(readText(data / "settings.ini").find("BackupWarn"), std::string::npos);

    r = run({"--data-folder", data.path().string(), "--confirm-backup", game.path().string()});
    EXPECT_EQ(r.code, cli::kExitDone);
    EXPECT_NE(readText(data / "settings.ini").find("BackupWarn=1"), std::string::npos);
    // Confirmed once is confirmed for good.
    r = run({"--data-folder", data.path().string(), game.path().string()});
    EXPECT_EQ(r.code, cli::kExitDone) << r.err;
}

TEST(Cli, RunsThatCannotStartExitWithTwoAndTheWindowsMessage)
{
    TempFolder game, data;
    writeText(data / "settings.ini", "[Main]\nBackupWarn=1\n");
    writeText(game / "Data/textures/a.dds", "x");
    writeText(game / "Data/meshes/readme.txt", "x");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{""}, "Browse Skyrim root directory first"},
        {{"--kind", "nif", game.path().string()}, "No meshes found"},
        {{"--kind", "bsa", game.path().string()}, "No BSAs found"},
        {{"--standalone", (game / "Data/meshes").string()}, "No textures found"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--data-folder", data.path().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        EXPECT_EQ(r.code, cli::kExitNotStarted) << c.message;
        EXPECT_EQ(r.err, c.message + "\n");
    }
}

TEST(Cli, RunPrintsRowsFinalTextAndSummaryAndWritesTheLog)
{
    TempFolder game, data;
    writeText(data / "settings.ini", "[Main]\nBackupWarn=1\n");
    writeText(game / "Data/textures/a.dds", "x");
    writeText(game / "Data/textures/b.dds", "x");
    Workers workers;
    workers.OptimizeTexture = halvingWorker();
    const Result r =
        run({"--data-folder", data.path().string(), "--threads", "3", "--debug", game.path().string()}, workers);
    EXPECT_EQ(r.code, cli::kExitDone) << r.err;
    EXPECT_NE(r.err.find("> " + (game / "Data/textures/a.dds").string() + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("a.dds\t2.00 KB\t1.00 KB\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b.dds\t2.00 KB\t1.00 KB\n"), std::string::npos);
    EXPECT_NE(r.out.find("Completed: 100% in "), std::string::npos);
    EXPECT_NE(r.out.find("Texture optimization completed!\n\nTextures optimized: 2\nTotal size reduce: 0.00 MB\n"),
              std::string::npos);
    EXPECT_NE(readText(data / "processinglog.htm").find("a.dds"), std::string::npos);
}

TEST(Cli, InterruptStopsLikeTheStopButton)
{
    TempFolder game, data;
    writeText(data / "settings.ini", "[Main]\nBackupWarn=1\n");
    for (int i = 0; i < 6; ++i)
        writeText(game / ("Data/meshes/" + std::to_string(i) + ".nif"), "x");
    // The first job presses Ctrl+C and stays in hand well past the next check of the flag.
    std::atomic<bool> interrupted{false};
    Workers workers;
    workers.OptimizeMesh = [&, halve = halvingWorker()](const WorkerJob& job) {
        interrupted.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        halve(job);
    };
    const Result r = run({"--data-folder", data.path().string(), "--kind", "nif", "--threads", "1",
                          game.path().string()},
                         workers, &interrupted);
    EXPECT_EQ(r.code, cli::kExitStopped);
    EXPECT_NE(r.out.find("Meshes optimization stopped!\n\nFiles done: 1 of 6\nMeshes optimized: 1\n"),
              std::string::npos)
        << r.out;
}

TEST(Cli, ClearHashesPrintsTheMenusMessage)
{
    TempFolder data;
    writeText(data / "hashes.ini", "[MD5]\ntextures\\a.dds=00\nmeshes\\b.nif=00\n");
    Result r = run({"--clear-hashes", "nif", "--data-folder", data.path().string()});
    EXPECT_EQ(r.code, cli::kExitDone);
    EXPECT_EQ(r.out, "NIF hashes were cleared\n");
    {
        TThreadsafeInifile store((data / "hashes.ini").string(), itInifile);
        std::vector<std::string> keys;
        store.ReadSection(kHashSection, keys);
        EXPECT_EQ(keys, std::vector<std::string>{"textures\\a.dds"});
    }
    r = run({"--clear-hashes", "all", "--data-folder", data.path().string()});
    EXPECT_EQ(r.out, "All hashes were cleared\n");
}
