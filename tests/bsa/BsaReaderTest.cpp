/*
 * Tests the reading of BSA archives, from the header fields to the files unpacked on disk. Some
 * tests open sample archives from kData and compare them with recorded facts, with each other or
 * with bsatool. Others build an archive with writeArchive into a MemorySink, or cut and patch the
 * bytes of one, and open the result. Content reaches the checks through extract or read for single
 * files, and through unpackArchive, bsaunpak or bsatool for whole archives, whose output listTree
 * turns into a map from path to bytes. Each test that writes to disk does so in a TempDir of its
 * own.
 */
#include "BsaReader.h"
#include "BsaTestUtil.h"
#include "BsaWriter.h"
#include "Unpack.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using namespace qrvl::bsa;
using namespace bsatest;

namespace {

struct ManifestFacts {
    std::string file;
    unsigned version = 0, flags = 0, fileFlags = 0, folders = 0, files = 0, compressed = 0;
};

// The header facts another tool recorded for every sample archive.
std::vector<ManifestFacts> manifest()
{
    // Stays empty when the manifest cannot be opened, as the first getline then fails; the
    // caller's minimum count turns that into a test failure.
    std::vector<ManifestFacts> out;
    std::ifstream in(kData.parent_path() / "MANIFEST.tsv");
    // The groups are, in order: version, archive flags, file flags, folders, files, compressed
    // entries. Both flag groups hold hex digits without their 0x, so they are converted with base
    // 16 below. A row worded differently does not match and is passed over.
    const std::regex facts(R"(v(\d+); archive_flags=0x([0-9a-f]+).*file_flags=0x([0-9a-f]+).*folders=(\d+) files=(\d+); compressed_entries=(\d+))");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("bsa/"))
            continue;
        std::smatch m;
        if (!std::regex_search(line, m, facts))
            continue;
        ManifestFacts f;
        // Takes the first column without its "bsa/". With "bsa/x.bsa" before the tab, the tab is
        // at index 9, so 9 - 4 = 5 characters from index 4 give "x.bsa".
        f.file = line.substr(4, line.find('\t') - 4);
        f.version = std::stoul(m[1]);
        f.flags = std::stoul(m[2], nullptr, 16);
        f.fileFlags = std::stoul(m[3], nullptr, 16);
        f.folders = std::stoul(m[4]);
        f.files = std::stoul(m[5]);
        f.compressed = std::stoul(m[6]);
        out.push_back(f);
    }
    return out;
}

} // namespace

TEST(BsaReader, SampleArchivesMatchTheirRecordedHeadersAndHashes)
{
    const auto all = manifest();
    // Without this minimum, a manifest that is absent or no longer fits the pattern would leave
    // the loop with nothing to check and the test would pass.
    ASSERT_GE(all.size(), 12u);
    for (const auto& f : all) {
        SCOPED_TRACE(f.file);
        // This sample must be refused at opening, so there is no archive whose facts could be
        // compared.
        if (f.file == "morrowtools_test_missing_names.bsa") {
            EXPECT_THROW(Archive::open(kData / f.file), qrvl::ParseError);
            continue;
        }
        const auto a = Archive::open(kData / f.file);
        EXPECT_EQ(a.version(), f.version);
        EXPECT_EQ(a.archiveFlags(), f.flags);
        EXPECT_EQ(a.fileFlags(), f.fileFlags);
        EXPECT_EQ(a.folders().size(), f.folders);
        ASSERT_EQ(a.files().size(), f.files);
        unsigned compressed = 0;
        for (const auto& file : a.files()) {
            compressed += file.compressed;
            // The archive stores names and hashes apart from each other, so this checks both the
            // hash function and the pairing: a name assigned to the neighbouring entry would not
            // fit that entry's hash.
            EXPECT_EQ(hashFileName(file.name), file.hash) << file.path();
        }
        EXPECT_EQ(compressed, f.compressed);
        for (const auto& folder : a.folders())
            EXPECT_EQ(hashFolderName(folder.name), folder.hash) << folder.name;
    }
}

