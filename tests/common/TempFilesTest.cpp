// Our temporary files: recognised by name, settled only when their writer is gone, and
// replacement that keeps hard links, owner and mode.

#include "common/AtomicFile.h"
#include "common/TempFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// mkdtemp writes the six random characters over the XXXXXX inside the string it is given, so the
// pattern has to be a writable std::string and not a literal.
fs::path makeTempFolder()
{
    std::string pattern = (fs::temp_directory_path() / "qrvl-tempfiles-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
}

// The stream is a temporary that dies at the end of the statement, so the bytes are flushed and
// the file is closed before the caller goes on.
void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string readText(const fs::path& p)
{
    std::string out;
    qrvl::readWholeFile(p, out);
    return out;
}

// The id of a process that has ended (reaped, so it is really gone).
pid_t deadPid()
{
    // The child leaves through _exit, which skips exit handlers and the flushing of stdio buffers
    // it shares by copy with the test process.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    // Until waitpid collects it, the ended child keeps its id as a zombie and kill(pid, 0) would
    // still find it.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Counts the direct entries, dot files included, so a leftover temporary file shows up here. It
// does not go down into subfolders.
std::size_t entries(const fs::path& dir) { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

} // namespace

TEST(TempFiles, NamesAreParsedExactly)
{
    const std::string own = qrvl::tempFilePattern("a.dds");
    // A leading dot, the target's name, the marker, the writer's process id, and six X for mkstemp
    // to fill in.
    EXPECT_EQ(own, ".a.dds.qrvl-tmp-" + std::to_string(::getpid()) + "-XXXXXX");
    struct Case {
        const char* name;
        bool ours;
        const char* target;
        pid_t pid;
        bool inPlace;
    };
    // Example: ".hashes.ini.qrvl-put-9-zzzzzz" gives target "hashes.ini", pid 9 and inPlace true,
    // because the marker is put and not tmp. In "..x.qrvl-tmp-5-abcdef" one dot belongs to the
    // format, so the target is ".x". Where ours is false the last three values are fillers that
    // are not compared.
    const Case cases[] = {
        {".a.dds.qrvl-tmp-123-Ab12Cd", true, "a.dds", 123, false},
        {".hashes.ini.qrvl-put-9-zzzzzz", true, "hashes.ini", 9, true},
        {"..x.qrvl-tmp-5-abcdef", true, ".x", 5, false},
        {".a.dds.qrvl-tmp-abcdef", false, "", 0, false},      // the old pattern: no writer to ask
        {".a.dds.qrvl-tmp--abcdef", false, "", 0, false},
        {".a.dds.qrvl-tmp-12x-abcdef", false, "", 0, false},
        {".a.dds.qrvl-old-12-abcdef", false, "", 0, false},
        {"a.dds.qrvl-tmp-12-abcdef", false, "", 0, false},   // no leading dot
        {".qrvl-tmp-12-abcdef", false, "", 0, false},        // no name
        {".a.dds.qrvl-tmp-12-abcde", false, "", 0, false},   // five random characters
        {".a.dds.qrvl-tmp-0-abcdef", false, "", 0, false},
        {"texture.dds", false, "", 0, false},
        {".a.dds.qrvl-tmp-3a5b7c", false, "", 0, false},     // the old link name: no writer
    };
    // Names made by every writer of ours (mkstemp and a hard link's random name).
    for (bool inPlace : {false, true}) {
        std::string made = qrvl::tempFilePattern("x.bsa.bak", inPlace);
        // Does mkstemp's part without making a file: the last six characters, all X, become a
        // random-looking ending.
        made.replace(made.size() - 6, 6, "Qw3rty");
        for (const std::string& name : {made, qrvl::randomTempName("x.bsa.bak", inPlace)}) {
            const auto parsed = qrvl::parseTempFileName(name);
            // ASSERT, because the lines below dereference the optional.
            ASSERT_TRUE(parsed) << name;
            EXPECT_EQ(parsed->target, "x.bsa.bak");
            EXPECT_EQ(parsed->pid, ::getpid());
            EXPECT_EQ(parsed->inPlace, inPlace);
        }
    }
    for (const Case& c : cases) {
        const auto parsed = qrvl::parseTempFileName(c.name);
        // After this ASSERT an empty result can only belong to a row that expects one, so the
        // continue below passes over no wrongly rejected name.
        ASSERT_EQ(parsed.has_value(), c.ours) << c.name;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->target, c.target) << c.name;
        EXPECT_EQ(parsed->pid, c.pid) << c.name;
        EXPECT_EQ(parsed->inPlace, c.inPlace) << c.name;
    }
}

// A tmp file may be cut off, so a dead one is dropped and its target keeps the old bytes. A put
// file is a complete copy of the new content, so a dead one is first written into its target, if
// that still exists.
TEST(TempFiles, OnlyDeadWritersFilesAreSettled)
{
    const fs::path dir = makeTempFolder();
    const std::string dead = std::to_string(deadPid());
    const std::string live = std::to_string(::getpid());
    writeText(dir / "a.dds", "old a");
    writeText(dir / ("b.dds"), "half old");
    writeText(dir / (".a.dds.qrvl-tmp-" + dead + "-aaaaaa"), "partial");
    writeText(dir / (".a.dds.qrvl-tmp-" + live + "-bbbbbb"), "being written");
    // A kill during an in-place rewrite: b.dds holds part of the new bytes.
    writeText(dir / (".b.dds.qrvl-put-" + dead + "-cccccc"), "new b, complete");
    writeText(dir / (".c.dds.qrvl-put-" + dead + "-dddddd"), "target gone");
    writeText(dir / ".a.dds.qrvl-tmp-abcdef", "not ours to judge");

    // The three are the dead writer's files for a.dds, b.dds and c.dds. The last counts as settled
    // although there is no target to finish.
    EXPECT_EQ(qrvl::settleDeadTempFiles(dir), 3);
    EXPECT_EQ(readText(dir / "a.dds"), "old a");
    EXPECT_EQ(readText(dir / "b.dds"), "new b, complete");
    EXPECT_FALSE(fs::exists(dir / "c.dds"));
    EXPECT_TRUE(fs::exists(dir / (".a.dds.qrvl-tmp-" + live + "-bbbbbb")));
    EXPECT_TRUE(fs::exists(dir / ".a.dds.qrvl-tmp-abcdef"));
    // Seven files were written and three went, which leaves a.dds, b.dds, the live writer's file
    // and the name without a process id.
    EXPECT_EQ(entries(dir), 4u);
    fs::remove_all(dir);
}

// The walk over a whole data folder: dead files and a dead preview folder at any depth go,
// a live writer's, the user's and everything behind a link stay.
TEST(TempFiles, TheWalkBelowSettlesEveryFolderAndFollowsNoLink)
{
    const fs::path dir = makeTempFolder();
    const fs::path outside = makeTempFolder();
    const std::string dead = std::to_string(deadPid());
    const std::string live = std::to_string(::getpid());
    // The folder's own name has the temporary form with a dead writer, so it goes with its
    // content, although mesh.nif is an ordinary name.
    const fs::path preview = dir / "preview" / (".copy.qrvl-tmp-" + dead + "-p1p2p3");
    for (const fs::path& folder : {dir / "BSA", dir / "backups" / "20270101-000000" / "files" / "Data",
                                   preview, outside, dir / ".hidden"})
        fs::create_directories(folder);
    const std::vector<fs::path> goes = {
        dir / "BSA" / (".script.qrvl-tmp-" + dead + "-aaaaaa"),
        dir / "backups" / "20270101-000000" / "files" / "Data" / (".X.bsa.qrvl-tmp-" + dead + "-bbbbbb"),
        dir / ".hidden" / (".y.qrvl-tmp-" + dead + "-cccccc"),
        preview / "mesh.nif",
    };
    const std::vector<fs::path> stays = {
        dir / "BSA" / (".script.qrvl-tmp-" + live + "-dddddd"),
        dir / "backups" / "20270101-000000" / "files" / "Data" / "X.bsa",
        outside / (".z.qrvl-tmp-" + dead + "-eeeeee"),
        outside / "kept.txt",
    };
    for (const auto& file : goes)
        writeText(file, "x");
    for (const auto& file : stays)
        writeText(file, "x");
    // The target holds a dead writer's file that would be deleted if the walk went through the
    // link.
    fs::create_directory_symlink(outside, dir / "linked");
    // This link lies inside the folder that is removed. Removing it must delete the link itself
    // and leave what it points to.
    fs::create_directory_symlink(outside, preview / "link-out");

    // Three dead files plus the preview folder make four; the folder and its mesh.nif together
    // count once.
    EXPECT_EQ(qrvl::settleDeadTempFilesBelow(dir), 4);
    // symlink_status does not follow links, so even a dangling link left in one of these places
    // would count as existing.
    for (const auto& file : goes)
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    EXPECT_FALSE(fs::exists(fs::symlink_status(preview)));
    for (const auto& file : stays)
        EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::is_symlink(dir / "linked"));
    fs::remove_all(dir);
    fs::remove_all(outside);
}

