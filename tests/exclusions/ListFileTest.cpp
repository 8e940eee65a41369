/*
 * Checks the way of an exclusion list from bytes to lines and back: splitting, recognising the
 * encoding, saving, and reading or writing on disk. The encoding found on reading travels with the
 * lines and is used again on saving, so a file keeps its form. Disk failures come back as false
 * with a text in the error string. The last test ties this to the rules through UserListFile,
 * which connects one file with one mask list.
 */
#include "exclusions/Exclusions.h"
#include "exclusions/ListFile.h"

#include "common/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

TEST(ListFile, SplitLinesLikeTextLists)
{
    // CR LF, a lone LF and a lone CR each end a line, and a break at the very end opens no further
    // one. So " a \n\n" gives two lines, the second empty, and the blanks around the a are kept.
    EXPECT_EQ(SplitLines(""), Lines {});
    EXPECT_EQ(SplitLines("a"), Lines {"a"});
    EXPECT_EQ(SplitLines("a\r\n"), Lines {"a"});
    EXPECT_EQ(SplitLines("a\r\n\r\nb"), (Lines {"a", "", "b"}));
    EXPECT_EQ(SplitLines("a\nb\rc\r\n"), (Lines {"a", "b", "c"}));
    EXPECT_EQ(SplitLines(" a \n\n"), (Lines {" a ", ""}));
}

struct EncodingCase {
    const char* name;
    // A std::string, since UTF-16 text holds zero bytes at which a plain character pointer would
    // end. Those rows pass their length for the same reason: 2 bytes of mark, then lines of 22, 6
    // and 8 bytes with their CR LF, 38 in all.
    std::string bytes;
    TextEncoding encoding;
};

// A Latin-1 letter, a character beyond Latin-1 (U+20AC) and one outside the BMP
// (U+1F600, a surrogate pair in UTF-16).
const Lines kLines {"\xC3\xA9\\water\\*", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};

class ListFileEncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(ListFileEncodingTest, DecodesAndSavesInTheSameEncoding)
{
    const EncodingCase& c = GetParam();
    const ListFileText decoded = DecodeListText(c.bytes);
    EXPECT_EQ(decoded.encoding, c.encoding);
    EXPECT_EQ(decoded.lines, kLines);
    // Comparing with the original bytes also proves that the mark is written again and that the
    // last line gets its CR LF.
    EXPECT_EQ(EncodeListText(decoded.lines, decoded.encoding), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Encodings, ListFileEncodingTest,
    testing::Values(
        EncodingCase {"Locale", "\xC3\xA9\\water\\*\r\n\xE2\x82\xAC\r\n\xF0\x9F\x98\x80\r\n", TextEncoding::Locale},
        EncodingCase {"Utf8Bom", "\xEF\xBB\xBF\xC3\xA9\\water\\*\r\n\xE2\x82\xAC\r\n\xF0\x9F\x98\x80\r\n",
            TextEncoding::Utf8Bom},
        EncodingCase {"Utf16LE",
            std::string("\xFF\xFE\xE9\0\\\0w\0a\0t\0e\0r\0\\\0*\0\r\0\n\0\xAC\x20\r\0\n\0\x3D\xD8\x00\xDE\r\0\n\0", 38),
            TextEncoding::Utf16LE},
        EncodingCase {"Utf16BE",
            std::string("\xFE\xFF\0\xE9\0\\\0w\0a\0t\0e\0r\0\\\0*\0\r\0\n\x20\xAC\0\r\0\n\xD8\x3D\xDE\x00\0\r\0\n", 38),
            TextEncoding::Utf16BE}),
    [](const testing::TestParamInfo<EncodingCase>& p) { return p.param.name; });

TEST(ListFile, DamagedUtf16BecomesReplacementCharacters)
{
    // A lone high surrogate, then an odd trailing byte.
    const ListFileText decoded = DecodeListText(std::string("\xFF\xFE\x3D\xD8" "a\0" "b", 7));
    // Of the 7 bytes, 2 are the mark. D83D is followed by an a instead of a low surrogate and
    // becomes U+FFFD, the a survives, and the single byte left over becomes a second U+FFFD.
    EXPECT_EQ(decoded.lines, Lines {"\xEF\xBF\xBD" "a\xEF\xBF\xBD"});
}

class ListFileDiskTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("qrvl-listfile-" + std::to_string(::getpid()));
        // Process ids are reused, so a folder left by an aborted run could otherwise bring old
        // files into a test.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_F(ListFileDiskTest, MissingFileIsAnEmptyListAndSaveCreatesIt)
{
    ListFileText list;
    std::string error;
    ASSERT_TRUE(ReadListFile(m_dir / "exclusions.txt", list, &error)) << error;
    EXPECT_TRUE(list.lines.empty());
    // Without any bytes to judge by, the encoding falls back to Locale, and the save below uses
    // it.
    EXPECT_EQ(list.encoding, TextEncoding::Locale);

    list.lines = {"*\\a\\*", "", "b"};
    ASSERT_TRUE(WriteListFile(m_dir / "exclusions.txt", list, &error)) << error;
    ListFileText back;
    ASSERT_TRUE(ReadListFile(m_dir / "exclusions.txt", back));
    EXPECT_EQ(back.lines, list.lines);
}

TEST_F(ListFileDiskTest, UnwritableTargetReportsAndKeepsNothingHalfWritten)
{
    fs::create_directories(m_dir / "exclusions.txt"); // a folder in the file's place
    ListFileText list {{"a"}, TextEncoding::Utf16LE};
    std::string error;
    EXPECT_FALSE(WriteListFile(m_dir / "exclusions.txt", list, &error));
    EXPECT_FALSE(error.empty());
    // Unlike a missing file, which reads as an empty list, something present but unreadable is an
    // error.
    EXPECT_FALSE(ReadListFile(m_dir / "exclusions.txt", list, &error));
    // Saving does not create a missing parent folder; it fails instead.
    EXPECT_FALSE(WriteListFile(m_dir / "missing" / "exclusions.txt", list, &error));
}

} // namespace
} // namespace qrvl