TEST(BsaReader, HashQuirks)
{
    // Short stems drop the second-to-last character; the extension marks and the
    // rolling part of the hash follow the game.
    EXPECT_EQ(hashFolderName("."), 0x2E01002Eull);
    EXPECT_EQ(hashFolderName(""), 0ull);
    // The low 32 bits hold the last character of the stem in bits 0-7, the second-to-last in 8-15,
    // the length in 16-23 and the first in 24-31. For "ab" that is 0x61020062, with bits 8-15 left
    // at 0.
    EXPECT_EQ(hashFileName("ab.txt") & 0xFFFFFFFFu, (std::uint32_t('b') | 2u << 16 | std::uint32_t('a') << 24));
    // The .dds mark sets the top bit of both low bytes: 'a' is 0x61, so the low 16 bits become
    // 0x80E1. The mask leaves the length and first character out of the comparison.
    EXPECT_EQ(hashFileName("a.dds") & 0xFFFFu, 0x8080u | 'a');
    // Letter case and the direction of slashes must not change a hash, nor must backslashes around
    // a folder name.
    EXPECT_EQ(hashFileName("Textures/Foo.DDS"), hashFileName("textures\\foo.dds"));
    EXPECT_EQ(hashFolderName("\\textures\\"), hashFolderName("textures"));
}

TEST(BsaReader, UnpacksEverySampleOrRejectsItCleanly)
{
    // The outcome expected of one unpack. A refused file does not stop the rest: the XMem sample
    // reports an error for each of its 6 files, not just for the first.
    struct Case {
        const char* file;
        std::size_t written;
        std::size_t errors;
    };
    const Case cases[] = {
        {"bsars_compression_mismatch_v103.bsa", 2, 0}, {"bsars_normal.bsa", 6, 0}, {"bsars_share.bsa", 2, 0},
        {"bsars_test_105.bsa", 2, 0}, {"bsars_xbox.bsa", 6, 0}, {"bsars_xmem.bsa", 0, 6},
        {"swiftbsa_Example.bsa", 1, 0}, {"swiftbsa_MCMHelper.bsa", 12, 0}, {"tp_oblivion_Blank.bsa", 1, 0},
        {"tp_skyrim_Blank.bsa", 1, 0}, {"tp_skyrimse_Blank.bsa", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir out;
        const auto a = Archive::open(kData / c.file);
        const auto report = unpackArchive(a, out.path(), 2);
        EXPECT_EQ(report.written, c.written);
        EXPECT_EQ(report.errors.size(), c.errors);
        EXPECT_EQ(listTree(out.path()).size(), c.written) << "failed files must not be left behind";
    }
    // The Xbox sample holds the same files as the plain one, in Xbox byte order.
    TempDir a, b;
    unpackArchive(Archive::open(kData / "bsars_normal.bsa"), a.path());
    unpackArchive(Archive::open(kData / "bsars_xbox.bsa"), b.path());
    EXPECT_EQ(listTree(a.path()), listTree(b.path()));
    // Two empty trees would be equal too; one known path rules that out.
    EXPECT_TRUE(listTree(a.path()).count("construct 3/readme.txt"));
}

// The largest archive the game reads opens in both builds, the 32-bit one included; past
// that, a build that cannot map the file says so instead of failing on the way. The
// archives are sparse: a sample archive with zeros up to the size.
TEST(BsaReader, ArchivesUpToTheSizeLimitOpenInEveryBuild)
{
    TempDir dir;
    const auto path = dir / "large.bsa";
    fs::copy_file(kData / "bsars_normal.bsa", path);
    // Collects the bytes of each file in archive order. extract hands the data over in parts, so
    // they are appended until the file is whole.
    const auto contents = [](const Archive& a) {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& f : a.files()) {
            auto& bytes = out.emplace_back();
            a.extract(f, [&](std::span<const std::uint8_t> part) { bytes.insert(bytes.end(), part.begin(), part.end()); });
        }
        return out;
    };
    // Read before the file grows, as the reference for both larger sizes below.
    const auto expected = contents(Archive::open(path));
    std::error_code ec;
    fs::resize_file(path, kMaxArchiveSize, ec);
    if (ec)
        GTEST_SKIP() << "no sparse files here: " << ec.message();
    // The added zeros lie behind everything the directory points to, so the contents must come out
    // unchanged.
    EXPECT_EQ(contents(Archive::open(path)), expected);

    fs::resize_file(path, kMaxArchiveSize + 4096);
    if constexpr (sizeof(void*) == 4) {
        try {
            Archive::open(path);
            ADD_FAILURE() << "a 32-bit build mapped more than half its address space";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("too large for this build"), std::string::npos) << e.what();
        }
    } else {
        // With wider pointers the size limit is no reason to refuse: 4096 bytes more still open
        // and read the same.
        EXPECT_EQ(contents(Archive::open(path)), expected);
    }
}