// An orphaned tool that has ended waits for the system to reap it; it writes nothing more,
// so its files are dead although its id still answers.
TEST(TempFiles, AWriterThatEndedButIsNotReapedIsGone)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    // Ended once waitid sees it, left unreaped (WNOWAIT).
    siginfo_t info {};
    // waitid blocks until the child has ended, and WNOWAIT leaves it a zombie for the checks
    // below.
    ASSERT_EQ(::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
    // Signal 0 delivers nothing and just asks whether the id exists. It succeeds for a zombie, so
    // processGone needs more than this call to tell an ended writer.
    EXPECT_EQ(::kill(child, 0), 0) << "still answers";
    EXPECT_TRUE(qrvl::processGone(child));
    EXPECT_FALSE(qrvl::processGone(::getpid()));
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(qrvl::processGone(child));
}

TEST(TempFiles, FinishedRewriteReachesEveryHardLink)
{
    const fs::path dir = makeTempFolder();
    fs::create_directories(dir / "staging");
    fs::create_directories(dir / "Data");
    // The old text is the longer one, so a rewrite that did not also shorten the file would leave
    // its tail behind.
    writeText(dir / "staging" / "t.dds", "old bytes, longer than the new ones");
    fs::create_hard_link(dir / "staging" / "t.dds", dir / "Data" / "t.dds");
    const std::string dead = std::to_string(deadPid());
    writeText(dir / "Data" / (".t.dds.qrvl-put-" + dead + "-xxxxxx"), "new bytes");
    EXPECT_EQ(qrvl::settleDeadTempFiles(dir / "Data"), 1);
    // Read through the other name: renaming the put file over Data/t.dds would have left the old
    // bytes here.
    EXPECT_EQ(readText(dir / "staging" / "t.dds"), "new bytes");
    EXPECT_EQ(fs::hard_link_count(dir / "Data" / "t.dds"), 2u);
    EXPECT_EQ(entries(dir / "Data"), 1u);
    fs::remove_all(dir);
}