namespace qrvl {
namespace {

TEST_F(ListFileDiskTest, EditorFileKeepsEncodingAndEditsTakeEffectUnsaved)
{
    const fs::path file = m_dir / "exclusions.txt";
    {
        // The inner block closes the stream, so the bytes are in the file before load() reads it.
        std::ofstream out(file, std::ios::binary);
        out << EncodeListText({"*\\one\\*"}, TextEncoding::Utf16BE);
    }
    ExclusionRules rules;
    // Works directly on the texture list inside the rules, which is why loading and editing change
    // verdicts without a further step.
    UserListFile editor(rules.userTextures(), file);
    ASSERT_TRUE(editor.load());
    EXPECT_EQ(editor.encoding(), TextEncoding::Utf16BE);
    EXPECT_TRUE(rules.isTextureExcluded("/g/one/a.dds"));

    // An edit is in effect at once, before any save.
    editor.edit({"*\\two\\*"});
    EXPECT_FALSE(rules.isTextureExcluded("/g/one/a.dds"));
    EXPECT_TRUE(rules.isTextureExcluded("/g/two/a.dds"));
    ASSERT_TRUE(editor.save());
    std::string bytes;
    ASSERT_TRUE(readWholeFile(file, bytes));
    // The edit supplied only lines; UTF-16 BE was remembered from load().
    EXPECT_EQ(bytes, EncodeListText({"*\\two\\*"}, TextEncoding::Utf16BE));

    // No file: an empty list, and the first save writes UTF-8 without a mark.
    UserListFile meshes(rules.userMeshes(), m_dir / "exclusions2.txt");
    ASSERT_TRUE(meshes.load());
    EXPECT_TRUE(rules.userMeshes().lines().empty());
    meshes.edit({"a", "b"});
    ASSERT_TRUE(meshes.save());
    ASSERT_TRUE(readWholeFile(m_dir / "exclusions2.txt", bytes));
    EXPECT_EQ(bytes, "a\r\nb\r\n");

    // A folder in the file's place: an empty list and an error, nothing crashes.
    fs::create_directories(m_dir / "bad.txt");
    UserListFile bad(rules.userMeshes(), m_dir / "bad.txt");
    std::string error;
    EXPECT_FALSE(bad.load(&error));
    EXPECT_FALSE(error.empty());
    // The mesh list still held a and b from the editor above, so the failed load emptied it rather
    // than leaving the old masks in force.
    EXPECT_TRUE(rules.userMeshes().lines().empty());
}

} // namespace
} // namespace qrvl
