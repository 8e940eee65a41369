/*
 * Checks how processor counts and stored text become the indexes and flags behind the settings
 * boxes. A processor count gives default DDS and NIF indexes, and those pick their text from the
 * entry tables. Number parsing is tried on its own, then the choices are read from a temporary
 * settings.ini: absent, with bad values, with good ones. One IniFile object serves these three
 * reads, so it must pick up what is on disk at each call.
 */
#include "app/IniFile.h"
#include "app/Settings.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace qrvl {
namespace {

TEST(Settings, ThreadDefaultsFollowTheProcessorTable)
{
    // processors -> DDS index, NIF index
    const int table[][3] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 2, 1}, {4, 2, 2},  {5, 2, 1},  {6, 3, 3},
                            {7, 2, 1}, {8, 4, 4}, {9, 2, 1}, {12, 2, 1}, {64, 2, 1}, {1024, 2, 1}};
    // Counts without an entry of their own, such as 5 or 1024, give 2 and 1; 0 processors counts
    // like 1.
    for (const auto& row : table) {
        SCOPED_TRACE(row[0]);
        const auto d = threadDefaultsFor(static_cast<unsigned>(row[0]));
        EXPECT_EQ(d.dds, row[1]);
        EXPECT_EQ(d.nif, row[2]);
    }
    // 12 processors: the boxes show "4" and "2".
    EXPECT_STREQ(kDDSThreadEntries[threadDefaultsFor(12).dds], "4");
    EXPECT_STREQ(kNIFThreadEntries[threadDefaultsFor(12).nif], "2");
}

TEST(Settings, StrictTextToNumber)
{
    // The whole text must be a decimal number that fits 32 bits: 2147483647 is accepted, one more
    // gives nullopt.
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"0", 0}, {"4", 4}, {"-1", -1}, {"+7", 7}, {"007", 7}, {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt},
        {"0x1", std::nullopt}, {"$1", std::nullopt}, {"-", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strToInt(c.text), c.value);
    }
    EXPECT_EQ(intToStr(-12), "-12");
}

TEST(Settings, StoredChoicesWithDefaultsAndBadValues)
{
    test::TempFolder dir;
    IniFile settings(dir / "settings.ini");
    StoredChoices fresh = readStoredChoices(settings, 12);
    EXPECT_EQ(fresh.ddsThreads, 2);
    EXPECT_EQ(fresh.nifThreads, 1);
    EXPECT_EQ(fresh.bsaOption, 1);
    EXPECT_FALSE(fresh.standalone);
    EXPECT_FALSE(fresh.msn);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.ini")); // reading writes nothing

    test::writeText(dir / "settings.ini",
                    "[Main]\nDDSThreads=four\nNIFThreads=5\nBSAoption=-1\nTreatFolder=2\nMSN=1\n");
    // A key that is present but unusable gives -1, not the default 2 that 12 processors would
    // give.
    StoredChoices bad = readStoredChoices(settings, 12);
    EXPECT_EQ(bad.ddsThreads, -1); // not a number: the box shows no entry
    EXPECT_EQ(bad.nifThreads, -1); // out of range
    EXPECT_EQ(bad.bsaOption, -1);
    EXPECT_TRUE(bad.standalone);
    EXPECT_TRUE(bad.msn);

    test::writeText(dir / "settings.ini", "[Main]\nDDSThreads=4\nNIFThreads=0\nBSAoption=2\nTreatFolder=3\nMSN=yes\n");
    // One processor defaults to index 0, so the 4 below shows that a stored value wins.
    StoredChoices good = readStoredChoices(settings, 1);
    EXPECT_EQ(good.ddsThreads, 4);
    EXPECT_EQ(good.nifThreads, 0);
    EXPECT_EQ(good.bsaOption, 2);
    EXPECT_FALSE(good.standalone); // anything but "2" is the root-folder mode
    EXPECT_FALSE(good.msn);        // anything but "1" is unchecked
}

} // namespace
} // namespace qrvl
