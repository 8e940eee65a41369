// BSA runs through qrvl-cli, the program itself, with the real unpacker, workers and
// packer, in both folder modes: the first run repacks, the second skips every archive.

#include "RealArchives.h"

#include <csignal>
#include <fcntl.h>
#include <thread>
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

// Folder mode (true: standalone) and the game the run is for.
class CliArchiveRun : public testing::TestWithParam<std::tuple<bool, GameEdition>> {};

} // namespace

TEST_P(CliArchiveRun, FirstRunRepacksSecondRunSkipsEveryArchive)
{
    const auto [standalone, edition] = GetParam();
    const bool special = edition == GameEdition::SpecialEdition;
    bsatest::TempDir home;
    const Layout layout = layOut(home / "game", standalone, edition);
    const fs::path data = home / "qrvl";
    // One mode names the data folder relative to the current folder: the packer, started in
    // the work folder, must still be found.
    std::vector<std::string> args = {"--kind", "bsa", "--bsa-content", "0", "--threads", "2",
                                     "--data-folder", standalone ? "qrvl" : data.string(), "--confirm-backup",
                                     "--debug"};
    if (standalone)
        args.push_back("--standalone");
    if (standalone && special)
        args.insert(args.end(), {"--game", "se"}); // a game folder says it by its program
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
    // The original edition names each Special Edition archive once, as not loadable.
    for (const auto& [relative, bytes] : layout.originals) {
        if (archiveVersion(bytes) != 105 || relative.find("Skyrim - ") != std::string::npos || special ||
            !(relative.ends_with(".bsa") || relative.ends_with(".BSA")))
            continue;
        const std::string named = std::string(archive_text::kNotLoadableByOriginal) + "\n" +
                                  (layout.folder / relative).string() + "\n";
        const auto at = first.err.find(named);
        EXPECT_NE(at, std::string::npos) << relative << first.err;
        EXPECT_EQ(first.err.find(named, at + 1), std::string::npos) << "named twice: " << relative;
    }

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
    EXPECT_EQ(skipped, layout.skippedOnSecondRun);
    checkUnchanged(layout, after);
    EXPECT_TRUE(fs::is_empty(data / "BSA"));
}

// Archives the packer could not write back, beside one it can: a read-only one and one of
// version 103 are each named once with the reason, not unpacked, untouched and given no key,
// the run ends with 3, and only the good archive's rows and bytes count.
TEST(CliArchiveRunLeftAlone, ReadOnlyAndVersion103AreNamedUnpackedNeverAndCountNothing)
{
    bsatest::TempDir home;
    const fs::path data = home / "game" / "Data";
    fs::create_directories(data);
    buildModArchive(data / "Good.bsa");
    buildModArchive(data / "Locked.bsa");
    fs::permissions(data / "Locked.bsa", fs::perms(0444));
    fs::copy_file(kSamples / "bsa" / "tp_oblivion_Blank.bsa", data / "Old.bsa");
    const std::map<std::string, std::string> before = {
        {"Locked.bsa", readFile(data / "Locked.bsa")}, {"Old.bsa", readFile(data / "Old.bsa")}};

    const CliRun r = runCliProgram({"--kind", "bsa", "--data-folder", (home / "qrvl").string(), "--confirm-backup",
                                    (home / "game").string()},
                                   home.path());
    EXPECT_EQ(r.code, 3) << r.err;
    const std::pair<const char*, const char*> named[] = {
        {"Locked.bsa", "read-only"}, {"Old.bsa", "a version 103 archive, which our packer cannot write"}};
    const std::string hashes = readFile(home / "qrvl" / "hashes.ini");
    for (const auto& [name, reason] : named) {
        SCOPED_TRACE(name);
        const std::string line = "qrvl-cli: could not optimize " + (data / name).string() + ": " + reason + "\n";
        const std::size_t at = r.err.find(line);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "named more than once";
        EXPECT_EQ(readFile(data / name), before.at(name));
        EXPECT_EQ(hashes.find(std::string(name) + "_"), std::string::npos);
        EXPECT_EQ(r.out.find(std::string("--> ") + name), std::string::npos) << r.out;
    }
    EXPECT_NE(hashes.find("Good.bsa_"), std::string::npos);
    std::string rest;
    const std::vector<Row> rows = rowsOf(r.out, rest);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0][0], "--> Good.bsa");
    fs::permissions(data / "Locked.bsa", fs::perms(0644));
}

