/*
 * Archives are built in memory and read back: items go through writeArchive into a MemorySink,
 * Archive::fromBytes parses the bytes, and the result is compared with what went in. The items
 * come either from sample archives that were read first or from generated data with a fixed
 * pattern. The tests also pin the exact size limit, the error texts, the compression toggle and
 * output that is the same for different thread counts. The last test goes round the reader and
 * gives the stored bytes to zlib and LZ4, so a mistake shared by writer and reader would still
 * show.
 */
#include "BsaReader.h"
#include "BsaTestUtil.h"
#include "BsaWriter.h"

#include <gtest/gtest.h>

#include <lz4frame.h>
#include <zlib.h>

#include <set>

using namespace qrvl::bsa;
using namespace bsatest;

namespace {

struct Content {
    std::string path;
    bool compressed;
    std::uint64_t hash;
    std::vector<std::uint8_t> bytes;
    // Lets EXPECT_EQ compare whole vectors of Content, so a difference in path, compression state,
    // hash, data or file order fails the test.
    bool operator==(const Content&) const = default;
};

std::vector<Content> contents(const Archive& a)
{
    // Offsets and stored sizes are left out, because a rewritten archive may place or compress its
    // data differently and still hold the same files.
    std::vector<Content> out;
    for (const auto& f : a.files())
        out.push_back({f.path(), f.compressed, f.hash, a.read(f)});
    return out;
}

// Writes back what was read, with the archive's own settings.
std::vector<std::uint8_t> rewrite(const Archive& a, unsigned threads = 0)
{
    std::vector<PackItem> items;
    // keepUncompressed looks a name up by exact match, so the set holds normalized names and the
    // writer has to ask with the normalized form.
    std::set<std::string> stored;
    for (const auto& f : a.files()) {
        items.push_back({f.path(), {}, a.read(f)});
        if (!f.compressed)
            stored.insert(normalizeName(f.path()));
    }
    WriteOptions options;
    options.version = a.version();
    options.archiveFlags = a.archiveFlags();
    options.fileFlags = a.fileFlags();
    options.threads = threads;
    // The lambda holds a reference to the local set, so options must not be used after this
    // function returns.
    options.keepUncompressed = [&](std::string_view p) { return stored.count(std::string(p)) > 0; };
    MemorySink sink;
    writeArchive(items, options, sink);
    return sink.bytes;
}

} // namespace

TEST(BsaWriter, RoundTripsEveryWritableSample)
{
    struct Case {
        const char* file;
        bool sameBytes; // uncompressed archives come out byte for byte
    };
    const Case cases[] = {
        {"bsars_normal.bsa", true}, {"tp_skyrim_Blank.bsa", true}, {"tp_skyrimse_Blank.bsa", false}, // its folder record's padding holds stray bytes
        {"bsars_share.bsa", false}, // its two files share one copy of their data
        {"bsars_test_105.bsa", false}, {"swiftbsa_Example.bsa", false}, {"swiftbsa_MCMHelper.bsa", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto original = readBytes(kData / c.file);
        const auto a = Archive::fromBytes(original);
        const auto written = rewrite(a);
        const auto b = Archive::fromBytes(written);
        EXPECT_EQ(b.version(), a.version());
        EXPECT_EQ(b.archiveFlags(), a.archiveFlags());
        EXPECT_EQ(b.fileFlags(), a.fileFlags());
        // Has to stop the test on a mismatch, since the loop below indexes b.folders() with the
        // count taken from a.
        ASSERT_EQ(b.folders().size(), a.folders().size());
        for (std::size_t i = 0; i < a.folders().size(); ++i)
            EXPECT_EQ(b.folders()[i].hash, a.folders()[i].hash);
        // Runs for each sample, so archives whose bytes may differ are still held to equal files
        // in equal order.
        EXPECT_EQ(contents(b), contents(a));
        if (c.sameBytes) {
            EXPECT_EQ(written, original);
        }
    }
}

// Compressible bytes with long-range repeats (so a chunk's dictionary matters) and
// stretches of noise (blocks that do not shrink).
std::vector<std::uint8_t> mixedBytes(std::size_t size, unsigned seed)
{
    std::vector<std::uint8_t> data(size);
    // The generator starts from the seed alone and wraps at 32 bits, so the same size and seed
    // give the same bytes on each run.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t k = 0; k < size; ++k) {
        x = x * 1664525u + 1013904223u;
        // Noise fills one stretch of 150000 bytes in five: k from 450000 to 599999, then from
        // 1200000 to 1349999, and so on.
        const bool noise = (k / 150000) % 5 == 3;
        // Outside the noise, 12 of the 16 values of the top four bits copy an older byte. Those
        // values leave x >> 29 between 0 and 5, so the source lies 19995 to 20000 bytes back: at k
        // = 20000 with x >> 29 equal to 3 it is data[3]. The test k >= 20000 keeps the index from
        // going below zero. The other bytes follow a pattern that repeats after at most 251 steps.
        data[k] = noise ? static_cast<std::uint8_t>(x >> 24)
                        : k >= 20000 && (x >> 28) < 12 ? data[k - 20000 + (x >> 29)] : static_cast<std::uint8_t>((k * seed) % 251);
    }
    return data;
}

