// The shipped German file: well formed, and an entry for every text the program translates.
#include "ProgramTexts.h"
#include "translation/Translation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace qrvl {
namespace {

const std::filesystem::path kSourceGerman = std::filesystem::path(QRVL_SOURCE_DIR) / "locale" / "de.lng";

TEST(GermanLanguageFile, TranslatesEveryProgramTextAndNothingElse)
{
    const auto lines = LanguageLines::fromFile(kSourceGerman);
    ASSERT_TRUE(lines) << kSourceGerman;
    EXPECT_EQ(lines->displayName(), "Deutsch");

    std::set<std::string> expected;
    for (const char* text : test::kProgramTexts) {
        SCOPED_TRACE(text);
        const std::string key = ReplaceAll(text, "\r\n", "\\n");
        expected.insert(key);
        const std::string* entry = lines->entryFor(key);
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(entry->empty());
        EXPECT_FALSE(entry->starts_with('[')) << "a key where its translation should be";
        // Line breaks in the same number, so grid headers and the box keep their parts.
        EXPECT_EQ(std::count(text, text + std::strlen(text), '\n'), std::ranges::count(translateWith(lines.get(), text), '\n'));
    }
    // No entry for a text the program never passes (a typo in a key would hide here).
    std::set<std::string> keys;
    const auto& all = lines->lines();
    for (std::size_t i = 1; i < all.size(); ++i) {
        const std::string& line = all[i];
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            EXPECT_TRUE(keys.insert(line.substr(1, line.size() - 2)).second) << "twice: " << line;
            ++i; // its translation
        }
    }
    EXPECT_EQ(keys, expected);
    // Texts that are never translated have no entry.
    for (const char* never : {"English [built-in]", "???", "1.4.2", "DDS", "NIF", "BSA", "DDS ", "Debug Log"})
        EXPECT_EQ(lines->entryFor(never), nullptr) << never;
}

TEST(GermanLanguageFile, TheBuildCopiesItIntoTheProgramFolder)
{
    const auto copy = std::filesystem::path(QRVL_PROGRAM_DIR) / "locale" / "de.lng";
    ASSERT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(std::filesystem::file_size(copy), std::filesystem::file_size(kSourceGerman));
    const LanguageList list = buildLanguageList(QRVL_PROGRAM_DIR, "de.lng");
    ASSERT_GE(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[static_cast<std::size_t>(list.selected)], "Deutsch [de.lng]");
}

} // namespace
} // namespace qrvl