TEST(AtomicFile, HardLinkedFileIsRewrittenForEveryLink)
{
    const fs::path dir = makeTempFolder();
    writeText(dir / "staging.dds", "old");
    fs::create_hard_link(dir / "staging.dds", dir / "deployed.dds");
    struct stat before {};
    ::stat((dir / "deployed.dds").c_str(), &before);
    ASSERT_TRUE(qrvl::writeFileAtomically(dir / "deployed.dds", std::string_view("new and longer content")).ok);
    EXPECT_EQ(readText(dir / "staging.dds"), "new and longer content");
    EXPECT_EQ(readText(dir / "deployed.dds"), "new and longer content");
    struct stat after {};
    ::stat((dir / "deployed.dds").c_str(), &after);
    // The same inode shows that the content was rewritten in place. A rename would have put a new
    // file under one name and parted the two.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    // Now from the other name and with shorter content: 5 bytes over 22, so the remaining 17 have
    // to be cut off.
    ASSERT_TRUE(qrvl::writeFileAtomically(dir / "staging.dds", std::string_view("short")).ok);
    EXPECT_EQ(readText(dir / "deployed.dds"), "short");
    EXPECT_EQ(entries(dir), 2u);
    fs::remove_all(dir);
}

TEST(AtomicFile, ReplacedFileKeepsOwnerGroupAndMode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const fs::path dir = makeTempFolder();
    const fs::path single = dir / "single.dds";
    const fs::path linked = dir / "linked.dds";
    for (const fs::path& p : {single, linked}) {
        writeText(p, "old");
        ASSERT_EQ(::chown(p.c_str(), 1234, 2345), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    }
    // The second name raises the link count to 2, so the loop below covers both ways of writing:
    // single.dds with one name and linked.dds with two.
    fs::create_hard_link(linked, dir / "other.dds");
    for (const fs::path& p : {single, linked}) {
        ASSERT_TRUE(qrvl::writeFileAtomically(p, std::string_view("new")).ok) << p;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The test runs as root here, so a newly made file would belong to root unless the owner
        // is carried over.
        EXPECT_EQ(st.st_uid, 1234u) << p;
        EXPECT_EQ(st.st_gid, 2345u) << p;
        // The mask takes off the file type bits that st_mode also holds.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
        EXPECT_EQ(readText(p), "new");
    }
    fs::remove_all(dir);
}
