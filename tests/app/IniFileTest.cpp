/*
 * Checks the ini classes against real files in temporary folders: reading, writing in place,
 * deleting, typed values and failures. Most tests write a file's exact text, act through one
 * object, and then compare both the text on disk and what the object, or a fresh one on the same
 * path, reads back. That double check matters because an IniFile keeps a parsed copy, which must
 * follow its own writes as well as changes made by others. MemIniFile differs in that its edits
 * reach the disk with UpdateFile, and RegistryIniFile maps a registry key to a file.
 */
#include "app/IniFile.h"
#include "app/ThreadsafeInifile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace qrvl {
namespace {

using test::readText;
using test::TempFolder;
using test::writeText;

struct ReadCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    const char* expected; // "<default>" when the default comes back
};

TEST(IniFile, ReadsTheProfileFormat)
{
    // Where a name occurs twice the first one counts, for keys and sections alike: "Key=1"
    // followed by "key=2" reads as 1. One matching pair of quotes is removed, which keeps the
    // blanks inside it.
    const ReadCase cases[] = {
        {"plain", "[Main]\nKey=Value\n", "Main", "Key", "Value"},
        {"names without regard to case", "[main]\nKEY=Value\n", "MAIN", "key", "Value"},
        {"blanks around names and values", "  [ Main ]  \n  Key   =  Some Value  \n", "Main", "Key", "Some Value"},
        {"double quotes stripped", "[Main]\nKey=\" padded \"\n", "Main", "Key", " padded "},
        {"single quotes stripped", "[Main]\nKey='x'\n", "Main", "Key", "x"},
        {"unmatched quotes kept", "[Main]\nKey=\"x'\n", "Main", "Key", "\"x'"},
        {"CR LF lines", "[Main]\r\nKey=Value\r\nOther=2\r\n", "Main", "Key", "Value"},
        {"no final line break", "[Main]\nKey=Value", "Main", "Key", "Value"},
        {"byte-order mark", "\xEF\xBB\xBF[Main]\nKey=Value\n", "Main", "Key", "Value"},
        {"lines before the first section ignored", "Key=Outside\n[Main]\nOther=1\n", "Main", "Key", "<default>"},
        {"revision line before sections", "12\n[DDS]\nA=1\n", "DDS", "A", "1"},
        {"lines without = ignored", "[Main]\nKey\nKey=Real\n", "Main", "Key", "Real"},
        {"first of two keys", "[Main]\nKey=1\nkey=2\n", "Main", "Key", "1"},
        {"first of two sections", "[Main]\nKey=1\n[MAIN]\nKey=2\n", "Main", "Key", "1"},
        {"value with =", "[Main]\nKey=a=b\n", "Main", "Key", "a=b"},
        {"empty value", "[Main]\nKey=\n", "Main", "Key", ""},
        {"other section", "[Main]\nKey=1\n[Two]\nX=2\n", "Two", "Key", "<default>"},
        {"missing section", "[Main]\nKey=1\n", "None", "Key", "<default>"},
        {"UTF-8 value", "[Main]\nPathToSkyrim=/home/jörg/Spiele/\n", "Main", "PathToSkyrim", "/home/jörg/Spiele/"},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".ini");
        writeText(path, c.text);
        IniFile ini(path);
        // The marker keeps a missing key apart from an empty value: "Key=" must give an empty
        // string, not the default.
        const std::string expected = std::string(c.expected) == "<default>" ? "NOHASH" : c.expected;
        EXPECT_EQ(ini.ReadString(c.section, c.key, "NOHASH"), expected);
    }
}

