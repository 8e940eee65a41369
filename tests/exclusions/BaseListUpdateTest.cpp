/*
 * Checks how a downloaded exclusion list is judged and stored, with no window and no network: the
 * answers are built by hand. The first tests take the parts one by one, namely the revision read
 * from an answer, the revision read from the stored file, and the check whether a body is a list
 * at all. The later ones hand a finished answer and a file path to FinishBaseListUpdate and
 * compare the outcome, the message and what is left in the folder. The tables run row by row, and
 * the rows for the finished update get a folder of their own.
 */
#include "exclusions/BaseListUpdate.h"

#include "../support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using Outcome = BaseListUpdateResult::Outcome;

const std::string kList = "7\r\n[DDS]\r\nexclude1=*\\lod\\*\r\n[NIF]\r\nexclude1=NULL\r\n";

TEST(BaseListUpdate, RemoteRevisionIsTheWholeFirstLineTrimmed)
{
    // A lone CR ends the line too, so "12\r[DDS]" gives "12". A blank first line gives an empty
    // revision and the next line is not tried. The literal with \x01 is split because a hex escape
    // takes every hex digit that follows, and "\x019" would be one character.
    const std::pair<std::string, std::string> cases[] = {
        { "7\r\n[DDS]", "7" },
        { "12\r\n[DDS]", "12" },
        { "123\r\n", "123" },
        { "2027-01-02\n[DDS]", "2027-01-02" },
        { "12\r[DDS]", "12" },
        { "1", "1" },
        { " 7\r\n", "7" },
        { "\t\n[DDS]", "" },
        { "", "" },
        { "ab", "ab" },
        { "\x01"
          "9",
            "9" },
        { "7 ", "7" },
    };
    for (const auto& [body, revision] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(RemoteRevision(body), revision);
    }
}

TEST(BaseListUpdate, LocalRevisionIsTheFirstStoredLineUntrimmed)
{
    test::TempFolder dir;
    const fs::path file = dir / "exclusions_base.txt";
    EXPECT_EQ(LocalRevision(file), "") << "no file";
    // Unlike the remote revision, " 7 " keeps its spaces. Byte order marks are dropped, and the
    // UTF-16 row is decoded: 2 bytes of mark and four characters of 2 bytes make the length of 10,
    // which has to be given because the text contains zero bytes.
    const std::pair<std::string, std::string> cases[] = {
        { kList, "7" },
        { " 7 \r\n[DDS]\r\n", " 7 " },
        { "", "" },
        { "\xEF\xBB\xBF"
          "12\r\n",
            "12" },
        { std::string("\xFF\xFE"
                      "1\0"
                      "2\0"
                      "\r\0\n\0",
              10),
            "12" },
        { "\r\n[DDS]\r\n", "" },
    };
    for (const auto& [content, revision] : cases) {
        SCOPED_TRACE(content);
        test::writeText(file, content);
        EXPECT_EQ(LocalRevision(file), revision);
    }
    // A folder in the file's place reads as no list.
    fs::remove(file);
    // A path that exists but cannot be read as a file must give the same empty revision as a
    // missing one.
    fs::create_directory(file);
    EXPECT_EQ(LocalRevision(file), "");
}