TEST(BsaReader, XMemFilesAreReportedAsUnsupported)
{
    const auto a = Archive::open(kData / "bsars_xmem.bsa");
    EXPECT_THROW(a.read(a.files().front()), UnsupportedError);
}

TEST(BsaReader, EveryTruncationFailsCleanly)
{
    for (const char* name : {"bsars_normal.bsa", "swiftbsa_MCMHelper.bsa", "bsars_share.bsa", "bsars_compression_mismatch_v103.bsa"}) {
        SCOPED_TRACE(name);
        const auto whole = readBytes(kData / name);
        // Every prefix that cuts the directory, then samples of those that cut the data.
        std::uint32_t dataStart = static_cast<std::uint32_t>(whole.size());
        const auto intact = Archive::fromBytes(whole);
        // The lowest file offset marks where the directory ends and the data begins.
        for (const auto& f : intact.files())
            dataStart = std::min(dataStart, f.offset);
        std::vector<std::size_t> cuts;
        for (std::size_t n = 0; n <= dataStart; ++n)
            cuts.push_back(n);
        // About 64 cuts spread over the data: 6400 bytes give steps of 100. Below 128 bytes the
        // step is 1, and the max keeps it from becoming 0, which would never end the loop. The
        // whole length is never a cut.
        for (std::size_t n = dataStart; n < whole.size(); n += std::max<std::size_t>(1, (whole.size() - dataStart) / 64))
            cuts.push_back(n);
        for (const std::size_t n : cuts) {
            // A fresh allocation per prefix, so a read past its end is seen by ASan.
            const std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            try {
                // Two outcomes pass: the prefix is refused at opening, or it opens and at least
                // one file cannot be read. An exception of another type leaves both handlers and
                // fails the test.
                const auto a = Archive::fromBytes(prefix);
                std::size_t failed = 0;
                for (const auto& f : a.files()) {
                    try {
                        a.read(f);
                    } catch (const qrvl::ParseError&) {
                        ++failed;
                    }
                }
                // This relies on the samples ending in file data; if bytes that belong to no file
                // came last, cutting only those would leave every file readable.
                EXPECT_GT(failed, 0u) << "prefix " << n << " read whole";
            } catch (const qrvl::ParseError&) {
            }
        }
    }
}

