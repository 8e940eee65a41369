/*
 * Drives the command line of qrvl-cli in-process and checks exit codes, both output streams and
 * what is left on disk. Each test builds its own temporary data folder, and usually a game or mods
 * folder, then passes arguments to run(), which captures the output in strings. The optimizing
 * work is injected through Workers: no-op ones by default, a stub that reports fixed sizes, or the
 * real texture worker where formats and file sizes matter. Tests that make several runs share one
 * data folder between them, so there the order of the runs is part of what is tested. Settings are
 * seeded with BackupWarn=1, or --confirm-backup is passed, wherever a run has to get past the
 * backup question.
 */
#include "cli/Cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <set>

#include "app/ThreadsafeInifile.h"
#include "hashes/HashStore.h"
#include "textures/TextureWorker.h"
#include "support/NoOpWorkers.h"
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

// Both streams are string buffers that live only for this call, so their text is copied into the
// Result before returning. A test that passes its own stop flag must keep it alive until run()
// returns, since only the pointer is handed on.
Result run(std::vector<std::string> args, const Workers& workers = test::noOpWorkers(), std::atomic<bool>* stop = nullptr)
{
    std::ostringstream out, err;
    const int code = cli::runCli(args, cli::CliIo{out, err, false, stop}, workers);
    return {code, out.str(), err.str()};
}

// Reports 2048 bytes before and 1024 after for each job without touching the file, so totals can
// be worked out by hand: two jobs give 4096 and 2048, a saving of 2048 bytes. The delay is
// captured by value because the returned function outlives this call.
WorkerFn halvingWorker(std::chrono::milliseconds delay = {})
{
    return [delay](const WorkerJob& job) {
        std::this_thread::sleep_for(delay);
        // The totals and the row are separate reports: the summary text is checked against the
        // first, the tab-separated lines against the second. The row carries the bare file name,
        // not the path.
        job.run.results->AddToTotal(Total::BytesBefore, 2048);
        job.run.results->AddToTotal(Total::BytesAfter, 1024);
        job.run.results->AddResultRow(job.grid, std::filesystem::path(job.fileName).filename().string(),
                                      FormatKB(2048), FormatKB(1024));
    };
}

// The id of a process that has ended (reaped, so it is really gone).
pid_t deadPid()
{
    // The child leaves through _exit, so it runs none of the exit handlers and flushes none of the
    // buffers it inherited from the test program.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    // Until the parent waits for it, an ended child remains as a zombie and its id still counts as
    // existing.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

} // namespace

// qrvl-cli starts from the data folder as the window does: what a killed writer left there
// is settled before anything reads the stores, whatever the command.
TEST(Cli, StartSettlesDeadTemporaryFilesOfTheDataFolder)
{
    TempFolder data;
    // The id goes into the temporary names below, which is what marks their writer as gone.
    const std::string dead = std::to_string(deadPid());
    writeText(data / "settings.ini", "[Main]\nBackupWarn=0\n");
    // The two leftovers meet different ends: the "put" file holds a complete replacement and must
    // become settings.ini, turning BackupWarn from 0 to 1, while the "tmp" file holds a
    // half-written section and must simply vanish.
    writeText(data / (".settings.ini.qrvl-put-" + dead + "-aaaaaa"), "[Main]\nBackupWarn=1\n");
    writeText(data / (".hashes.ini.qrvl-tmp-" + dead + "-bbbbbb"), "[MD5]\npart");
    // Listing runs needs no game folder and starts no optimization, so the settling seen below has
    // to come from the start-up itself.
    const Result r = run({"--list-runs", "--data-folder", data.path().string()});
    EXPECT_EQ(r.code, cli::kExitDone) << r.err;
    EXPECT_EQ(readText(data / "settings.ini"), "[Main]\nBackupWarn=1\n");
    for (const auto& entry : std::filesystem::directory_iterator(data.path()))
        EXPECT_EQ(entry.path().filename().string().find(".qrvl-"), std::string::npos) << entry.path();
}