TEST(BaseListUpdate, OnlyABodyWithADdsOrNifSectionIsABaseList)
{
    // The section has to stand on a line of its own, in any case and with blanks around it, so
    // "exclude1=[DDS]" does not count. A body of exactly kMaxBaseListBytes is still within the
    // limit and is refused for its content; kList with that many spaces added is over it.
    const std::pair<std::string, BaseListBodyCheck> cases[] = {
        { kList, BaseListBodyCheck::Sound },
        { "3\n[nif]\nexclude1=*\\a.nif\n", BaseListBodyCheck::Sound },
        { "3\n  [DDS]  \n", BaseListBodyCheck::Sound },
        { "\xEF\xBB\xBF"
          "3\r\n[DDS]\r\n",
            BaseListBodyCheck::Sound },
        { "", BaseListBodyCheck::Empty },
        { "<html><body>Moved</body></html>", BaseListBodyCheck::NotABaseList },
        { "3\n[DDSX]\n[Main]\nexclude1=*\n", BaseListBodyCheck::NotABaseList },
        { "3\nexclude1=[DDS]\n", BaseListBodyCheck::NotABaseList },
        { std::string(kMaxBaseListBytes, 'x'), BaseListBodyCheck::NotABaseList },
        { kList + std::string(kMaxBaseListBytes, ' '), BaseListBodyCheck::TooLarge },
    };
    for (const auto& [body, check] : cases) {
        // Shortened because two of the bodies are at least kMaxBaseListBytes long.
        SCOPED_TRACE(body.substr(0, 40));
        EXPECT_EQ(CheckBaseListBody(body), check);
    }
}

struct FinishCase {
    const char* name;
    const char* stored; // nullptr: no file
    BaseListAnswer answer;
    Outcome outcome;
    std::string text;
    // The variable part that follows the fixed text, such as the new revision, "HTTP 404" or the
    // line of a bad mask.
    std::string suffix;
};

