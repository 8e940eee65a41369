/*
 * Checks that NifFile reads the sample meshes into typed blocks, writes them back byte for byte,
 * and refuses damaged or foreign input with the right exception. Broken input is mostly made in
 * memory, either by changing bytes of a good file before parsing or by editing the blocks of a
 * parsed one and parsing what write() returns. Which exception comes matters: UnsupportedFile
 * stands for another game or version, and any other ParseError for damage, so the handlers test
 * for UnsupportedFile first.
 */
#include "NifFile.h"
#include "common/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace qrvl::nif;

namespace {

const fs::path kMeshes = fs::path(QRVL_TESTDATA_DIR) / "nif";

Bytes load(const std::string& name)
{
    Bytes data;
    EXPECT_TRUE(qrvl::readWholeFile(kMeshes / name, data)) << name;
    return data;
}

// Picks the samples that must parse, by their "le_" and "se_" prefixes and without the damaged
// one. They are sorted because a directory is listed in no particular order.
std::vector<std::string> skyrimMeshes()
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kMeshes)) {
        const auto name = e.path().filename().string();
        if ((name.starts_with("le_") || name.starts_with("se_")) && name != "se_nifly_Corrupted.nif")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(NifFile, EveryTestMeshRoundTripsByteForByte)
{
    const auto names = skyrimMeshes();
    // Keeps the test from passing on a nearly empty sample folder.
    ASSERT_GE(names.size(), 10u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const Bytes data = load(name);
        const NifFile nif = NifFile::parse(data);
        EXPECT_EQ(nif.write(), data);
    }
}

// The block numbers belong to these particular sample files, so replacing a sample means looking
// them up again. as<> gives null for a block of another type, hence the ASSERT before a pointer is
// used further.
TEST(NifFile, ModelsTheBlocksTheOptimizationsTouch)
{
    const NifFile le = NifFile::parse(load("le_nifly_Optimize_LE_to_SE.nif"));
    EXPECT_TRUE(le.originalEdition());
    EXPECT_NE(le.as<GeometryBlock>(3), nullptr);
    ASSERT_NE(le.as<TriShapeData>(4), nullptr);
    EXPECT_EQ(le.as<TriShapeData>(4)->geom.vertices.size(), le.as<TriShapeData>(4)->geom.vertexCount);
    EXPECT_TRUE(le.as<SkinInstanceBlock>(5) && le.as<SkinInstanceBlock>(5)->dismember);
    EXPECT_NE(le.as<SkinDataBlock>(6), nullptr);
    ASSERT_NE(le.as<SkinPartitionBlock>(7), nullptr);
    EXPECT_FALSE(le.as<SkinPartitionBlock>(7)->partitions.empty());
    EXPECT_TRUE(le.as<ShaderBlock>(8) && le.as<ShaderBlock>(8)->lighting);

    const NifFile se = NifFile::parse(load("se_pynifly_maleorchair27.nif"));
    EXPECT_EQ(se.bsVersion(), kBsSpecial);
    ASSERT_NE(se.as<BsTriShapeBlock>(2), nullptr);
    EXPECT_TRUE(se.as<BsTriShapeBlock>(2)->dynamic);
    // In this Special Edition mesh the skin partition carries vertex data of its own, and the
    // reader has to keep it.
    EXPECT_FALSE(se.as<SkinPartitionBlock>(5)->vertexData.empty());
    ASSERT_NE(se.as<AlphaBlock>(8), nullptr);
    EXPECT_FALSE(se.as<AlphaBlock>(8)->blends()); // alpha testing only

    const NifFile nodes = NifFile::parse(load("se_nifly_OrderedNode_SE.nif"));
    ASSERT_NE(nodes.as<NodeBlock>(3), nullptr); // BSOrderedNode: node fields, then its own
    EXPECT_FALSE(nodes.as<NodeBlock>(3)->children.empty());
    EXPECT_FALSE(nodes.as<NodeBlock>(3)->tail.empty());
    EXPECT_FALSE(nodes.as<ShaderBlock>(5)->lighting);
}

TEST(NifFile, RejectsOtherGamesAsUnsupported)
{
    for (const char* name : { "other_fo3_pyffi_tangentspace2.nif", "other_fo4_nifly_Static_FO4.nif",
             "other_ob_pyffi_vertexcolor.nif" }) {
        SCOPED_TRACE(name);
        EXPECT_THROW(NifFile::parse(load(name)), UnsupportedFile);
    }
}

TEST(NifFile, DamagedFileIsAParseErrorNamingTheSpot)
{
    // Caught by hand instead of with EXPECT_THROW because the exception's offset is checked as
    // well.
    try {
        NifFile::parse(load("se_nifly_Corrupted.nif"));
        FAIL() << "damaged mesh accepted";
    } catch (const UnsupportedFile&) {
        FAIL() << "damage reported as an unsupported version";
    } catch (const qrvl::ParseError& e) {
        EXPECT_GT(e.offset(), 4600u); // inside the shader block whose extra-data count was overwritten
    }
}

TEST(NifFile, EveryTruncationIsRejectedCleanly)
{
    const Bytes data = load("le_pynifly_tetra_reference.nif");
    // Runs from the empty file up to one byte short of the whole. Another exception type, such as
    // a failed allocation from a misread count, would fail the test.
    for (std::size_t len = 0; len < data.size(); ++len)
        EXPECT_THROW(NifFile::parse(data.substr(0, len)), qrvl::ParseError) << len;
}

TEST(NifFile, BlockSizeThatDisagreesWithTheBlockIsAnError)
{
    // Grow the shape data block by one byte (and its size table entry with it): the
    // block then no longer ends where its fields do.
    const Bytes data = load("le_pynifly_Cube.nif");
    NifFile nif = NifFile::parse(data);
    Block& b = nif.block(2);
    ASSERT_TRUE(std::holds_alternative<TriShapeData>(b.body));
    // With no typed body the block is written from its raw bytes, so a change to raw reaches the
    // file and its size entry. Left in place, the body would be written instead.
    b.body = std::monostate {};
    b.raw.push_back('\0');
    EXPECT_THROW(NifFile::parse(nif.write()), qrvl::ParseError);

    // Shrink a count without shrinking the block: same.
    NifFile shrunk = NifFile::parse(data);
    shrunk.block(2).body = std::monostate {};
    // Now the fields need one byte more than the block's size allows, the opposite of the case
    // above.
    shrunk.block(2).raw.pop_back();
    EXPECT_THROW(NifFile::parse(shrunk.write()), qrvl::ParseError);
}

// Damage is a ParseError that is not UnsupportedFile: only a well-formed header of another
// game or version is "unsupported".
TEST(NifFile, CorruptedHeaderFieldsAreDamageNotAnotherVersion)
{
    const Bytes good = load("le_pynifly_Cube.nif");
    // The header line has no fixed length, so the offsets below count from the first byte after
    // its newline. The version field starts there, afterLine - 1 is the newline, and afterLine - 2
    // is the last character of the version text.
    const std::size_t afterLine = good.find('\n') + 1;
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
        // True where the changed byte still makes a consistent header of another game or version,
        // false where the header contradicts itself or makes no sense.
        bool unsupported;
    };
    // Multi-byte fields are little-endian, so the byte hit decides the size of the change. The
    // block count takes up afterLine + 9 to + 12; 0xFF in its last byte means more than four
    // billion blocks, which the reader must refuse.
    const Case cases[] = {
        { "header line", 0, 'X', false },
        { "version in the header line", afterLine - 2, '8', true },
        { "version in the header line, not a digit", afterLine - 2, 'x', false },
        { "version field", afterLine, 0x08, false },
        { "endianness", afterLine + 4, 0, true }, // big-endian: the console editions
        { "endianness, neither", afterLine + 4, 7, false },
        { "user version", afterLine + 5, 0x7F, false },
        { "user version of the Fallout games", afterLine + 5, 11, false }, // with Skyrim's BS version
        { "BS version", afterLine + 13, 0xFF, false },
        { "BS version of Fallout 4", afterLine + 13, 130, true },
        { "block count", afterLine + 12, 0xFF, false },
        { "block type count", afterLine + 24, 0xFF, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good file, so exactly one byte is wrong at a time.
        Bytes bad = good;
        bad[c.offset] = static_cast<char>(c.value);
        bool unsupported = false;
        try {
            NifFile::parse(bad);
            // Records the failure without leaving the loop, so the remaining cases are still
            // tried.
            ADD_FAILURE() << "accepted";
        } catch (const UnsupportedFile&) {
            unsupported = true;
        } catch (const qrvl::ParseError&) {
        }
        EXPECT_EQ(unsupported, c.unsupported);
    }
    EXPECT_THROW(NifFile::parse(good + "x"), qrvl::ParseError); // bytes after the footer
}

TEST(NifFile, RetypeAddsTheNewNameAndDropsTheUnusedOne)
{
    NifFile nif = NifFile::parse(load("le_pynifly_Cube.nif"));
    // Only the type name changes, the block's fields stay. The names of the later blocks are
    // checked in memory and after rereading, because dropping a name from the type table shifts
    // the entries other blocks refer to.
    nif.retype(1, "NiTriStrips");
    EXPECT_EQ(nif.typeName(1), "NiTriStrips");
    EXPECT_EQ(nif.typeName(2), "NiTriShapeData");
    EXPECT_EQ(nif.typeName(3), "BSLightingShaderProperty");
    const NifFile reread = NifFile::parse(nif.write());
    EXPECT_EQ(reread.typeName(1), "NiTriStrips");
    EXPECT_EQ(reread.typeName(4), "BSShaderTextureSet");
}

TEST(NifFile, StripLengthsWithoutPointsCostNoMemory)
{
    // Strip lengths whose points are absent are only numbers: 30000 strips of 65535
    // points must not make the reader reserve room for them.
    NifFile nif = NifFile::parse(load("le_pynifly_Cube.nif"));
    // The real shape's geometry is reused so that everything except the strips is valid. Reserving
    // by the lengths would mean 30000 times 65535, or 1,966,050,000 points.
    TriStripsData strips;
    strips.geom = nif.as<TriShapeData>(2)->geom;
    strips.hasPoints = 0;
    strips.lengthsOnly.assign(30000, 0xFFFF);
    nif.block(2).body = strips;
    nif.retype(2, "NiTriStripsData");
    // The shape is renamed along with its data block, so the two still match as a strip shape and
    // strip data.
    nif.retype(1, "NiTriStrips");
    const Bytes bytes = nif.write();
    const NifFile reread = NifFile::parse(bytes);
    EXPECT_EQ(reread.as<TriStripsData>(2)->lengthsOnly.size(), 30000u);
    EXPECT_TRUE(reread.as<TriStripsData>(2)->strips.empty());
    EXPECT_EQ(reread.write(), bytes);
}

TEST(NifFile, DynamicShapeSizeWithoutItsVerticesReadsAndWritesBack)
{
    // The game writes a dynamic shape's data size as its triangles alone.
    NifFile nif = NifFile::parse(load("se_nifly_Skinned_Dynamic_SE.nif"));
    // The block count serves as "not found". The loop ends at the first match because shape then
    // no longer equals it.
    std::size_t shape = nif.blockCount();
    for (std::size_t i = 0; i < nif.blockCount() && shape == nif.blockCount(); ++i)
        if (nif.typeName(i) == "BSDynamicTriShape")
            shape = i;
    ASSERT_LT(shape, nif.blockCount());
    auto& s = *nif.as<BsTriShapeBlock>(shape);
    // With a vertex size of zero both data sizes below would be 12, and the two cases would test
    // the same thing.
    ASSERT_GT(s.desc.vertexSize(), 0u);
    s.vertexCount = 3;
    s.vertexData.assign(3 * s.desc.vertexSize(), '\x11');
    s.triangles = { { 0, 1, 2 }, { 2, 1, 0 } };
    s.triangleCount = 2;
    // Two triangles of three 16-bit indices take 12 bytes. The first size counts only those, the
    // second adds the three vertices: with 28 bytes a vertex it would be 3 * 28 + 12 = 96.
    for (const std::uint32_t size : { 12u, 3 * s.desc.vertexSize() + 12 }) {
        SCOPED_TRACE(size);
        s.dataSize = size;
        const Bytes bytes = nif.write();
        const NifFile back = NifFile::parse(bytes);
        // The vertices must survive even when the stated size leaves them out, and the second
        // write must repeat that same size instead of correcting it.
        EXPECT_EQ(back.as<BsTriShapeBlock>(shape)->vertexData, s.vertexData);
        EXPECT_EQ(back.write(), bytes);
    }
    // 18 would be three triangles without vertices, but the block holds two. The check covers
    // write() as well as parse(), so either may throw.
    s.dataSize = 18; // anything else is still refused
    EXPECT_THROW(NifFile::parse(nif.write()), std::exception);
}