// Covers unknown options, missing or out-of-range values, a second folder, and options that
// exclude each other. A refused command line must leave standard output empty, so that a script
// reading it never mistakes the usage text for results.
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
        {"--undo", "run", "/x"},
        {"--list-runs", "--undo"},
        {"--dry-run", "--keep-originals", "/x"},
        {"--game", "ae", "/x"},
        {"--game"},
    };
    for (const auto& args : cases) {
        const Result r = run(args);
        EXPECT_EQ(r.code, cli::kExitUsage) << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage: qrvl-cli"), std::string::npos);
        EXPECT_TRUE(r.out.empty());
    }
}

// Help that was asked for is a result and goes to standard output with a success code, unlike the
// same usage text after a mistake, which goes to the error stream.
TEST(Cli, HelpAndVersionGoToStandardOutput)
{
    Result r = run({"--help"});
    EXPECT_EQ(r.code, cli::kExitDone);
    EXPECT_EQ(r.out, cli::helpText());
    EXPECT_TRUE(r.out.starts_with(cli::usageText()));
    EXPECT_TRUE(r.err.empty());
    // Every option the parser takes has its own line saying what it does.
    for (const char* option : {"--kind", "--standalone", "--threads", "--bsa-content", "--msn", "--game",
             "--keep-originals", "--dry-run", "--json", "--data-folder", "--debug", "--confirm-backup",
             "--clear-hashes", "--list-runs", "--undo", "--help", "--version"})
        EXPECT_NE(r.out.find(std::string("\n  ") + option), std::string::npos) << option;
    // The whole line is compared, so this text has to change together with the program's version.
    r = run({"--version"});
    EXPECT_EQ(r.code, cli::kExitDone);
    EXPECT_EQ(r.out, "qrvl-cli 1.4.2\n");
}

// Three runs over one data folder, in an order that matters: the first is refused and must not
// record a confirmation, the second confirms and stores it, and the third passes without the
// option only because of what the second stored.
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
    // With the backup already confirmed, the runs get as far as the check each case is about
    // instead of ending at the backup message.
    writeText(data / "settings.ini", "[Main]\nBackupWarn=1\n");
    writeText(game / "Data/textures/a.dds", "x");
    // The text file makes the meshes folder exist while holding neither a mesh nor a texture, so
    // the cases that search it fail for want of matching files, not for want of a folder.
    writeText(game / "Data/meshes/readme.txt", "x");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The expected folders end in a slash even where the argument has none: "Data/meshes" is
    // reported as "Data/meshes/".
    const std::vector<Case> cases = {
        {{""}, "Browse Skyrim root directory first"},
        {{"--kind", "nif", game.path().string()}, "No meshes found\n\nSearched in: " + game.path().string() + "/Data/meshes/"},
        {{"--kind", "bsa", game.path().string()}, "No BSAs found\n\nSearched in: " + game.path().string() + "/Data/"},
        {{"--standalone", (game / "Data/meshes").string()},
         "No textures found\n\nSearched in: " + (game / "Data/meshes/").string()},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--data-folder", data.path().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        EXPECT_EQ(r.code, cli::kExitNotStarted) << c.message;
        // Equality rather than a search: the message and one newline must be all that reaches the
        // error stream.
        EXPECT_EQ(r.err, c.message + "\n");
    }
}

// Checks where each kind of output goes: file progress to the error stream; rows, completion line
// and summary to standard output; and the log to the data folder. With three threads the two rows
// may come in either order, so each is searched for by itself.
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
    // Two jobs save 1024 bytes each, 2048 in all, which is 2.00 KB and rounds to 0.00 MB.
    EXPECT_NE(r.out.find("Texture optimization completed!\n\nTextures optimized: 2\nTotal size reduce: 0.00 MB (2.00 KB)\n"),
              std::string::npos);
    EXPECT_NE(readText(data / "processinglog.htm").find("a.dds"), std::string::npos);
}