// Revisions are compared for equality and not for order: "12" replaces "123", and "A" replaces
// "a". The stored line counts untrimmed, so a stored "7 " differs from a served "7" and the list
// is written again.
TEST(BaseListUpdate, FinishStoresOnlyASoundNewRevision)
{
    using End = BaseListAnswer::End;
    const FinishCase cases[] = {
        { "same revision", "7\r\n[DDS]\r\n", { End::Completed, 200, kList }, Outcome::UpToDate, kUpToDateText,
            "" },
        { "new revision", "6\r\n[DDS]\r\n", { End::Completed, 200, kList }, Outcome::Updated, kUpdatedText,
            "7" },
        { "no stored file", nullptr, { End::Completed, 200, "12\n[NIF]\n" }, Outcome::Updated, kUpdatedText,
            "12" },
        { "case counts", "a\r\n", { End::Completed, 200, "A\n[DDS]\n" }, Outcome::Updated, kUpdatedText,
            "A" },
        { "three characters, equal", "123\r\n[DDS]\r\n", { End::Completed, 200, "123\r\n[DDS]\r\n" },
            Outcome::UpToDate, kUpToDateText, "" },
        { "three characters after two", "12\r\n[DDS]\r\n", { End::Completed, 200, "123\r\n[DDS]\r\n" },
            Outcome::Updated, kUpdatedText, "123" },
        { "two characters after three", "123\r\n[DDS]\r\n", { End::Completed, 200, "12\r\n[DDS]\r\n" },
            Outcome::Updated, kUpdatedText, "12" },
        { "ten characters, equal, line feeds only", "2027-01-02\n[DDS]\n",
            { End::Completed, 200, "2027-01-02\n[DDS]\n" }, Outcome::UpToDate, kUpToDateText, "" },
        { "ten characters, a later one", "2027-01-02\r\n[DDS]\r\n", { End::Completed, 200, "2027-01-03\n[NIF]\n" },
            Outcome::Updated, kUpdatedText, "2027-01-03" },
        { "two characters, stored without a line ending", "12", { End::Completed, 200, "12\r\n[DDS]\r\n" },
            Outcome::UpToDate, kUpToDateText, "" },
        { "two characters, served with a lone CR", "12\r\n[DDS]\r\n", { End::Completed, 200, "12\r[DDS]\r" },
            Outcome::UpToDate, kUpToDateText, "" },
        { "a malformed mask", "6\r\n",
            { End::Completed, 200, "7\r\n[DDS]\r\nexclude1=*\\lod\\*\r\nexclude2=[abc\r\n" }, Outcome::Refused,
            kBadMaskAnswerText, "line 4: Invalid mask \"[abc\": set without closing bracket at character 1" },
        { "a malformed mask in the mesh section, keys in any case", "6\r\n",
            { End::Completed, 200, "7\n[DDS]\nexclude1=*\\a.dds\n[nif]\n EXCLUDE1 = *[]\n" }, Outcome::Refused,
            kBadMaskAnswerText, "line 5: Invalid mask \"*[]\": empty set at character 2" },
        { "binary garbage around a section line", "6\r\n",
            { End::Completed, 200, std::string("\x89PNG\r\n\x1a\n\0\0[DDS]\r\nexclude1=[abc\r\n", 21) }, Outcome::Refused,
            kNotTextAnswerText, "line 2" },
        { "a mask past a gap is never read", "6\r\n",
            { End::Completed, 200, "7\r\n[DDS]\r\nexclude1=*\\a.dds\r\nexclude3=[abc\r\n" }, Outcome::Updated,
            kUpdatedText, "7" },
        { "stored line untrimmed", "7 \r\n", { End::Completed, 200, kList }, Outcome::Updated, kUpdatedText,
            "7" },
        { "not found", "6\r\n", { End::Completed, 404, kList }, Outcome::Refused, kServerErrorText,
            "HTTP 404" },
        { "server error", "6\r\n", { End::Completed, 500, "" }, Outcome::Refused, kServerErrorText,
            "HTTP 500" },
        { "empty", "6\r\n", { End::Completed, 200, "" }, Outcome::Refused, kEmptyAnswerText, "" },
        { "no sections", "6\r\n", { End::Completed, 200, "9\r\nhello\r\n" }, Outcome::Refused,
            kNotABaseListText, "" },
        { "too large", "6\r\n", { End::TooLarge, 200, kList }, Outcome::Refused, kAnswerTooLargeText, "" },
        { "failed", "6\r\n", { End::Failed, 0, "" }, Outcome::Failed, kUpdateErrorText, "" },
        { "timed out", "6\r\n", { End::TimedOut, 0, "" }, Outcome::TimedOut, "", "" },
    };
    for (const FinishCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so the count of entries at the end sees nothing from earlier
        // rows.
        test::TempFolder dir;
        const fs::path file = dir / "exclusions_base.txt";
        if (c.stored)
            test::writeText(file, c.stored);
        // Taken before the call; a row without a file has no time to compare and gets a default
        // value.
        const auto before = c.stored ? fs::last_write_time(file) : fs::file_time_type {};

        const BaseListUpdateResult result = FinishBaseListUpdate(c.answer, file);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.suffix, c.suffix);
        if (c.outcome == Outcome::Updated) {
            // The body goes to disk as received: line endings and blanks are not normalised, even
            // though the revision was trimmed for the comparison.
            EXPECT_EQ(test::readText(file), c.answer.body) << "stored byte for byte";
        } else if (c.stored) {
            EXPECT_EQ(test::readText(file), c.stored);
            EXPECT_EQ(fs::last_write_time(file), before) << "not rewritten";
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        // The condition covers both terms: one entry if a file was stored before or was written
        // now, otherwise none. A temporary file left by the write would make it one more.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            c.stored || c.outcome == Outcome::Updated ? 1 : 0)
            << "no temporary file left";
    }
}

TEST(BaseListUpdate, AListThatCannotBeStoredIsReportedAndTheOldOneStays)
{
    test::TempFolder dir;
    const fs::path file = dir / "exclusions_base.txt";
    fs::create_directory(file); // renaming a file over a folder fails
    // The folder reads as an empty revision, so "7" counts as new and the sound list gets as far
    // as being written. That is where it fails.
    const BaseListUpdateResult result
        = FinishBaseListUpdate({ BaseListAnswer::End::Completed, 200, kList }, file);
    EXPECT_EQ(result.outcome, Outcome::SaveFailed);
    EXPECT_EQ(result.text, kSaveListFailedText);
    // Searched for and not compared whole, because the suffix may hold more than the file's name,
    // such as the path of the temporary folder.
    EXPECT_NE(result.suffix.find("exclusions_base.txt"), std::string::npos) << result.suffix;
    EXPECT_TRUE(fs::is_directory(file));
}

} // namespace
} // namespace qrvl