TEST(IniFile, MissingFileReadsAsEmptyAndFirstWriteCreatesIt)
{
    TempFolder dir;
    IniFile ini(dir / "hashes.ini");
    EXPECT_EQ(ini.ReadString("MD5", "a", "NOHASH"), "NOHASH");
    // Asking again with another default must give that default, so the first miss may not be
    // remembered as a value.
    EXPECT_EQ(ini.ReadString("MD5", "a", "NULL"), "NULL");
    EXPECT_FALSE(ini.SectionExists("MD5"));
    // Deleting from a file that does not exist is no error and must not create it; the first
    // WriteString does that.
    ini.DeleteKey("MD5", "a");
    ini.EraseSection("MD5");
    EXPECT_FALSE(std::filesystem::exists(dir / "hashes.ini"));

    ini.WriteString("MD5", "textures\\a.dds", "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(readText(dir / "hashes.ini"), "[MD5]\ntextures\\a.dds=0123456789ABCDEF0123456789ABCDEF\n");
}

// One write, with the whole text of the file before and after it, so that a changed line ending or
// a lost neighbour shows up.
struct WriteCase {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

TEST(IniFile, WritesReplaceInPlaceAppendToSectionOrAddSection)
{
    // A replaced key keeps the spelling it has in the file, here "Key" although "key" was written.
    // A new key goes behind the last key of its section, before any blank line, and new lines take
    // the file's own line ending.
    const WriteCase cases[] = {
        {"same length in place", "[Main]\nKey=aaa\nNext=1\n", "Main", "key", "bbb", "[Main]\nKey=bbb\nNext=1\n"},
        {"longer value", "[Main]\nKey=a\nNext=1\n", "Main", "Key", "bbbb", "[Main]\nKey=bbbb\nNext=1\n"},
        {"shorter value keeps CR LF", "[Main]\r\nKey=aaaa\r\nNext=1\r\n", "Main", "Key", "b",
         "[Main]\r\nKey=b\r\nNext=1\r\n"},
        {"new key in last section", "[Main]\nA=1\n", "Main", "B", "2", "[Main]\nA=1\nB=2\n"},
        {"new key without final line break", "[Main]\nA=1", "Main", "B", "2", "[Main]\nA=1\nB=2\n"},
        {"new key in a middle section", "[One]\nA=1\n\n[Two]\nB=2\n", "ONE", "C", "3",
         "[One]\nA=1\nC=3\n\n[Two]\nB=2\n"},
        {"new section at the end", "[One]\r\nA=1\r\n", "Two", "B", "2", "[One]\r\nA=1\r\n[Two]\r\nB=2\r\n"},
        {"section into file with only a preamble", "note\n", "Main", "A", "1", "note\n[Main]\nA=1\n"},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".ini");
        writeText(path, c.before);
        IniFile ini(path);
        ini.ReadString("x", "y", ""); // parse before the write, as a running store would have
        ini.WriteString(c.section, c.key, c.value);
        EXPECT_EQ(readText(path), c.after);
        // The first read checks the copy in memory after the write, the second parses the file
        // anew; both must agree.
        EXPECT_EQ(ini.ReadString(c.section, c.key, "?"), c.value);
        EXPECT_EQ(IniFile(path).ReadString(c.section, c.key, "?"), c.value);
    }
}

// Several keys at once leave the file WriteString would have left one key after the other,
// in one write where each key keeps its length or is new in the last section; the copy in
// memory stays in step (read back, then written again in place).
TEST(IniFile, WritesOfSeveralKeysMatchOneByOne)
{
    using Values = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        const char* before;
        const char* section;
        Values values;
    };
    // The order of values matters when a name repeats: B=2 is appended, then b=3 replaces its
    // value, which leaves a single line "B=3".
    const Case cases[] = {
        {"in place and appended", "[MD5]\nA=aaa\nB=bbb\n", "MD5", {{"b", "ccc"}, {"C", "ddd"}, {"D", "eee"}}},
        {"appended without final line break", "[MD5]\nA=1", "MD5", {{"B", "2"}, {"C", "3"}}},
        {"CR LF", "[MD5]\r\nA=1\r\n", "MD5", {{"B", "2"}, {"A", "9"}}},
        {"a value of another length", "[MD5]\nA=1\n", "MD5", {{"B", "2"}, {"A", "99"}}},
        {"a middle section", "[MD5]\nA=1\n[Other]\nX=1\n", "MD5", {{"B", "2"}, {"C", "3"}}},
        {"a new section", "[Other]\nX=1\n", "MD5", {{"B", "2"}, {"C", "3"}}},
        {"the same key twice", "[MD5]\nA=1\n", "MD5", {{"B", "2"}, {"b", "3"}}},
        {"one key", "[MD5]\nA=1\n", "MD5", {{"B", "2"}}},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto batch = dir / (std::string(c.name) + ".batch.ini");
        const auto single = dir / (std::string(c.name) + ".single.ini");
        writeText(batch, c.before);
        writeText(single, c.before);
        IniFile ini(batch);
        // Loads the file before the batch, so WriteStrings has to update an existing copy and not
        // merely parse the result later.
        ini.ReadString("x", "y", "");
        ini.WriteStrings(c.section, c.values);
        IniFile one(single);
        for (const auto& [key, value] : c.values)
            one.WriteString(c.section, key, value);
        EXPECT_EQ(readText(batch), readText(single));
        for (const auto& [key, value] : c.values)
            EXPECT_EQ(IniFile(batch).ReadString(c.section, key, "?"), ini.ReadString(c.section, key, "?")) << key;
        // A second batch on the same object works from the positions left by the first. If those
        // were off, replacing A or appending E would damage the text, and the comparison with the
        // single writes would show it.
        ini.WriteStrings(c.section, {{"A", "Z"}, {"E", "5"}});
        one.WriteString(c.section, "A", "Z");
        one.WriteString(c.section, "E", "5");
        EXPECT_EQ(readText(batch), readText(single));
        EXPECT_EQ(ini.ReadString(c.section, "E", "?"), "5");
    }
}