TEST(BsaReader, DamagedHeadersAreClearErrors)
{
    MemorySink sink;
    WriteOptions options;
    options.archiveFlags |= kCompressedByDefault;
    // The first file has two bytes so that its stated size can be lowered to 1 further down.
    writeArchive({{"a\\one.txt", {}, {'1', '1'}}, {"b\\two.txt", {}, {'2'}}}, options, sink);
    const auto good = sink.bytes;
    // The archive must open unpatched, or the errors below could come from something other than
    // the patch.
    ASSERT_NO_THROW(Archive::fromBytes(good));

    // Returns a copy with four bytes overwritten in little-endian order, so 106 at offset 4 is
    // stored as 6A 00 00 00 and the other cases are not affected.
    auto patched = [&](std::size_t at, std::uint32_t value) {
        auto b = good;
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return b;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // The header takes 36 bytes, so the first folder record starts there: an 8-byte hash, the file
    // count at +8 and the block offset at +12. Stored block offsets include the length of the file
    // names, which the reader takes off again. That is why an offset of 1 and a huge names length
    // end in the same message.
    const Case cases[] = {
        {"magic", patched(0, 0x00415343), "not a BSA archive"},
        {"version", patched(4, 106), "unsupported archive version 106"},
        {"folder offset", patched(8, 0x7FFFFFFF), "offset past the end"},
        {"folder count", patched(16, 0x10000000), "count larger than the data left"},
        {"file count", patched(20, 3), "fewer files than the header counts"},
        {"file count huge", patched(20, 0xFFFFFFFF), "count larger than the data left"},
        {"first folder's file count", patched(36 + 8, 5), "more files than the header counts"},
        {"first folder's block offset", patched(36 + 12, 1), "points before the start"},
        {"file names length", patched(28, 0x7FFFFFF0), "points before the start"},
        {"no names", patched(12, kCompressedByDefault), "has no folder and file names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Archive::fromBytes(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const qrvl::ParseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }

    // Damaged file data: an error for that file, the other still reads.
    const auto a = Archive::fromBytes(good);
    auto bad = good;
    // A compressed file begins with its unpacked size in 4 bytes, so offset + 6 falls behind that,
    // in the compressed stream itself.
    bad[a.files()[0].offset + 6] ^= 0xFF;
    const auto b = Archive::fromBytes(bad);
    EXPECT_THROW(b.read(b.files()[0]), qrvl::ParseError);
    EXPECT_EQ(b.read(b.files()[1]), a.read(a.files()[1]));
    // A stated size smaller than the data is refused, not trusted.
    auto liar = good;
    // Lowers the stated size from 2 to 1 while the stream still unpacks to two bytes.
    liar[a.files()[0].offset] = 1;
    const auto c = Archive::fromBytes(liar);
    EXPECT_THROW(c.read(c.files()[0]), qrvl::ParseError);
}

TEST(BsaReader, SafePathComponents)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(safePathComponents("textures\\a.dds"), V({"textures", "a.dds"}));
    EXPECT_EQ(safePathComponents(".\\x.txt"), V({"x.txt"}));
    EXPECT_EQ(safePathComponents("a\\\\b/c"), V({"a", "b", "c"}));
    // Only a component that is exactly ".." climbs; other names containing dots are ordinary.
    EXPECT_EQ(safePathComponents("a..b\\...\\c"), V({"a..b", "...", "c"}));
    // The explicit length 3 keeps the zero byte in the view; built from a plain literal it would
    // end at "a", a valid name. The last three entries are refused because no component remains.
    for (std::string_view bad : std::initializer_list<std::string_view>{"..\\x", "a\\..\\..\\b", "a\\..", "\\abs", "/etc/passwd", "c:\\x", "C:x",
                                 std::string_view("a\0b", 3), "", ".", ".\\"}) {
        EXPECT_FALSE(safePathComponents(bad)) << bad;
    }
}

TEST(BsaReader, NothingIsWrittenOutsideTheOutputFolder)
{
    TempDir root;
    MemorySink sink;
    // From root/deep/out the first path would land in root/evil.txt, so the output folder sits two
    // levels down to keep even a failed test inside the TempDir.
    writeArchive({{"..\\..\\evil.txt", {}, {'x'}}, {"ok\\good.txt", {}, {'y'}}, {"link\\through.txt", {}, {'z'}}}, {}, sink);
    const auto a = Archive::fromBytes(sink.bytes);
    const auto out = root / "deep/out";
    fs::create_directories(out);
    fs::create_directories(root / "elsewhere");
    // A link already in the output folder must not lead the unpacker out of it.
    fs::create_directory_symlink(root / "elsewhere", out / "link");
    const auto report = unpackArchive(a, out, 1);
    EXPECT_EQ(report.written, 1u);
    // One error for the climbing path and one for the path through the link, while ok\good.txt is
    // still written.
    ASSERT_EQ(report.errors.size(), 2u);
    EXPECT_FALSE(fs::exists(root / "evil.txt"));
    EXPECT_FALSE(fs::exists(root / "deep/evil.txt"));
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    EXPECT_TRUE(fs::exists(out / "ok/good.txt"));
}

TEST(BsaReader, UnpackerProgramExitCodes)
{
    TempDir out;
    EXPECT_EQ(run({(kTools / "bsaunpak").string(), (kData / "swiftbsa_MCMHelper.bsa").string(), (out / "o").string()}, out.path()).exitCode, 0);
    EXPECT_EQ(listTree(out / "o").size(), 12u);
    const auto xmem = run({(kTools / "bsaunpak").string(), (kData / "bsars_xmem.bsa").string(), (out / "x").string()}, out.path());
    EXPECT_NE(xmem.exitCode, 0);
    EXPECT_NE(xmem.err.find("XMem"), std::string::npos);
    const auto missing = run({(kTools / "bsaunpak").string(), (out / "none.bsa").string(), (out / "y").string()}, out.path());
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_NE(missing.err.find("Cannot open"), std::string::npos);
    // An output folder that cannot be made: a file stands in its place.
    writeBytes(out / "file", "x");
    // The parent of the requested folder is a regular file, so no directory can be created below
    // it.
    const auto blocked = run({(kTools / "bsaunpak").string(), (kData / "tp_skyrim_Blank.bsa").string(), (out / "file/sub").string()}, out.path());
    EXPECT_NE(blocked.exitCode, 0);
    EXPECT_NE(blocked.err.find("output folder"), std::string::npos) << blocked.err;
    EXPECT_NE(run({(kTools / "bsaunpak").string()}, out.path()).exitCode, 0);
}

// The independent reader, where it is installed: same file list and bytes.
TEST(BsaReader, AgreesWithAnIndependentReader)
{
    const fs::path bsatool = "/usr/games/bsatool";
    if (!fs::exists(bsatool))
        GTEST_SKIP() << "bsatool (Debian openmw-cs) is not installed";
    // Those it reads: it rejects Xbox hash order and a root folder with an empty name, and
    // it takes embedded names for content (bsars_share.bsa comes out with 19 stray bytes).
    for (const char* name : {"bsars_compression_mismatch_v103.bsa", "bsars_normal.bsa",
                             "bsars_test_105.bsa", "swiftbsa_Example.bsa", "swiftbsa_MCMHelper.bsa",
                             "tp_skyrim_Blank.bsa", "tp_skyrimse_Blank.bsa"}) {
        SCOPED_TRACE(name);
        TempDir t;
        ASSERT_EQ(run({bsatool.string(), "extractall", (kData / name).string(), (t / "theirs").string()}, t.path()).exitCode, 0);
        unpackArchive(Archive::open(kData / name), t / "ours");
        const auto theirs = listTree(t / "theirs"), ours = listTree(t / "ours");
        // Keeps two empty results from counting as agreement.
        EXPECT_FALSE(ours.empty());
        EXPECT_EQ(ours, theirs);
    }
}

// Our archives as the independent reader sees them.
TEST(BsaReader, IndependentReaderReadsWhatWeWrite)
{
    const fs::path bsatool = "/usr/games/bsatool";
    if (!fs::exists(bsatool))
        GTEST_SKIP() << "bsatool (Debian openmw-cs) is not installed";
    std::vector<PackItem> items;
    std::map<std::string, std::vector<std::uint8_t>> expected;
    for (int i = 0; i < 12; ++i) {
        // Sizes run from 7 bytes to 3307, and the repeating pattern differs per file, so contents
        // that were swapped would show.
        std::vector<std::uint8_t> data(300 * i + 7);
        for (std::size_t k = 0; k < data.size(); ++k)
            data[k] = static_cast<std::uint8_t>(k % (i + 2));
        const std::string folder = i % 3 == 0 ? "textures\\armor" : i % 3 == 1 ? "meshes" : "sound\\fx";
        const std::string name = "file" + std::to_string(i) + (i % 3 == 1 ? ".nif" : ".dds");
        items.push_back({folder + "\\" + name, {}, data});
        std::string onDisk = folder + "/" + name;
        std::replace(onDisk.begin(), onDisk.end(), '\\', '/');
        expected[onDisk] = data;
    }
    // One file large enough to be compressed in several chunks.
    std::vector<std::uint8_t> large(2600000);
    // In every 1000 bytes, 900 repeat and compress well while 100 are scattered. The k / 100000
    // term raises the values as the file goes on, so a chunk in the wrong place would not match.
    for (std::size_t k = 0; k < large.size(); ++k)
        large[k] = static_cast<std::uint8_t>(k % 1000 < 900 ? k % 7 + k / 100000 : (k * 2654435761u) >> 24);
    items.push_back({"textures\\large.dds", {}, large});
    expected["textures/large.dds"] = large;
    for (const std::uint32_t version : {kVersionSkyrim, kVersionSkyrimSE}) {
        SCOPED_TRACE(version);
        TempDir t;
        WriteOptions options;
        options.version = version;
        options.archiveFlags |= kCompressedByDefault;
        // Leaves the sound files raw in an archive that compresses by default, so the other reader
        // must also follow the entries that depart from the default.
        options.keepUncompressed = [](std::string_view p) { return p.starts_with("sound\\"); };
        MemorySink sink;
        writeArchive(items, options, sink);
        writeBytes(t / "ours.bsa", std::string(sink.bytes.begin(), sink.bytes.end()));
        ASSERT_EQ(run({bsatool.string(), "extractall", (t / "ours.bsa").string(), (t / "out").string()}, t.path()).exitCode, 0);
        EXPECT_EQ(listTree(t / "out"), expected);
    }
}
