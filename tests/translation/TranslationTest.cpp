/*
 * Checks translation from the text helpers up to switching the language while threads use it. A
 * language file has its display name on the first line, then [text] lines, each followed by its
 * translation; a text without an entry comes back unchanged. LanguageLines holds one file,
 * translateWith looks a text up in given lines, and Translate uses the lines last passed to
 * setLanguageLines. Those are shared by the whole process, so the test that sets them ends by
 * setting null.
 */
#include "support/TempFolder.h"
#include "translation/Translation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qrvl {
namespace {

TEST(Translation, ReplaceAllAndSplitText)
{
    EXPECT_EQ(ReplaceAll("a\r\nb\r\n", "\r\n", "\\n"), "a\\nb\\n");
    EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa"); // inserted text is not searched again
    // An empty search text leaves the input alone instead of matching at every position.
    EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(ReplaceAll("", "a", "b"), "");
    // The input is two backslashes and an n. Only the second backslash pairs with the n, so the
    // first one stays in front of the line break.
    EXPECT_EQ(ReplaceAll("\\\\n", "\\n", "\r\n"), "\\\r\n");

    const struct {
        const char* text;
        char sep;
        std::vector<std::string> parts;
    } cases[] = {
        {"Deutsch [de.lng]", '[', {"Deutsch ", "de.lng]"}},
        {"de.lng]", ']', {"de.lng", ""}},
        {"a,,b,", ',', {"a", "b", ""}}, // empty segments are overwritten by the next
        {",a", ',', {"a"}},
        {"", ',', {""}},
        {"abc", ',', {"abc"}},
        {".x.lng", '.', {"x", "lng"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitText(c.text, c.sep), c.parts);
    }
    // The file name comes from the last pair of brackets, so a display name may hold brackets of
    // its own. Without any brackets the result is empty.
    EXPECT_EQ(languageFileOfEntry("Deutsch [de.lng]"), "de.lng");
    EXPECT_EQ(languageFileOfEntry(kEnglishEntry), "built-in");
    EXPECT_EQ(languageFileOfEntry("Srpski [latinica] [sr.lng]"), "sr.lng");
    EXPECT_EQ(languageFileOfEntry("no brackets"), "");
}

TEST(Translation, LanguageCodeOfTheTable)
{
    // The ids fall on both sides of gaps: 0x2A gives vi and 0x2D gives eu, while 0x2B and 0x2C
    // between them give en, as do 0x00 and 0xFF.
    const std::pair<unsigned, const char*> cases[] = {
        {0x01, "ar"}, {0x07, "de"}, {0x09, "en"}, {0x14, "no"}, {0x16, "pt"}, {0x17, "en"}, {0x19, "ru"},
        {0x1A, "hr"}, {0x20, "en"}, {0x21, "id"}, {0x28, "en"}, {0x29, "en"}, {0x2A, "vi"}, {0x2B, "en"},
        {0x2C, "en"}, {0x2D, "eu"}, {0x2E, "en"}, {0x35, "en"}, {0x36, "af"}, {0x00, "en"}, {0xFF, "en"},
    };
    for (const auto& [id, code] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(LanguageCodeOf(id), code);
    }
}

TEST(Translation, TranslateEdgeCases)
{
    // Mixes CR LF, LF and a lone CR as line ends, and adds a byte order mark, a second [Stop], a
    // stray note and a key with no line after it. The mark must not show up in the display name.
    const auto lines = LanguageLines::fromText("\xEF\xBB\xBF"
                                               "Deutsch\r\n"
                                               "[Stop]\r\n"
                                               "Halt\n"
                                               "[Filename\\nBefore\\nAfter]\r"
                                               "Dateiname\\nVorher\\nNachher\n"
                                               "[Stop]\n"
                                               "Zweite\n"
                                               "\n"
                                               "note: anything\n"
                                               "[Empty]\n"
                                               "\n"
                                               "[Last]");
    EXPECT_EQ(lines->displayName(), "Deutsch");
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Stop", "Halt"},                                                 // the first match wins
        {"stop", "stop"},                                                 // keys compare with case
        {"Filename\r\nBefore\r\nAfter", "Dateiname\r\nVorher\r\nNachher"}, // line breaks both ways
        {"Filename\nBefore\nAfter", "Filename\nBefore\nAfter"},           // only CR LF pairs are looked up as \n
        {"Empty", ""},                                                    // an empty translation is one
        {"Last", "Last"},                                                 // the match is the last line
        {"Missing", "Missing"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(translateWith(lines.get(), c.text), c.shown);
    }
    // Null lines mean no translation, and the line breaks come back as they went in.
    EXPECT_EQ(translateWith(nullptr, "Filename\r\nBefore\r\nAfter"), "Filename\r\nBefore\r\nAfter");
    EXPECT_EQ(LanguageLines::fromText("")->displayName(), "???");
    EXPECT_EQ(LanguageLines::fromText("\n[a]\nb\n")->displayName(), "???");
    // The language's name line counts as a line like any other.
    EXPECT_EQ(translateWith(LanguageLines::fromText("[Name]\nTranslated").get(), "Name"), "Translated");
}

TEST(Translation, SwitchingLanguageWhileWorkersTranslate)
{
    const auto german = LanguageLines::fromText("Deutsch\n[KB]\nKB-de\n");
    const auto french = LanguageLines::fromText("Français\n[KB]\nKo\n");
    std::atomic<bool> stop{false};
    // Workers only count wrong answers here; the count is checked once they have all been joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            while (!stop) {
                const std::string t = Translate("KB");
                // These are the whole answers for no lines, German and French. Anything else would
                // come from a switch seen halfway.
                if (t != "KB" && t != "KB-de" && t != "Ko")
                    ++bad;
            }
        });
    for (int i = 0; i < 2000; ++i)
        setLanguageLines(i % 3 == 0 ? nullptr : i % 3 == 1 ? german : french);
    // Has to be set before the joins, or the workers would never leave their loops.
    stop = true;
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(bad.load(), 0);
    setLanguageLines(german);
    EXPECT_EQ(Translate("KB"), "KB-de");
    // Leaves no language set for tests that run later in the same process.
    setLanguageLines(nullptr);
    EXPECT_EQ(Translate("KB"), "KB");
}