// "qrvl-cli ." and its kin: the files are named by the folder without its "." steps.
TEST(Cli, FolderSpelledWithDotStepsNamesFilesWithoutThem)
{
    // The last spelling steps into Data by itself, so the same file has to be named the same way
    // whether the search starts at the game folder or one level below.
    for (const char* spelling : {"/.", "/./", "/./Data/."}) {
        SCOPED_TRACE(spelling);
        TempFolder game, data;
        writeText(data / "settings.ini", "[Main]\nBackupWarn=1\n");
        writeText(game / "Data/textures/a.dds", "x");
        Workers workers;
        workers.OptimizeTexture = halvingWorker();
        const std::string folder = game.path().string() + spelling;
        // The data folder is spelled with a trailing "/." too, and the log must still land in it.
        const Result r = run({"--data-folder", data.path().string() + "/.", "--standalone", "--debug", folder}, workers);
        EXPECT_EQ(r.code, cli::kExitDone) << r.err;
        EXPECT_NE(r.err.find("> " + (game / "Data/textures/a.dds").string() + "\n"), std::string::npos) << r.err;
        // Catches a dot step anywhere in the error stream, not just in the one line looked for
        // above.
        EXPECT_EQ(r.err.find("/./"), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::exists(data / "processinglog.htm"));
    }
}