TEST(IniFile, RefusesNamesAndValuesThatWouldBreakTheFile)
{
    TempFolder dir;
    IniFile ini(dir / "a.ini");
    // A line break, a "=" in a key, a "]" in a section name or a blank key would read back as
    // something else, so each is refused.
    EXPECT_THROW(ini.WriteString("Main", "Key", "two\nlines"), IniError);
    EXPECT_THROW(ini.WriteString("Main", "a=b", "1"), IniError);
    EXPECT_THROW(ini.WriteString("Ma]in", "Key", "1"), IniError);
    EXPECT_THROW(ini.WriteString("Main", "  ", "1"), IniError);
    // The refusals come before the disk is touched, so no empty file is left, and the object can
    // still be used afterwards.
    EXPECT_FALSE(std::filesystem::exists(dir / "a.ini"));
    ini.WriteString("Main", "Key", "ok");
    EXPECT_EQ(ini.ReadString("Main", "Key", ""), "ok");
}

TEST(IniFile, SeesChangesMadeByOthers)
{
    TempFolder dir;
    const auto path = dir / "settings.ini";
    IniFile ini(path);
    ini.WriteString("Main", "Language", "de.lng");
    writeText(path, "[Main]\nLanguage=ru.lng\nMSN=1\n");
    EXPECT_EQ(ini.ReadString("Main", "Language", ""), "ru.lng");
    EXPECT_EQ(ini.ReadString("Main", "MSN", ""), "1");
    // Replaced by rename (a new file in its place) with the same size.
    writeText(dir / "other.ini", "[Main]\nLanguage=pl.lng\nMSN=0\n");
    std::filesystem::rename(dir / "other.ini", path);
    EXPECT_EQ(ini.ReadString("Main", "Language", ""), "pl.lng");
    // The write must start from the renamed file's text. Working from an older copy would bring
    // back ru.lng or put the new value at a wrong place.
    ini.WriteString("Main", "MSN", "1");
    EXPECT_EQ(readText(path), "[Main]\nLanguage=pl.lng\nMSN=1\n");
    // A file that has gone reads as empty; the copy in memory must not go on answering for it.
    std::filesystem::remove(path);
    EXPECT_EQ(ini.ReadString("Main", "Language", "gone"), "gone");
}

// Every way another process can change the file, made by a second process after this one
// has read it, is seen by the next read: even a file rewritten to the same size with its
// modification time put back, in place or by a rename over it. Also through the shared
// store, whose readers check the file without its lock.
TEST(IniFile, SeesEveryChangeAnotherProcessMakes)
{
    struct Case {
        const char* name;
        bool rename;   // else written in place
        bool keepTime; // the old modification time put back
    };
    const Case cases[] = {
        { "in place, same size, same time", false, true },
        { "renamed over it, same size, same time", true, true },
        { "in place, same size", false, false },
        { "renamed over it, same size", true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const auto path = dir / "hashes.ini";
        writeText(path, "[MD5]\na=AAAA\n");
        IniFile ini(path);
        ASSERT_EQ(ini.ReadString("MD5", "a", ""), "AAAA");
        TThreadsafeInifile store(path.string(), itInifile);
        ASSERT_EQ(store.ReadString("MD5", "a", ""), "AAAA");
        ASSERT_EQ(store.ReadString("MD5", "a", ""), "AAAA"); // answered from the copy

        // A real second process makes the change, so nothing in this one can learn of it except
        // from the file. The child leaves through _exit, which skips the destructors and the test
        // framework's own ending in the forked copy.
        const pid_t child = ::fork();
        if (child == 0) {
            struct stat old {};
            ::stat(path.c_str(), &old);
            // Exactly as long as the old text, 13 bytes, so comparing sizes reveals nothing.
            const std::string text = "[MD5]\na=BBBB\n";
            const auto target = c.rename ? dir / "new.ini" : path;
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0)
                ::close(fd);
            const timespec times[2] = { old.st_atim, old.st_mtim };
            // The old times are put back after the write, and before any rename. The system still
            // moves the file's change time, which utimensat cannot set, and a rename also brings
            // in another inode, so there is something left to notice.
            const bool timed = !c.keepTime || ::utimensat(AT_FDCWD, target.c_str(), times, 0) == 0;
            const bool moved = !c.rename || ::rename(target.c_str(), path.c_str()) == 0;
            ::_exit(written && timed && moved ? 0 : 1);
        }
        int status = 0;
        // Waiting first makes sure the change is complete before the reads below. A child that
        // failed stops the test here, since those reads would then prove nothing.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(ini.ReadString("MD5", "a", ""), "BBBB");
        EXPECT_EQ(store.ReadString("MD5", "a", ""), "BBBB");
    }
}