TEST(Translation, LanguageListAndChoice)
{
    test::TempFolder dir;
    const std::string program = dir.slashed();
    test::writeText(dir / "locale" / "ru.lng", "Русский\n[Stop]\nСтоп\n");
    test::writeText(dir / "locale" / "de.lng", "\xEF\xBB\xBF" "Deutsch\r\n[Stop]\r\nHalt\r\n");
    test::writeText(dir / "locale" / "Noname.LNG", "");
    test::writeText(dir / "locale" / "notes.txt", "x\n");
    test::writeText(dir / "locale" / "sub" / "pl.lng", "Polski\n");

    // The stored name matches ru.lng despite its capitals. English comes first, then the files by
    // file name without regard to case, which puts Noname.LNG between de.lng and ru.lng and makes
    // Russian index 3.
    LanguageList list = buildLanguageList(program, "RU.lng");
    EXPECT_EQ(list.entries,
              (std::vector<std::string>{kEnglishEntry, "Deutsch [de.lng]", "??? [Noname.LNG]", "Русский [ru.lng]"}));
    EXPECT_EQ(list.selected, 3);
    ASSERT_TRUE(list.lines);
    EXPECT_EQ(translateWith(list.lines.get(), "Stop"), "Стоп");

    // None of these is the name of a listed file. A path does not count either, even where it
    // leads to a real file, so English at index 0 is chosen and nothing is loaded.
    for (const char* stored : {"en", "en.lng", "pl.lng", "sub/pl.lng", "../locale/de.lng", ""}) {
        SCOPED_TRACE(stored);
        LanguageList english = buildLanguageList(program, stored);
        EXPECT_EQ(english.selected, 0);
        EXPECT_FALSE(english.lines);
    }

    LanguageChoice de = chooseLanguage(program, "Deutsch [de.lng]", nullptr);
    EXPECT_EQ(de.name, "de.lng");
    EXPECT_EQ(translateWith(de.lines.get(), "Stop"), "Halt");
    // The path is the language file's with another ending. It is only a name: no such file was
    // written here.
    EXPECT_EQ(de.crashTextFile, dir.path() / "locale" / "de.etf");

    // The German lines passed in are not carried over, because English needs none.
    LanguageChoice en = chooseLanguage(program, kEnglishEntry, de.lines);
    EXPECT_EQ(en.name, "en");
    EXPECT_FALSE(en.lines);
    EXPECT_EQ(en.crashTextFile, dir.path() / "locale" / "en.etf");

    // The file has gone since the list was built: the lines loaded before stay.
    std::filesystem::remove(dir / "locale" / "ru.lng");
    LanguageChoice gone = chooseLanguage(program, "Русский [ru.lng]", de.lines);
    // The name is still the one picked, although the lines are those of the earlier language.
    EXPECT_EQ(gone.name, "ru.lng");
    EXPECT_EQ(gone.lines, de.lines);
    // With nothing loaded before, the result is a lines object without a match for the text, not
    // null.
    LanguageChoice goneFromEnglish = chooseLanguage(program, "Русский [ru.lng]", nullptr);
    ASSERT_TRUE(goneFromEnglish.lines);
    EXPECT_EQ(translateWith(goneFromEnglish.lines.get(), "Stop"), "Stop");
}

} // namespace
} // namespace qrvl