TEST(BsaWriter, OutputDoesNotDependOnThreadCount)
{
    std::vector<PackItem> items;
    for (int i = 0; i < 40; ++i) {
        // Sizes run from 1000 bytes for i = 0 to 39883 for i = 39, so the jobs given to the
        // threads are uneven.
        std::vector<std::uint8_t> data(1000 + 997 * i);
        for (std::size_t k = 0; k < data.size(); ++k)
            data[k] = static_cast<std::uint8_t>((k * (i + 3)) % 251);
        // The paths are already lower case with backslashes, which lets the search further down
        // match them with plain equality.
        items.push_back({"meshes\\set" + std::to_string(i % 4) + "\\m" + std::to_string(i) + ".nif", {}, std::move(data)});
    }
    // Files compressed in chunks on several threads: just past one chunk, several, and
    // a whole number of them.
    for (const std::size_t size : {(std::size_t{1} << 20) + 1, std::size_t{3500000}, std::size_t{2} << 20})
        items.push_back({"textures\\big" + std::to_string(size) + ".dds", {}, mixedBytes(size, static_cast<unsigned>(size % 97))});
    for (const std::uint32_t version : {kVersionSkyrim, kVersionSkyrimSE}) {
        SCOPED_TRACE(version);
        std::vector<std::uint8_t> first;
        for (const unsigned threads : {1u, 3u, 8u, 15u}) {
            WriteOptions options;
            options.version = version;
            options.archiveFlags |= kCompressedByDefault | kEmbeddedFileNames;
            options.threads = threads;
            MemorySink sink;
            writeArchive(items, options, sink);
            // The one-thread archive becomes the reference, so the first comparison is with itself
            // and the ones for 3, 8 and 15 threads carry the test.
            if (first.empty())
                first = sink.bytes;
            EXPECT_EQ(sink.bytes, first) << threads << " threads";
        }
        // Equal bytes only show that the thread counts agree; reading one of the archives back
        // shows that its content is right too.
        const auto a = Archive::fromBytes(first);
        ASSERT_EQ(a.files().size(), items.size());
        for (const auto& f : a.files()) {
            const auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.path == f.path(); });
            ASSERT_NE(it, items.end()) << f.path();
            EXPECT_EQ(a.read(f), it->data);
        }
    }
}

TEST(BsaWriter, SizeLimitIsExact)
{
    const std::vector<PackItem> items{{"a\\b.txt", {}, std::vector<std::uint8_t>(1000, 'x')}};
    MemorySink probe;
    const auto size = writeArchive(items, {}, probe).archiveSize;
    // The limits below are derived from the reported size, so it must first be shown to be the
    // number of bytes really written.
    ASSERT_EQ(size, probe.bytes.size());
    WriteOptions options;
    options.maxSize = size;
    MemorySink fits;
    EXPECT_NO_THROW(writeArchive(items, options, fits));
    // The limit is inclusive: an archive of exactly maxSize bytes passes, and one byte less of
    // room makes the writer throw.
    options.maxSize = size - 1;
    MemorySink over;
    EXPECT_THROW(writeArchive(items, options, over), WriteError);
}