TEST(IniFile, ALinkedFileStaysALink)
{
    // Replacing the file by a rename onto the link's own path would turn the link into a plain
    // file and leave the real one unchanged. Both ways of writing are tried, and the new text must
    // arrive in the real file.
    TempFolder dir;
    writeText(dir / "real" / "settings.ini", "[Main]\nKey=1\n");
    std::filesystem::create_symlink(dir / "real" / "settings.ini", dir / "settings.ini");
    IniFile ini(dir / "settings.ini");
    ini.WriteString("Main", "Key", "longer"); // a whole-file rewrite
    ini.WriteString("Main", "New", "2");      // an append
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "settings.ini"));
    EXPECT_EQ(readText(dir / "real" / "settings.ini"), "[Main]\nKey=longer\nNew=2\n");
}

TEST(IniFile, DeleteKeyEraseSectionAndReadSection)
{
    TempFolder dir;
    const auto path = dir / "hashes.ini";
    // The section occurs twice, spelled differently. ReadSection lists the first, so "late" is
    // missing from the keys, while EraseSection further down removes both and leaves [Other]
    // alone.
    writeText(path, "[MD5]\nb=1\nA=2\nc=3\n[Other]\nx=1\n[md5]\nlate=1\n");
    IniFile ini(path);
    std::vector<std::string> keys;
    ini.ReadSection("md5", keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "A", "c"}));
    ini.DeleteKey("MD5", "a");
    // Deleting a key that is not there is quietly accepted.
    ini.DeleteKey("MD5", "missing");
    EXPECT_EQ(ini.ReadString("MD5", "A", "NOHASH"), "NOHASH");
    ini.ReadSection("MD5", keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "c"}));
    // A fresh object shows that the deletion reached the disk and not just the copy in memory.
    EXPECT_EQ(IniFile(path).ReadString("MD5", "A", "NOHASH"), "NOHASH");
    ini.WriteString("MD5", "A", "9"); // a deleted key comes back at the end of its section
    ini.ReadSection("MD5", keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "c", "A"}));

    std::vector<std::string> values;
    ini.ReadSectionValues("MD5", values);
    EXPECT_EQ(values, (std::vector<std::string>{"b=1", "c=3", "A=9"}));

    ini.EraseSection("MD5"); // every section of that name
    ini.EraseSection("None");
    EXPECT_FALSE(ini.SectionExists("MD5"));
    EXPECT_EQ(readText(path), "[Other]\nx=1\n");
    std::vector<std::string> sections;
    ini.ReadSections(sections);
    EXPECT_EQ(sections, std::vector<std::string>{"Other"});
}

