#include "common/AsciiCase.h"
#include "common/Trim.h"

#include <gtest/gtest.h>

#include <clocale>

namespace qrvl {
namespace {

// Names fold ASCII letters only, whatever the process's locale: a Latin-1 locale would
// fold 0xC4 ('Ä') to 0xE4 through std::tolower, and a UTF-8 name's bytes must stay apart.
TEST(AsciiCase, FoldsAsciiLettersOnly)
{
    struct Case {
        std::string_view a, b;
        bool equal, less;
    };
    const Case cases[] = {
        { "Textures\\Foo.DDS", "textures\\foo.dds", true, false },
        { "\xC4pfel", "\xE4pfel", false, true },
        { "abc", "ABD", false, true },
        { "ab", "ABC", false, true },
        { "_", "A", false, true }, // letters compare folded to lower case
        { "\xC4", "b", false, false }, // other bytes compare unsigned, on every processor
        { "", "", true, false },
    };
    std::setlocale(LC_ALL, "C.UTF-8");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal);
        EXPECT_EQ(lessIgnoringAsciiCase(c.a, c.b), c.less);
        EXPECT_EQ(asciiLowered(c.a) == asciiLowered(c.b), c.equal);
    }
    EXPECT_TRUE(endsWithIgnoringAsciiCase("meshes/A.NIF", ".nif"));
    EXPECT_FALSE(endsWithIgnoringAsciiCase("nif", ".nif"));
    EXPECT_EQ(findIgnoringAsciiCase("C:/Game/DATA/x", "/data/"), 7u);
}

TEST(Trim, BlanksAndControlsAreTwoRules)
{
    EXPECT_EQ(trimmedBlanks(" \t key = v \t"), "key = v");
    EXPECT_EQ(trimmedBlanks("\r\nkey\r\n"), "\r\nkey\r\n") << "the ini format trims spaces and tabs only";
    EXPECT_EQ(trimmedControls("\x01 \r\n12\r\n\x7F"), "12\r\n\x7F") << "up to the space, not DEL";
    EXPECT_EQ(trimmedBlanks("  "), "");
    EXPECT_EQ(trimmedControls(""), "");
}

} // namespace
} // namespace qrvl
