/*
 * Checks the small helpers behind the texture runs: snapping a side to a power of two, looking up
 * a target format, reading a file's size and shortening a path for display. The snapping and
 * naming tests walk tables of inputs and expected results, and print the input when a case fails.
 * Only the size test touches the disk, in a temporary directory of its own.
 */
#include "textures/TextureSizes.h"
#include "work/Workers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qrvl {
namespace {

namespace fs = std::filesystem;

TEST(PowerOfTwo, SnapsOnlyWhatIsNotAPowerOfTwo)
{
    struct Case {
        std::int64_t value;
        bool power;
        std::int64_t snapped;
    };
    // Snapping rounds down, never to the nearest: 1000 gives 512 although 1024 is closer. It also
    // caps at 8192, so 16384 changes even though it is a power of two. Zero counts as a power and
    // stays 0. The 1 << 40 case needs 64-bit arithmetic, since its low 32 bits are all zero.
    const Case cases[] = {
        { 0, true, 0 }, { 1, true, 1 }, { 2, true, 2 }, { 3, false, 2 }, { 600, false, 512 },
        { 1000, false, 512 }, { 1024, true, 1024 }, { 2049, false, 2048 }, { 8191, false, 4096 },
        { 8192, true, 8192 }, { 9000, false, 8192 }, { 10000, false, 8192 }, { 16384, true, 8192 },
        { std::int64_t(1) << 40, true, 8192 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPowerOfTwo(c.value), c.power) << c.value;
        EXPECT_EQ(SnapToPowerOfTwo(c.value), c.snapped) << c.value;
    }
}

TEST(Targets, TableGivesNamesAndFormats)
{
    ASSERT_NE(FindTargetInfo(TextureTarget::DXT1), nullptr);
    EXPECT_EQ(FindTargetInfo(TextureTarget::DXT1)->name, "DXT1");
    EXPECT_EQ(FindTargetInfo(TextureTarget::DXT1)->d3dFormat, 0x31545844u);
    EXPECT_EQ(FindTargetInfo(TextureTarget::DXT5)->name, "DXT5");
    EXPECT_EQ(FindTargetInfo(TextureTarget::DXT5)->d3dFormat, 0x35545844u);
    EXPECT_EQ(FindTargetInfo(TextureTarget::R5G6B5)->name, "R5G6B5");
    EXPECT_EQ(FindTargetInfo(TextureTarget::R5G6B5)->d3dFormat, 23u);
    EXPECT_EQ(FindTargetInfo(TextureTarget::BC7)->name, "BC7");
    EXPECT_EQ(FindTargetInfo(TextureTarget::BC7)->d3dFormat, 98u); // DXGI_FORMAT_BC7_UNORM
    // None has no entry, so a caller must test the pointer before using it.
    EXPECT_EQ(FindTargetInfo(TextureTarget::None), nullptr);
}

class FileSize : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("qrvl-size-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    // Runs after a skip or a failed ASSERT as well, so the large file below does not stay behind.
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_F(FileSize, ReadsSixtyFourBitSizes)
{
    const fs::path small = m_dir / "a.dds";
    // The unnamed stream closes at the end of this statement, so the five bytes are written out
    // before the size is read.
    std::ofstream(small) << "12345";
    EXPECT_EQ(FileSizeOf(small), 5);
    EXPECT_EQ(FileSizeOf(m_dir / "missing.dds"), -1);
    EXPECT_EQ(FileSizeOf(m_dir / "missing" / "a.dds"), -1);
    // A directory gives 0, not the -1 of a missing path, so 0 alone does not prove an empty file.
    EXPECT_EQ(FileSizeOf(m_dir), 0);

    // A sparse 5 GiB file costs nothing on disk; skip where the file system refuses.
    const fs::path big = m_dir / "big.dds";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift because 5 << 30 does not fit in an int. Cut to 32 bits, the
    // size would read as 1073741824.
    const bool sized = ::ftruncate(fd, std::int64_t(5) << 30) == 0;
    ::close(fd);
    if (!sized)
        GTEST_SKIP() << "no sparse files here";
    EXPECT_EQ(FileSizeOf(big), 5368709120);
}

TEST(DisplayName, FollowsTheFolderMode)
{
    struct Case {
        const char* file;
        bool belowDataTextures;
        const char* folder;
        const char* expected;
    };
    // With the flag set, the name starts after Data/textures/ in any letter case, and a path
    // without that part is returned whole. With it clear, only the leading folder text is removed,
    // so a Data/textures/ below it stays in the name.
    const Case cases[] = {
        { "/games/Skyrim/Data/textures/armor/iron/cuirass.dds", true, "/games/Skyrim/", "armor/iron/cuirass.dds" },
        { "/games/Skyrim/data/Textures/a.dds", true, "/games/Skyrim/", "a.dds" },
        // The first occurrence counts.
        { "/x/Data/textures/Data/textures/a.dds", true, "/x/", "Data/textures/a.dds" },
        // An archive run's unpack folder, whatever the folder text is.
        { "/home/u/.local/share/Quarvellhome/BSA/Data/textures/sky/c.dds", true, "/mods/", "sky/c.dds" },
        { "/elsewhere/a.dds", true, "/x/", "/elsewhere/a.dds" },
        { "/mods/pack/sub/a.dds", false, "/mods/pack/", "sub/a.dds" },
        { "/mods/pack/Data/textures/a.dds", false, "/mods/pack/", "Data/textures/a.dds" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextureDisplayName(c.file, c.belowDataTextures, c.folder), c.expected) << c.file;
}

} // namespace
} // namespace qrvl