TEST(IniFile, ManyKeysKeepFileOrderAndDeletionsCompact)
{
    TempFolder dir;
    const auto path = dir / "hashes.ini";
    // Enough lines for about 311 KB of text, far above the size limit checked after the deletions.
    constexpr int kKeys = 6000;
    {
        std::string text = "[MD5]\n";
        for (int i = 0; i < kKeys; ++i)
            text += "textures\\f" + std::to_string(i) + ".dds=0123456789ABCDEF0123456789ABCDEF\n";
        writeText(path, text);
    }
    IniFile ini(path, false);
    std::vector<std::string> keys;
    ini.ReadSection("MD5", keys);
    // Stops the test on a wrong count, because the loop below indexes keys up to kKeys.
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i)
        ASSERT_EQ(keys[i], "textures\\f" + std::to_string(i) + ".dds");

    // The even keys go in one batch, in upper case to test matching without regard to case, and
    // the odd ones one at a time. Both ways of deleting thus work on the same file in turn.
    std::vector<std::string> even;
    for (int i = 0; i < kKeys; i += 2)
        even.push_back("TEXTURES\\F" + std::to_string(i) + ".DDS");
    ini.DeleteKeys("MD5", even);
    for (int i = 1; i < kKeys; i += 2)
        ini.DeleteKey("MD5", "textures\\f" + std::to_string(i) + ".dds");
    ini.ReadSection("MD5", keys);
    EXPECT_TRUE(keys.empty());
    // Blanked lines do not pile up: the file was compacted along the way.
    EXPECT_LT(std::filesystem::file_size(path), 64u * 1024 + 100u);
    // The write and the fresh read check that positions are still right after the compaction.
    ini.WriteString("MD5", "meshes\\a.nif", "0123456789ABCDEF0123456789ABCDEF");
    IniFile fresh(path);
    fresh.ReadSection("MD5", keys);
    EXPECT_EQ(keys, std::vector<std::string>{"meshes\\a.nif"});
}

TEST(IniFile, WriteFailuresReachTheCallerAndTheStoreStaysUsable)
{
    TempFolder dir;
    // The folder is missing.
    IniFile gone(dir / "missing" / "hashes.ini");
    EXPECT_THROW(gone.WriteString("MD5", "a", "1"), IniError);
    std::filesystem::create_directory(dir / "missing");
    gone.WriteString("MD5", "a", "1");
    EXPECT_EQ(gone.ReadString("MD5", "a", ""), "1");

    // A folder stands in the file's place: reads give the default, writes fail.
    std::filesystem::create_directory(dir / "folder.ini");
    IniFile folder(dir / "folder.ini");
    EXPECT_EQ(folder.ReadString("Main", "Key", "def"), "def");
    EXPECT_THROW(folder.WriteString("Main", "Key", "1"), IniError);
    // Erasing throws here even though the section was never there, unlike on a missing file, where
    // it does nothing.
    EXPECT_THROW(folder.EraseSection("Main"), IniError);

    // A device that is always full.
    if (std::filesystem::exists("/dev/full")) {
        IniFile full("/dev/full");
        EXPECT_THROW(full.WriteString("Main", "Key", "1"), IniError);
        // The value that could not be stored must not be readable afterwards, so a failed write
        // leaves no trace in memory either.
        EXPECT_EQ(full.ReadString("Main", "Key", "def"), "def");
    }
}