TEST(BsaWriter, RefusesWhatItCannotWrite)
{
    // Returns the error text, or an empty string when the write succeeds. A search in the empty
    // string finds nothing, so an unexpected success fails the check. Exceptions of other types
    // are not caught here.
    auto fails = [](std::vector<PackItem> items, WriteOptions options = {}) {
        MemorySink sink;
        try {
            writeArchive(items, options, sink);
        } catch (const WriteError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // The two paths differ only in case and slash, so they become one name in the archive.
    EXPECT_NE(fails({{"a\\x.txt", {}, {}}, {"A/X.TXT", {}, {}}}).find("given twice"), std::string::npos);
    EXPECT_NE(fails({{std::string(255, 'f') + "\\x.txt", {}, {}}}).find("longer than 254"), std::string::npos);
    EXPECT_NE(fails({{"a\\x.txt", "/nonexistent/file", {}}}).find("/nonexistent/file"), std::string::npos);
    WriteOptions v103;
    v103.version = kVersionOblivion;
    EXPECT_NE(fails({}, v103).find("version 103"), std::string::npos);
    WriteOptions xbox;
    xbox.archiveFlags |= kXbox;
    EXPECT_NE(fails({}, xbox).find("Xbox"), std::string::npos);
}

TEST(BsaWriter, KeptUncompressedFilesUseTheToggleBit)
{
    WriteOptions options;
    options.archiveFlags |= kCompressedByDefault;
    options.keepUncompressed = [](std::string_view p) { return p.ends_with(".wav"); };
    const std::vector<std::uint8_t> data(5000, 'a');
    MemorySink sink;
    writeArchive({{"sound\\fx\\boom.wav", {}, data}, {"textures\\t.dds", {}, data}}, options, sink);
    const auto a = Archive::fromBytes(sink.bytes);
    for (const auto& f : a.files()) {
        const bool sound = f.name == "boom.wav";
        EXPECT_EQ(f.compressed, !sound) << f.name;
        // The toggle bit inverts the archive's default, so with compression as the default it must
        // be set on the wav and clear on the dds.
        EXPECT_EQ((f.sizeField & kCompressionToggle) != 0, sound) << f.name;
        // 5000 equal letters shrink when compressed, so a stored size of 5000 marks the file that
        // was kept plain.
        EXPECT_EQ(f.storedSize() == data.size(), sound) << f.name;
        EXPECT_EQ(a.read(f), data);
    }
}

TEST(BsaWriter, LargeFileIsTheCodecsOwnStream)
{
    // A file compressed in chunks is a stream the plain decoders read whole: the same LZ4
    // frame the frame library writes, and one zlib stream.
    const auto data = mixedBytes(3300000, 7);
    for (const std::uint32_t version : {kVersionSkyrim, kVersionSkyrimSE})
        for (const int level : {0, 1, 9}) {
            SCOPED_TRACE(std::to_string(version) + " level " + std::to_string(level));
            WriteOptions options;
            options.version = version;
            options.level = level;
            options.archiveFlags |= kCompressedByDefault;
            MemorySink sink;
            writeArchive({{"textures\\a.dds", {}, data}}, options, sink);
            const auto a = Archive::fromBytes(sink.bytes);
            ASSERT_EQ(a.files().size(), 1u);
            const auto& f = a.files()[0];
            // The stream starts after the four-byte size field. An embedded name would move it, so
            // kEmbeddedFileNames is not added to the flags here.
            const std::uint8_t* stored = sink.bytes.data() + f.offset + 4;
            const std::size_t storedSize = f.storedSize() - 4;
            // The spare byte lets a stream that is one byte too long show up as a wrong size
            // instead of fitting exactly.
            std::vector<std::uint8_t> out(data.size() + 1);
            if (version == kVersionSkyrimSE) {
                // The frame is compared byte for byte, so each setting must match the writer's.
                // Fields left at zero mean no content size and no checksums in the frame, and
                // independent blocks are what allows chunks to be compressed apart and joined.
                LZ4F_preferences_t prefs{};
                prefs.frameInfo.blockSizeID = LZ4F_max64KB;
                prefs.frameInfo.blockMode = LZ4F_blockIndependent;
                prefs.compressionLevel = level;
                std::vector<std::uint8_t> frame(LZ4F_compressFrameBound(data.size(), &prefs));
                frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), data.data(), data.size(), &prefs));
                EXPECT_EQ(std::vector<std::uint8_t>(stored, stored + storedSize), frame);
            } else {
                // On entry size is the room in out; on return it is the number of bytes decoded,
                // which the resize below relies on.
                uLongf size = out.size();
                // uncompress gives Z_OK only for a complete stream, so chunks joined without a
                // proper end or checksum would fail here.
                ASSERT_EQ(uncompress(out.data(), &size, stored, storedSize), Z_OK);
                out.resize(size);
                EXPECT_EQ(out, data);
            }
            EXPECT_EQ(a.read(f), data);
        }
}