// Walks the order of precedence: the option beats the stored GameEdition, which beats the
// executable found in the stored game folder. A stored value other than 0 or 1, such as 7, counts
// as no choice, so that case falls through to the folder and gives Special Edition.
TEST(Cli, EditionIsGameOptionElseStoredChoiceElseStoredGameFolder)
{
    struct Case {
        const char* settings; // after BackupWarn
        std::vector<std::string> options;
        bool gameFolderIsSpecial; // SkyrimSE.exe in the stored PathToSkyrim
        const char* expected;
    };
    const Case cases[] = {
        {"", {}, false, "Original edition"},
        {"", {}, true, "Special Edition"}, // the default follows the game the window found
        {"GameEdition=1\n", {}, false, "Special Edition"},
        {"GameEdition=0\n", {}, true, "Original edition"},
        {"GameEdition=7\n", {}, true, "Special Edition"},
        {"GameEdition=0\n", {"--game", "se"}, false, "Special Edition"},
        {"GameEdition=1\n", {"--game", "le"}, false, "Original edition"},
    };
    for (const Case& c : cases) {
        // The folder being optimized and the game folder are kept apart, so the edition can be
        // learned from PathToSkyrim only and not from the files of the run.
        TempFolder mods, game, data;
        if (c.gameFolderIsSpecial)
            writeText(game / "SkyrimSE.exe", "MZ");
        // The case's settings are appended after the [Main] keys and so belong to that section;
        // each must end with its own newline.
        writeText(data / "settings.ini",
                  "[Main]\nBackupWarn=1\nPathToSkyrim=" + game.slashed() + "\n" + c.settings);
        writeText(mods / "a.dds", "x");
        std::vector<std::string> args = {"--data-folder", data.path().string(), "--standalone", "--debug"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(mods.path().string());
        const Result r = run(args);
        EXPECT_EQ(r.code, cli::kExitDone) << r.err;
        EXPECT_NE(r.err.find(std::string("Game edition: ") + c.expected + "\n"), std::string::npos)
            << c.settings << ::testing::PrintToString(c.options) << r.err;
    }
    // --game is not stored: it is this run's choice only.
    TempFolder mods, data;
    writeText(data / "settings.ini", "[Main]\nBackupWarn=1\n");
    writeText(mods / "a.dds", "x");
    EXPECT_EQ(run({"--data-folder", data.path().string(), "--standalone", "--game", "se", mods.path().string()}).code,
              cli::kExitDone);
    // The key was absent before the run, so finding it here would mean that the option had leaked
    // into the settings and would steer later runs.
    EXPECT_EQ(readText(data / "settings.ini").find("GameEdition"), std::string::npos);
}

// A Special Edition run writes BC7 where the original writes DXT5, unless --no-bc7 or
// UseBC7=0 says otherwise; the row names the format "[BC7]".
TEST(Cli, SpecialEditionWritesBc7UnlessTold)
{
    // The options and the setting are varied separately: either --no-bc7 or UseBC7=0 is enough to
    // bring DXT5 back under Special Edition, and the original edition gives DXT5 with neither.
    struct Case {
        const char* settings;
        std::vector<std::string> options;
        const char* format;
    };
    const Case cases[] = {
        {"", {"--game", "se"}, "[BC7]"},
        {"UseBC7=1\n", {"--game", "se"}, "[BC7]"},
        {"", {"--game", "se", "--no-bc7"}, "[DXT5]"},
        {"UseBC7=0\n", {"--game", "se"}, "[DXT5]"},
        {"", {"--game", "le"}, "[DXT5]"},
    };
    // A 4x4 A8R8G8B8 texture with one translucent pixel.
    std::string dds = "DDS ";
    // Appends the value low byte first, as DDS files store it, whatever the byte order of the
    // machine: 0x80336699 becomes 99 66 33 80.
    auto put = [&dds](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            dds.push_back(char(v >> (8 * i)));
    };
    // The header must come to exactly the size its first field states: 7 values here, 11 reserved
    // zeros and 13 more below make 31, and 31 times 4 is 124 bytes. Adding or dropping one value
    // would shift the pixels.
    for (std::uint32_t v : {124u, 0x1007u, 4u, 4u, 0u, 0u, 1u})
        put(v);
    for (int i = 0; i < 11; ++i)
        put(0);
    // Starts with the pixel format block: its own size of 32, flags, no four-character code, 32
    // bits per pixel, then the red, green, blue and alpha masks.
    for (std::uint32_t v : {32u, 0x41u, 0u, 32u, 0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u, 0x1000u, 0u, 0u, 0u, 0u})
        put(v);
    // Sixteen pixels for 4x4. The first has alpha 0x80 and the others 0xFF, so the texture isn't
    // fully opaque.
    for (int i = 0; i < 16; ++i)
        put(i ? 0xFF336699u : 0x80336699u);
    Workers workers;
    // The real worker is needed here, because the format in the row comes from actually converting
    // the file.
    workers.OptimizeTexture = TextureWorker();
    for (const Case& c : cases) {
        TempFolder mods, data;
        writeText(data / "settings.ini", std::string("[Main]\nBackupWarn=1\n") + c.settings);
        writeText(mods / "a.dds", dds);
        std::vector<std::string> args = {"--data-folder", data.path().string(), "--standalone"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(mods.path().string());
        const Result r = run(args, workers);
        EXPECT_EQ(r.code, cli::kExitDone) << r.err;
        // The tab and the space pin the tag to the start of a cell, so a mention of the format
        // elsewhere in the output doesn't count.
        EXPECT_NE(r.out.find(std::string("\t") + c.format + " "), std::string::npos)
            << c.settings << ::testing::PrintToString(c.options) << r.out;
    }
}

// One thread and six files make the result exact: the job in hand when the flag is set is finished
// and counted, and none of the other five is begun, hence "1 of 6" and one mesh optimized.
TEST(Cli, InterruptStopsLikeTheStopButton)
{
    TempFolder game, data;
    writeText(data / "settings.ini", "[Main]\nBackupWarn=1\n");
    for (int i = 0; i < 6; ++i)
        writeText(game / ("Data/meshes/" + std::to_string(i) + ".nif"), "x");
    // The first job presses Ctrl+C and stays in hand well past the next check of the flag.
    std::atomic<bool> interrupted{false};
    Workers workers;
    // The flag is captured by reference, as it is the same one run() is given to watch. The
    // halving worker is moved into the lambda and called last, so its figures are reported well
    // after the stop was requested.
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
    // One key of each kind, so that clearing the mesh hashes can be seen to spare the texture one.
    writeText(data / "hashes.ini", "[MD5]\ntextures\\a.dds=00\nmeshes\\b.nif=00\n");
    Result r = run({"--clear-hashes", "nif", "--data-folder", data.path().string()});
    EXPECT_EQ(r.code, cli::kExitDone);
    EXPECT_EQ(r.out, "NIF hashes were cleared\n");
    {
        // The store lives in its own block and is gone before the next run opens the same
        // hashes.ini.
        TThreadsafeInifile store((data / "hashes.ini").string(), itInifile);
        std::vector<std::string> keys;
        store.ReadSection(kHashSection, keys);
        EXPECT_EQ(keys, std::vector<std::string>{"textures\\a.dds"});
    }
    r = run({"--clear-hashes", "all", "--data-folder", data.path().string()});
    EXPECT_EQ(r.out, "All hashes were cleared\n");
}

namespace {

// Every line of a --json output read by Python's parser and written back as
// "kind<TAB>path<TAB>name<TAB>before<TAB>after<TAB>sizeAfter<TAB>sizeBefore<TAB>widthBefore<TAB>
// heightBefore<TAB>widthAfter<TAB>heightAfter<TAB>outcome" (rows) or the summary's
// "summary<TAB>rows<TAB>keptRun". Empty when python3 is missing.
std::vector<std::string> parsedByPython(const TempFolder& tmp, const std::string& jsonLines)
{
    // The script and its input have fixed names in the caller's folder, so a second call
    // overwrites those of the first; the output is read to its end before returning.
    writeText(tmp / "out.json", jsonLines);
    writeText(tmp / "read.py",
        "import json, sys\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    o = json.loads(line)\n"
        "    if o['kind'] == 'summary':\n"
        "        print('summary', o['rows'], o['keptRun'], sep='\\t')\n"
        "    else:\n"
        "        print(o['kind'], o['path'], o['name'], o['before'], o['after'], o['sizeAfter'],\n"
        "              o['sizeBefore'], o['widthBefore'], o['heightBefore'], o['widthAfter'], o['heightAfter'],\n"
        "              o['outcome'], sep='\\t')\n");
    const std::string command = "python3 " + (tmp / "read.py").string() + " " + (tmp / "out.json").string();
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return lines;
    std::string current;
    // The character is held in an int because EOF has to stay distinct from every byte value. A
    // line is stored when its newline arrives, which suits print, as it ends each line with one.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current += char(c);
        }
    }
    return ::pclose(pipe) == 0 ? lines : std::vector<std::string>{"python3 failed"};
}

// Maps each path below the folder to its content, and folders to a fixed word, so comparing two
// snapshots shows added, removed and altered entries alike. Times are not part of it.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        files[e.path().string()] = e.is_regular_file() ? readText(e.path()) : std::string("folder");
    return files;
}

} // namespace