TEST(IniFile, FolderRemovedUnderneathIsAnErrorNotACrash)
{
    TempFolder dir;
    const auto path = dir / "settings.ini";
    writeText(path, "[Main]\nKey=1\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("Main", "Key", ""), "1");
    // The object has already read the file, so this shows that neither the write nor the read
    // relies on the old copy: the read gives "def", not the earlier "1".
    std::filesystem::remove_all(dir.path());
    EXPECT_THROW(ini.WriteString("Main", "Key", "longer"), IniError);
    EXPECT_EQ(ini.ReadString("Main", "Key", "def"), "def");
    std::filesystem::create_directories(dir.path());
    // With the folder back, the write starts a new file holding just this key.
    ini.WriteString("Main", "Key", "2");
    EXPECT_EQ(readText(path), "[Main]\nKey=2\n");
}

TEST(IniFile, TypedValues)
{
    TempFolder dir;
    IniFile ini(dir / "t.ini");
    ini.WriteInteger("S", "i", -42);
    ini.WriteBool("S", "b", true);
    ini.WriteFloat("S", "f", 0.1);
    // Dates are days counted from 1899-12-30 with the time as a fraction of a day: 2.0 is
    // 1900-01-01, and 0.75 is 18:00:00 because 0.75 times 24 is 18.
    ini.WriteDateTime("S", "dt", 45000.5); // 2023-03-15 12:00:00
    ini.WriteDate("S", "d", 2.0);
    ini.WriteTime("S", "t", 0.75);
    EXPECT_EQ(ini.ReadString("S", "i", ""), "-42");
    EXPECT_EQ(ini.ReadString("S", "b", ""), "1");
    EXPECT_EQ(ini.ReadString("S", "dt", ""), "2023-03-15 12:00:00");
    EXPECT_EQ(ini.ReadString("S", "d", ""), "1900-01-01");
    EXPECT_EQ(ini.ReadString("S", "t", ""), "18:00:00");
    EXPECT_EQ(ini.ReadInteger("S", "i", 0), -42);
    EXPECT_TRUE(ini.ReadBool("S", "b", false));
    EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "f", 0), 0.1);
    EXPECT_DOUBLE_EQ(ini.ReadDateTime("S", "dt", 0), 45000.5);
    EXPECT_DOUBLE_EQ(ini.ReadDate("S", "d", 0), 2.0);
    EXPECT_DOUBLE_EQ(ini.ReadTime("S", "t", 0), 0.75);

    // Text that is not wholly a number gives the caller's default; "12x" must not be read as 12.
    ini.WriteString("S", "bad", "12x");
    EXPECT_EQ(ini.ReadInteger("S", "bad", 7), 7);
    EXPECT_TRUE(ini.ReadBool("S", "bad", true));
    EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "bad", 1.5), 1.5);
    EXPECT_DOUBLE_EQ(ini.ReadDate("S", "bad", 3.0), 3.0);
    // Well formed but not a real day, so the default comes back instead of a date moved into
    // March.
    ini.WriteString("S", "feb30", "2023-02-30");
    EXPECT_DOUBLE_EQ(ini.ReadDate("S", "feb30", 3.0), 3.0);
    // The default is false, so true can come only from the stored "2": reading accepts more than
    // the "1" that WriteBool stores.
    ini.WriteString("S", "two", "2");
    EXPECT_TRUE(ini.ReadBool("S", "two", false));
    EXPECT_TRUE(ini.ValueExists("s", "TWO"));
    EXPECT_FALSE(ini.ValueExists("S", "none"));
}

TEST(MemIniFile, WorksOnACopyUntilUpdateFile)
{
    TempFolder dir;
    const auto path = dir / "m.ini";
    writeText(path, "[Main]\nKey=\"1\"\nOther=2\n");
    MemIniFile ini(path);
    EXPECT_EQ(ini.ReadString("main", "key", ""), "1");
    ini.WriteString("Main", "Key", "3");
    ini.WriteString("New", "A", "x");
    ini.DeleteKey("Main", "Other");
    // After two writes and a deletion the file must still hold its old text, quotes included;
    // UpdateFile then writes all three changes together.
    EXPECT_EQ(readText(path), "[Main]\nKey=\"1\"\nOther=2\n");
    ini.UpdateFile();
    EXPECT_EQ(readText(path), "[Main]\nKey=3\n[New]\nA=x\n");
    EXPECT_TRUE(ini.SectionExists("NEW"));
    ini.EraseSection("new");
    EXPECT_FALSE(ini.SectionExists("New"));

    // Without a file the object starts empty and accepts writes. The missing folder is reported
    // when UpdateFile tries to save.
    MemIniFile missing(dir / "none" / "m.ini");
    EXPECT_EQ(missing.ReadString("a", "b", "d"), "d");
    missing.WriteString("a", "b", "c");
    EXPECT_THROW(missing.UpdateFile(), IniError);
}

TEST(RegistryIniFile, KeepsKeysUnderTheUserConfigFolder)
{
    TempFolder dir;
    // Points the user's config folder at the temporary one, so the test does not depend on real
    // settings.
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    // Each part of the key becomes a folder, except the last, which names the ini file.
    EXPECT_EQ(RegistryIniFile::fileForKey("Software\\Quarvell\\Test"),
              dir / "Quarvell" / "registry" / "Software" / "Quarvell" / "Test.ini");
    // A key without any part names no file, and the parts "." and ".." could lead to a different
    // folder than the key says, so all of these are refused.
    for (const char* bad : {"", "\\", "Software\\..\\x", "a/./b"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(RegistryIniFile::fileForKey(bad), IniError);
    }
    {
        RegistryIniFile reg("Software\\Quarvell", 0x2001F);
        reg.WriteString("Sub", "Value", "1");
    }
    // The first object is gone by now, so the value must come from what it stored. Section and
    // value names again match in any letter case.
    RegistryIniFile again("Software\\Quarvell", 0x2001F);
    EXPECT_EQ(again.ReadString("sub", "value", ""), "1");
}

} // namespace
} // namespace qrvl