INSTANTIATE_TEST_SUITE_P(FolderModes, CliArchiveRun,
                         testing::Combine(testing::Values(false, true),
                                          testing::Values(GameEdition::OriginalEdition, GameEdition::SpecialEdition)),
                         [](const auto& mode) {
                             return std::string(std::get<0>(mode.param) ? "Standalone" : "GameRoot") +
                                    (std::get<1>(mode.param) == GameEdition::SpecialEdition ? "Special" : "Original");
                         });

namespace {

// The "path" of each --json line, by its outcome ("failed" or a row's).
std::multimap<std::string, std::string> jsonPaths(const std::string& out)
{
    std::multimap<std::string, std::string> paths;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        auto field = [&line](const std::string& name) {
            const std::string key = "\"" + name + "\":\"";
            const auto at = line.find(key);
            if (at == std::string::npos)
                return std::string();
            return line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
        };
        if (field("kind") == "bsa" && !field("path").empty())
            paths.emplace(field("outcome"), field("path"));
    }
    return paths;
}

class ArchiveUserPath : public testing::TestWithParam<bool> {};

} // namespace

// A file inside an archive is named one way wherever the user meets it: the archive's
// name and the path inside it, never the work folder, in the rows' and the failed files'
// JSON lines, on standard error and in the processing log. The data folder lies below a
// folder named "data", which must not be taken for the work folder's Data.
TEST_P(ArchiveUserPath, FilesInsideAnArchiveAreNamedByTheArchiveEverywhere)
{
    const bool standalone = GetParam();
    bsatest::TempDir home;
    const fs::path game = home / "game";
    const fs::path archive = game / (standalone ? "Mine.bsa" : "Data/Mine.bsa");
    {
        bsatest::TempDir work;
        const fs::path data = work / "Data";
        bsatest::writeBytes(data / "textures" / "t" / "ok.dds", readFile(kSamples / "dds" / "pillow_hopper_r8g8b8_128.dds"));
        bsatest::writeBytes(data / "textures" / "t" / "bad.dds", "DDS short");
        bsatest::writeBytes(data / "meshes" / "m" / "c.nif", readFile(kSamples / "nif" / "le_pynifly_Cube.nif"));
        bsatest::writeBytes(work / "script",
            packerScriptText(ContentFlags { .HasMeshes = true, .HasTextures = true }, archive.string()));
        fs::create_directories(archive.parent_path());
        const auto packed = bsatest::run({ (kRealTools / "Archive").string(), "script" }, work.path());
        ASSERT_EQ(packed.exitCode, 0) << packed.err;
        fs::remove(archive.string() + ".bak");
    }
    const fs::path dataFolder = home / "data" / "qrvl";
    std::vector<std::string> args = { "--kind", "bsa", "--bsa-content", "0", "--data-folder", dataFolder.string(),
        "--confirm-backup", "--json" };
    if (standalone)
        args.push_back("--standalone");
    args.push_back(game.string());
    const CliRun run = runCliProgram(args, home.path());
    ASSERT_GE(run.code, 0) << run.err;

    const auto paths = jsonPaths(run.out);
    const std::multimap<std::string, std::string> want = {
        { "failed", "Mine.bsa/textures/t/bad.dds" },
        { "optimized", "Mine.bsa/meshes/m/c.nif" },
        { "optimized", "Mine.bsa/textures/t/ok.dds" },
    };
    for (const auto& [outcome, path] : want) {
        SCOPED_TRACE(outcome + " " + path);
        const auto [from, to] = paths.equal_range(outcome);
        EXPECT_TRUE(std::any_of(from, to, [&](const auto& p) { return p.second == path; })) << run.out;
    }
    for (const auto& [outcome, path] : paths)
        EXPECT_EQ(path.find(dataFolder.string()), std::string::npos) << path;
    EXPECT_NE(run.err.find("could not optimize Mine.bsa/textures/t/bad.dds"), std::string::npos) << run.err;
    const std::string log = readFile(dataFolder / "processinglog.htm");
    EXPECT_NE(log.find("Mine.bsa/textures/t/bad.dds"), std::string::npos);
    EXPECT_EQ(log.find((dataFolder / "BSA").string()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(FolderModes, ArchiveUserPath, testing::Values(false, true),
    [](const auto& mode) { return mode.param ? "Standalone" : "GameRoot"; });

// An archive deployed as a link to a mod manager's staging folder: the run rebuilds the
// linked archive, the link stays a link, the backup lies beside the real archive, and
// undo puts the original back where it lives.
TEST(CliArchiveRunLinked, ArchiveReachedThroughALinkKeepsTheLink)
{
    bsatest::TempDir home;
    const fs::path real = home / "staging" / "Mod.bsa";
    fs::create_directories(real.parent_path());
    buildModArchive(real);
    const std::string original = readFile(real);
    const fs::path link = home / "game" / "Data" / "Mod.bsa";
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    const std::string data = (home / "qrvl").string();
    const CliRun run = runCliProgram({"--kind", "bsa", "--bsa-content", "0", "--threads", "2", "--data-folder", data,
                                      "--confirm-backup", "--keep-originals", (home / "game").string()},
                                     home.path());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), real);
    EXPECT_NE(readFile(real), original);
    EXPECT_EQ(readFile(fs::path(real.string() + ".bak")), original);
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(link.string() + ".bak"))));

    const CliRun undo = runCliProgram({"--undo", "--data-folder", data}, home.path());
    ASSERT_EQ(undo.code, 0) << undo.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), original);
}