// A preview over the sample textures changes nothing and predicts the real run; --json
// agrees with the rows; the real run keeps its originals and --undo puts them back.
TEST(Cli, PreviewJsonKeepAndUndoOverTheSampleTextures)
{
    namespace fs = std::filesystem;
    // The third folder holds the Python script and its input, which would otherwise show up in the
    // snapshots of the game folder.
    TempFolder game, data, tmp;
    const fs::path textures = game / "Data/textures";
    fs::create_directories(textures);
    for (const auto& e : fs::directory_iterator(fs::path(QRVL_SOURCE_DIR) / "tests/data/dds"))
        if (e.is_regular_file() && e.path().extension() == ".dds")
            fs::copy_file(e.path(), textures / e.path().filename());
    const auto before = snapshot(game.path());
    // A folder's time changes whenever an entry is created or removed in it, so this exposes a
    // temporary file that a preview made and deleted again, which a snapshot taken afterwards
    // would miss.
    const auto folderTime = fs::last_write_time(textures);
    Workers workers;
    workers.OptimizeTexture = TextureWorker();
    // The data folder starts without settings, so the backup is confirmed on the command line.
    const std::vector<std::string> common = {"--data-folder", data.path().string(), "--confirm-backup", "--threads", "2"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = common;
        args.insert(args.end(), more.begin(), more.end());
        return run(args, workers);
    };

    // The same preview is made twice, as plain text and as JSON, so the two forms can be compared;
    // this works only if the first leaves nothing behind that changes the second.
    const Result plain = with({"--dry-run", game.path().string()});
    ASSERT_EQ(plain.code, cli::kExitDone) << plain.err;
    const Result preview = with({"--dry-run", "--json", game.path().string()});
    ASSERT_EQ(preview.code, cli::kExitDone) << preview.err;
    EXPECT_EQ(snapshot(game.path()), before);
    EXPECT_EQ(fs::last_write_time(textures), folderTime);
    EXPECT_FALSE(fs::exists(data / "processinglog.htm"));
    EXPECT_FALSE(fs::exists(data / "backups"));
    {
        // A preview must not record hashes either, since it has processed no file.
        TThreadsafeInifile store((data / "hashes.ini").string(), itInifile);
        std::vector<std::string> keys;
        store.ReadSection(kHashSection, keys);
        EXPECT_TRUE(keys.empty());
    }

    const auto parsed = parsedByPython(tmp, preview.out);
    if (parsed.empty())
        GTEST_SKIP() << "python3 not available";
    // The JSON rows are the plain rows, file for file (workers finish in any order).
    std::set<std::string> plainRows, jsonRows;
    std::map<std::string, std::string> predicted; // path -> size after
    std::istringstream lines(plain.out);
    // Rows are told from the completion line and the summary by their exactly two tabs: name,
    // before, after.
    for (std::string line; std::getline(lines, line);)
        if (std::count(line.begin(), line.end(), '\t') == 2)
            plainRows.insert(line);
    for (const std::string& line : parsed) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            f.push_back(cell);
        if (f[0] == "summary") {
            // The summary has to follow the rows, because it is compared with those gathered so
            // far. They are kept in a set, so the count also relies on no two files giving the
            // same name and texts.
            EXPECT_EQ(f[1], std::to_string(jsonRows.size()));
            // Python prints a JSON null as None: a preview keeps no originals and so has no run to
            // name.
            EXPECT_EQ(f[2], "None");
            continue;
        }
        ASSERT_EQ(f.size(), 12u) << line;
        EXPECT_EQ(f[0], "dds");
        // Width and height before and after: whole numbers, the after ones powers of two.
        for (int i = 7; i <= 10; ++i)
            EXPECT_GT(std::atoll(f[i].c_str()), 0) << line;
        // A power of two has a single bit set, so clearing the lowest set bit leaves zero: 256 &
        // 255 is 0, while 384 & 383 is 256.
        for (int i = 9; i <= 10; ++i)
            EXPECT_EQ(std::atoll(f[i].c_str()) & (std::atoll(f[i].c_str()) - 1), 0) << line;
        // Cells 5 and 6 are the sizes after and before. Only a strictly larger result counts as
        // growing; equal sizes still read "would change".
        EXPECT_EQ(f[11], std::atoll(f[5].c_str()) > std::atoll(f[6].c_str()) ? "would grow" : "would change") << line;
        jsonRows.insert(f[2] + "\t" + f[3] + "\t" + f[4]);
        predicted[f[1]] = f[5];
    }
    EXPECT_EQ(jsonRows, plainRows);
    // Keeps the comparisons from passing on an empty or nearly empty set of samples.
    EXPECT_GE(predicted.size(), 5u);

    const Result real = with({"--keep-originals", "--json", game.path().string()});
    ASSERT_EQ(real.code, cli::kExitDone) << real.err;
    // The predicted sizes must match the files on disk to the byte, including those of files the
    // preview said would grow.
    for (const auto& [path, size] : predicted)
        EXPECT_EQ(std::to_string(fs::file_size(path)), size) << path;
    const auto realParsed = parsedByPython(tmp, real.out);
    ASSERT_FALSE(realParsed.empty());
    // The summary is the last line and the run's id its last cell, so everything after the final
    // tab is the id: "summary", "8", "ID" gives "ID".
    const std::string keptRun = realParsed.back().substr(realParsed.back().rfind('\t') + 1);

    const Result listed = run({"--list-runs", "--data-folder", data.path().string()});
    // The id is the first cell of the listing, and this run is the only one that has kept anything
    // in this data folder.
    EXPECT_EQ(listed.out.substr(0, listed.out.find('\t')), keptRun);

    // One file changed by hand after the run stays as it is, and is named.
    const std::string touched = predicted.begin()->first;
    writeText(touched, "edited by hand");
    const Result undo = run({"--undo", "--data-folder", data.path().string()});
    // One file that can't be put back makes the exit code a failure, though the others are
    // restored, as the comparison below shows.
    EXPECT_EQ(undo.code, cli::kExitFailedFiles);
    EXPECT_NE(undo.err.find(touched + ": changed since the run"), std::string::npos) << undo.err;
    auto now = snapshot(game.path());
    EXPECT_EQ(now[touched], "edited by hand");
    // With the edited file swapped for its original in the map only, the rest must equal the first
    // snapshot exactly, which also rules out extra files left in the game folder.
    now[touched] = before.at(touched);
    EXPECT_EQ(now, before);

    // After the undo, a bare --undo finds no run to take, whereas naming the run still reaches it
    // and reports failed files again.
    EXPECT_EQ(run({"--undo", "--data-folder", data.path().string()}).code, cli::kExitNotStarted);
    EXPECT_EQ(run({"--undo", keptRun, "--data-folder", data.path().string()}).code, cli::kExitFailedFiles);
}
