/*
 * Tests the mesh optimizer from two sides: in-process through optimizeFile and optimizeBytes, and
 * as the built program, run as a child process and judged by its exit code. The fixture gives a
 * test its own temporary folder, the sample meshes are copied into it, and only those copies are
 * optimized. Results are then read back and compared with the original bytes, with the bytes
 * optimizeBytes returns in memory, or by what the two meshes draw. Many tests end by counting
 * temporary files, since a replaced or refused file must leave none behind.
 */
#include "MeshTool.h"
#include "Geometry.h"
#include "common/AtomicFile.h"
#include "common/MeshToolExit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qrvl::nif;
using qrvl::MeshToolExit;

// POSIX leaves this declaration to the program. posix_spawn is handed it so that the child runs
// with the environment of the test.
extern char** environ;

namespace {

// The loops below take whatever lies in this folder and expect a result by file name: "other_"
// means another game, and se_nifly_Corrupted.nif is the damaged one. A sample added here is tested
// at once and has to follow that naming.
const fs::path kMeshes = fs::path(QRVL_TESTDATA_DIR) / "nif";
const fs::path kTool = fs::path(QRVL_PROGRAM_DIR) / "tools" / "nifskope" / "NifSkope";

// A failed read is recorded without ending the test, so the comparisons after it still run on
// whatever was read.
Bytes readAll(const fs::path& p)
{
    Bytes b;
    EXPECT_TRUE(qrvl::readWholeFile(p, b)) << p;
    return b;
}

class MeshTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes running side by side out of each
        // other's folders. Removing the folder first clears what an aborted run with the same id
        // may have left.
        m_dir = fs::temp_directory_path()
            / ("qrvl-nif-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Copies a sample under its own name, or under "as" if that is given. Owner write is added
    // because the copy takes over the sample's permissions, and a read-only mesh ends as
    // CannotWrite. Overwriting lets a loop put the original back under the same name.
    fs::path copy(const std::string& name, const std::string& as = {})
    {
        const auto target = m_dir / (as.empty() ? name : as);
        fs::copy_file(kMeshes / name, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
        return target;
    }
    // Counts names containing ".qrvl-tmp-"; each comparison adds 0 or 1. Only m_dir itself is
    // searched, not its subfolders.
    std::size_t leftovers() const
    {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(m_dir))
            n += e.path().filename().string().find(".qrvl-tmp-") != std::string::npos;
        return n;
    }

    fs::path m_dir;
};

// Starts a program with the given arguments and its output thrown away.
pid_t startProgram(const fs::path& program, const std::vector<std::string>& args)
{
    // The arguments are not copied: argv points into the caller's strings, which have to live
    // until posix_spawn returns. The cast is needed because its signature wants char* even though
    // the strings are not changed. The program's path becomes argv[0], so callers pass only what
    // follows it.
    std::vector<char*> argv { const_cast<char*>(program.c_str()) };
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t startTool(const std::vector<std::string>& args)
{
    return startProgram(kTool, args);
}

// Blocks until the child ends and reaps it. A normal exit gives its own code, death by a signal
// gives 128 plus the signal number as in a shell, so SIGTERM (15) gives 143.
int waitTool(pid_t pid)
{
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runTool(const std::vector<std::string>& args)
{
    return waitTool(startTool(args));
}

} // namespace

TEST_F(MeshTool, EveryTestMeshIsImprovedOrLeftByteForByte)
{
    for (const auto& e : fs::directory_iterator(kMeshes)) {
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        const Bytes original = readAll(e.path());
        const auto path = copy(name);
        const ToolOutcome outcome = optimizeFile(path);
        const Bytes now = readAll(path);
        // A mesh of another game and a damaged mesh each need their exact status. For the rest
        // both Written and Unchanged are right, as some samples have nothing to gain.
        if (name.starts_with("other_"))
            EXPECT_EQ(outcome.status, ToolStatus::NotSkyrim);
        else if (name == "se_nifly_Corrupted.nif")
            EXPECT_EQ(outcome.status, ToolStatus::Damaged);
        else
            EXPECT_TRUE(outcome.status == ToolStatus::Written || outcome.status == ToolStatus::Unchanged)
                << outcome.message;

        // A written mesh may not grow, must report its true size and say what was done, and must
        // draw the same as before.
        if (outcome.status == ToolStatus::Written) {
            EXPECT_LE(now.size(), original.size());
            EXPECT_EQ(outcome.sizeAfter, now.size());
            EXPECT_FALSE(outcome.notes.empty());
            EXPECT_EQ(compareDrawn(NifFile::parse(original), NifFile::parse(now)), "");
            // A second run has nothing left to do.
            EXPECT_EQ(optimizeFile(path).status, ToolStatus::Unchanged);
        } else {
            // Every status other than Written, the refusals included, must leave the bytes alone
            // and report equal sizes.
            EXPECT_EQ(now, original);
            EXPECT_EQ(outcome.sizeAfter, outcome.sizeBefore);
        }
    }
    EXPECT_EQ(leftovers(), 0u);
}

// Looks for the shape type as well as its data type, so one left without the other is found too.
// Parsing throws on unsupported or damaged input, so callers pass only Skyrim meshes that can be
// read.
bool hasStrips(const Bytes& file)
{
    const NifFile nif = NifFile::parse(file);
    for (std::size_t i = 0; i < nif.blockCount(); ++i)
        if (nif.typeName(i) == "NiTriStrips" || nif.typeName(i) == "NiTriStripsData")
            return true;
    return false;
}

TEST_F(MeshTool, SpecialEditionGetsNoStripsAndTheOriginalEditionWhatItGotBefore)
{
    std::size_t originalFormatWritten = 0;
    bool originalGotStrips = false;
    for (const auto& e : fs::directory_iterator(kMeshes)) {
        const std::string name = e.path().filename().string();
        // These cannot be parsed, and the comparison below needs the parsed original.
        if (name.starts_with("other_") || name == "se_nifly_Corrupted.nif")
            continue;
        SCOPED_TRACE(name);
        const Bytes in = readAll(e.path());
        const NifFile original = NifFile::parse(in);
        Bytes special, plain;
        const ToolOutcome se = optimizeBytes(in, special, qrvl::GameEdition::SpecialEdition);
        const ToolOutcome le = optimizeBytes(in, plain);
        // The output buffer counts only when the status is Written. Otherwise the input stands in
        // for it, which is also what the program must leave on disk.
        const Bytes& seOut = se.status == ToolStatus::Written ? special : in;
        const Bytes& leOut = le.status == ToolStatus::Written ? plain : in;
        // This holds for an unchanged mesh too: a sample that comes with strips passes only if the
        // Special Edition run removes them.
        EXPECT_FALSE(hasStrips(seOut));
        EXPECT_EQ(compareDrawn(original, NifFile::parse(seOut)), "");
        EXPECT_EQ(NifFile::parse(seOut).bsVersion(), original.bsVersion()) << "the mesh keeps its own format";
        if (original.originalEdition() && se.status == ToolStatus::Written)
            ++originalFormatWritten;
        originalGotStrips = originalGotStrips || hasStrips(leOut);

        // The program: the one-path form and "--game le" give the original edition's bytes,
        // "--game se" the Special Edition's.
        const auto a = copy(name, "a.nif"), b = copy(name, "b.nif"), c = copy(name, "c.nif");
        // exitCode translates the in-process status, so the program has to agree with the library
        // on the outcome as well as on the bytes.
        EXPECT_EQ(runTool({ "qrvl_thread", a.string() }), exitCode(le.status));
        EXPECT_EQ(runTool({ "qrvl_thread", "--game", "le", b.string() }), exitCode(le.status));
        EXPECT_EQ(runTool({ "qrvl_thread", "--game", "se", c.string() }), exitCode(se.status));
        EXPECT_EQ(readAll(a), leOut);
        EXPECT_EQ(readAll(b), leOut);
        EXPECT_EQ(readAll(c), seOut);
    }
    // The sample meshes show both sides: original-format meshes still improved for the
    // Special Edition, and strips that only the original edition gets.
    EXPECT_GT(originalFormatWritten, 0u);
    EXPECT_TRUE(originalGotStrips);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(MeshTool, StopBeforeTheReplaceLeavesTheFile)
{
    const auto path = copy("le_pyffi_skyrim_cookiechip.nif");
    const Bytes original = readAll(path);
    // The callback asks to stop at its first call. This sample would otherwise be written, as
    // other tests here show, so unchanged bytes prove that the stop took effect.
    const auto outcome = optimizeFile(path, [] { return true; });
    EXPECT_EQ(outcome.status, ToolStatus::Stopped);
    EXPECT_EQ(readAll(path), original);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(MeshTool, MissingFileFolderOrPipeInTheFilesPlaceIsAnError)
{
    EXPECT_EQ(optimizeFile(m_dir / "missing.nif").status, ToolStatus::Unreadable);
    fs::create_directory(m_dir / "folder.nif");
    EXPECT_EQ(optimizeFile(m_dir / "folder.nif").status, ToolStatus::Unreadable);
    // Opening a pipe for reading normally waits for a writer. None ever comes here, so a plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo((m_dir / "pipe.nif").c_str(), 0600), 0);
    EXPECT_EQ(optimizeFile(m_dir / "pipe.nif").status, ToolStatus::Unreadable); // and does not block
    fs::create_symlink(m_dir / "missing.nif", m_dir / "dangling.nif");
    EXPECT_EQ(optimizeFile(m_dir / "dangling.nif").status, ToolStatus::Unreadable);
}

TEST_F(MeshTool, LinkedMeshIsOptimizedAndTheLinkKept)
{
    const auto target = copy("le_pyffi_skyrim_cookiechip.nif");
    const auto original = readAll(target);
    const auto link = m_dir / "link.nif";
    fs::create_symlink(target, link);
    EXPECT_EQ(optimizeFile(link).status, ToolStatus::Written);
    // A rename onto the link's own path would put a regular file in its place. The replacement
    // therefore has to happen at the target, whose size is checked next.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_LT(fs::file_size(target), original.size());
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(MeshTool, ProgramTakesOnlyItsCommandWordAndOnePath)
{
    const auto path = copy("le_pyffi_skyrim_cookiechip.nif", "name with blanks.nif");
    const Bytes original = readAll(path);
    // Covers a missing or wrong command word, an empty path, and extra arguments. With "--game"
    // followed directly by the path, the path is taken as the edition and nothing is left to
    // optimize; "ae" is no known edition, and the option is refused after the path.
    const std::vector<std::vector<std::string>> usages = { {}, { "qrvl_thread" }, { "thread", path.string() },
        { "qrvl_thread", path.string(), "x" }, { "qrvl_thread", "" }, { "qrvl_thread", "--game", path.string() },
        { "qrvl_thread", "--game", "ae", path.string() }, { "qrvl_thread", "--game", "se" },
        { "qrvl_thread", "--game", "se", path.string(), "x" }, { "qrvl_thread", path.string(), "--game", "se" } };
    for (const auto& args : usages)
        EXPECT_EQ(runTool(args), int(MeshToolExit::Usage));
    EXPECT_EQ(readAll(path), original);
}

// Each outcome has its own exit code, and every one but the first leaves the file byte for
// byte. The folder that cannot be written is tried as a user without the superuser's rights.
TEST_F(MeshTool, ExitCodeSaysHowTheMeshEnded)
{
    const auto locked = m_dir / "locked";
    fs::create_directory(locked);
    const auto inLocked = locked / "x.nif";
    fs::copy_file(kMeshes / "le_pyffi_skyrim_cookiechip.nif", inLocked);
    // The file itself is writable for everybody, so only the folder can be the reason for the
    // failure.
    fs::permissions(inLocked, fs::perms(0666));
    fs::permissions(locked, fs::perms(0555));
    // The unprivileged user must be able to pass through this folder to reach the mesh in
    // "locked".
    fs::permissions(m_dir, fs::perms(0755));
    const auto readOnly = copy("le_pynifly_Cube.nif", "read-only.nif");
    // This case also runs as root when the tests do, and root could write the file regardless of
    // its mode. The tool is still expected to refuse it.
    fs::permissions(readOnly, fs::perms(0444));
    Bytes damagedVersion = readAll(kMeshes / "le_pynifly_Cube.nif");
    // A version field that contradicts the header line is damage and not another game, so the
    // expected code is Damaged.
    damagedVersion[damagedVersion.find('\n') + 1] = 0x08; // the version field beside Skyrim's header line
    qrvl::writeFileAtomically(m_dir / "version.nif", std::string_view(damagedVersion));

    struct Case {
        const char* what;
        fs::path file;
        MeshToolExit exit;
        bool unprivileged = false;
    };
    // The "optimized" case has to stay first, because cases[0] is run once more after the loop.
    const Case cases[] = {
        { "optimized", copy("le_pyffi_skyrim_cookiechip.nif"), MeshToolExit::Optimized },
        { "nothing to gain", copy("le_pynifly_tetra_reference.nif"), MeshToolExit::NothingToGain },
        { "damaged", copy("se_nifly_Corrupted.nif"), MeshToolExit::Damaged },
        { "damaged header", m_dir / "version.nif", MeshToolExit::Damaged },
        { "another game", copy("other_fo4_nifly_Static_FO4.nif"), MeshToolExit::OtherGame },
        { "missing", m_dir / "missing.nif", MeshToolExit::CannotRead },
        { "read-only", readOnly, MeshToolExit::CannotWrite },
        { "folder not writable", inLocked, MeshToolExit::CannotWrite, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The missing file has no bytes to read. Its empty "before" also skips the comparison at
        // the end of the loop.
        const Bytes before = fs::exists(c.file) ? readAll(c.file) : Bytes();
        std::vector<std::string> args { "qrvl_thread", c.file.string() };
        // Root ignores permission bits, so under root this case goes through setpriv, which drops
        // to user 65534. The arguments then are setpriv's options, the tool's path, and the tool's
        // own arguments; any other user runs the tool directly.
        if (c.unprivileged && ::geteuid() == 0)
            args.insert(args.begin(), { "--reuid=65534", "--regid=65534", "--clear-groups", kTool.string() });
        const int code = c.unprivileged && ::geteuid() == 0 ? waitTool(startProgram("/usr/bin/setpriv", args))
                                                            : runTool(args);
        EXPECT_EQ(code, int(c.exit));
        if (c.exit == MeshToolExit::Optimized) {
            EXPECT_LT(fs::file_size(c.file), before.size());
        } else if (!before.empty()) {
            EXPECT_EQ(readAll(c.file), before);
        }
    }
    EXPECT_EQ(runTool({ "qrvl_thread", cases[0].file.string() }), int(MeshToolExit::NothingToGain));
    // Without write permission on the folder, TearDown could not delete the mesh in it unless run
    // as root.
    fs::permissions(locked, fs::perms(0755));
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(MeshTool, SigtermAtAnyMomentLeavesOldOrNewFileAndNoTemporary)
{
    const Bytes original = readAll(kMeshes / "le_pyffi_skyrim_cookiechip.nif");
    Bytes optimized;
    ASSERT_EQ(optimizeBytes(original, optimized).status, ToolStatus::Written);

    // The delay grows by 250 microseconds a round, from 0 to 5750, so the signal falls at
    // different points of the run. Each round starts from a fresh copy of the original.
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const auto path = copy("le_pyffi_skyrim_cookiechip.nif");
        const pid_t pid = startTool({ "qrvl_thread", path.string() });
        std::this_thread::sleep_for(std::chrono::microseconds(250 * i));
        ::kill(pid, SIGTERM);
        // The child is not reaped before this call, so its pid cannot have passed to another
        // process when the signal was sent. The code is 0 if the tool finished first, otherwise
        // 143.
        const int code = waitTool(pid);
        EXPECT_TRUE(code == 0 || code == 128 + SIGTERM) << code;
        const Bytes now = readAll(path);
        EXPECT_TRUE(now == original || now == optimized);
        EXPECT_EQ(leftovers(), 0u);
    }
}