// An archive an original-edition run recorded is still converted when the same folder is
// run for the Special Edition; a preview says so first and writes nothing; the next run
// skips it.
TEST(CliArchiveEdition, RecordedVersion104ArchiveIsConvertedWhateverItsKey)
{
    bsatest::TempDir home;
    const fs::path folder = home / "mods";
    const fs::path archive = folder / "Plain.bsa";
    fs::create_directories(folder);
    fs::copy_file(kSamples / "bsa" / "bsars_normal.bsa", archive);
    fs::permissions(archive, fs::perms::owner_write, fs::perm_options::add);
    const std::vector<std::string> base = {"--kind", "bsa", "--data-folder", (home / "qrvl").string(),
                                           "--confirm-backup", "--standalone"};
    const auto runFor = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(folder.string());
        return runCliProgram(args, home.path());
    };
    const std::string mark = std::string(" ") + archive_text::kConvertedMark;

    ASSERT_EQ(runFor({"--game", "le"}).code, 0);
    const std::string recorded = readFile(archive);
    ASSERT_EQ(archiveVersion(recorded), 104u);

    const CliRun preview = runFor({"--game", "se", "--dry-run"});
    EXPECT_EQ(preview.code, 0) << preview.err;
    EXPECT_NE(preview.out.find("--> Plain.bsa" + mark), std::string::npos) << preview.out;
    EXPECT_EQ(readFile(archive), recorded);

    const CliRun converted = runFor({"--game", "se"});
    EXPECT_EQ(converted.code, 0) << converted.err;
    EXPECT_NE(converted.out.find("--> Plain.bsa" + mark), std::string::npos) << converted.out;
    EXPECT_NE(converted.out.find("Archives converted for the Special Edition: 1"), std::string::npos);
    EXPECT_NE(readFile(home / "qrvl" / "processinglog.htm").find(EscapeHtml("Plain.bsa" + mark)), std::string::npos);
    const std::string now = readFile(archive);
    EXPECT_EQ(archiveVersion(now), 105u);
    EXPECT_TRUE(compressedAsLz4Frames(archive));
    bsatest::TempDir t;
    bsatest::writeBytes(t / "before.bsa", recorded);
    EXPECT_EQ(unpackedFiles(archive, t / "new"), unpackedFiles(t / "before.bsa", t / "old"));

    const CliRun again = runFor({"--game", "se"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out.find("--> "), std::string::npos) << again.out;
    EXPECT_EQ(readFile(archive), now);
}

// A terminal's Ctrl+C reaches the whole foreground process group. During packing it stops
// the run as Stop does: the packer (in a group of its own) finishes, the archive is whole,
// no temporary file is left anywhere, and qrvl-cli ends with "stopped". The packer is a
// wrapper that says when it has started and goes on only once the signal has been sent.
TEST(CliArchiveRunStopped, CtrlCDuringPackingStopsTheRunAndLeavesNothingBehind)
{
    bsatest::TempDir home;
    const fs::path program = home / "program";
    fs::create_directories(program / "tools");
    const fs::path built = QRVL_PROGRAM_DIR;
    fs::copy_file(built / "qrvl-cli", program / "qrvl-cli");
    fs::copy(built / "locale", program / "locale", fs::copy_options::recursive);
    fs::copy(built / "tools", program / "tools", fs::copy_options::recursive);
    const fs::path started = home / "packer-started", go = home / "packer-go";
    const fs::path interrupted = home / "packer-interrupted";
    fs::remove(program / "tools" / "Archive");
    bsatest::writeBytes(program / "tools" / "Archive",
        "#!/bin/sh\ntrap ': > " + interrupted.string() + "; exit 130' INT\n: > '" + started.string() + "'\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.01; done\nexec '"
            + (built / "tools" / "Archive").string() + "' \"$@\"\n");
    fs::permissions(program / "tools" / "Archive", fs::perms::owner_all);
    const fs::path mod = home / "game" / "Data" / "Mod.bsa";
    fs::create_directories(mod.parent_path());
    buildModArchive(mod);
    const fs::path data = home / "qrvl";

    const pid_t cli = ::fork();
    if (cli == 0) {
        ::setpgid(0, 0); // the terminal's foreground group: qrvl-cli and what it starts there
        const int null = ::open((home / "cli.log").c_str(), O_WRONLY | O_CREAT, 0644);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string exe = (program / "qrvl-cli").string();
        ::execl(exe.c_str(), exe.c_str(), "--kind", "bsa", "--bsa-content", "0", "--data-folder", data.c_str(),
            "--confirm-backup", (home / "game").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(cli, cli);
    // A seam, not a race: the wrapper waits for the go.
    for (int i = 0; i < 6000 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started)) << "the packer never started: " << readFile(home / "cli.log");
    ASSERT_EQ(::kill(-cli, SIGINT), 0);
    bsatest::writeBytes(go, "");
    int status = 0;
    ASSERT_EQ(::waitpid(cli, &status, 0), cli);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 4) << readFile(home / "cli.log");
    EXPECT_FALSE(fs::exists(interrupted)) << "the Ctrl+C reached the packer";

    // The archive is whole: the packer's own or the original.
    const bsa::Archive now = bsa::Archive::open(mod);
    EXPECT_FALSE(now.files().empty());
    std::vector<std::string> ours;
    for (const fs::path& folder : {home / "game", data})
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.path().filename().string().find(".qrvl-") != std::string::npos)
                ours.push_back(e.path().string());
    EXPECT_TRUE(ours.empty()) << ours.front();
    EXPECT_TRUE(fs::is_empty(data / "BSA"));
}
