// One large texture encoded on one slot and on several gives the same bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hashes/HashStore.h"
#include "imaging/Dds.h"
#include "run/ThreadPool.h"

namespace qrvl {
namespace {

// An A8R8G8B8 DDS of one level with detail everywhere, so every band encodes differently.
std::string argbTexture(std::uint32_t width, std::uint32_t height)
{
    std::string out = "DDS ";
    auto put = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(char(v >> (8 * i)));
    };
    for (std::uint32_t v : { 124u, 0x100Fu, height, width, width * 4, 0u, 0u })
        put(v);
    for (int i = 0; i < 11; ++i)
        put(0);
    for (std::uint32_t v : { 32u, 0x41u, 0u, 32u, 0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u, 0x1000u, 0u, 0u, 0u, 0u })
        put(v);
    std::uint32_t s = 12345;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            s = s * 1664525u + 1013904223u;
            out.push_back(char(128 + 100 * std::sin(x * 0.05) + (s >> 29)));
            out.push_back(char(128 + 100 * std::cos(y * 0.07) + (s >> 28 & 7)));
            out.push_back(char((x ^ y) & 0xFF));
            out.push_back(char(x * 255 / width));
        }
    return out;
}

// The same pixels with a DX10 header (R8G8B8A8, 20 bytes more before them) and with two
// lower levels after them (any bytes).
std::string dx10Texture(std::uint32_t width, std::uint32_t height)
{
    const std::string legacy = argbTexture(width, height);
    std::string out = legacy.substr(0, 76);
    for (const std::uint32_t v : { 32u, 0x4u, 0x30315844u, 0u, 0u, 0u, 0u, 0u, 0x1000u, 0u, 0u, 0u, 0u })
        for (int i = 0; i < 4; ++i)
            out.push_back(char(v >> (8 * i)));
    for (const std::uint32_t v : { 28u, 3u, 0u, 1u, 0u })
        for (int i = 0; i < 4; ++i)
            out.push_back(char(v >> (8 * i)));
    return out + legacy.substr(128);
}

std::string withTwoMoreLevels(std::uint32_t width, std::uint32_t height)
{
    std::string out = argbTexture(width, height);
    out[10] = char(out[10] | 0x02); // flags: a mip count
    out[28] = 3;
    out[108] = char(out[108] | 0x08); // caps: complex
    out[110] = char(out[110] | 0x40); // and mipmap
    const std::size_t lower = std::size_t(width / 2) * (height / 2) * 4 + std::size_t(width / 4) * (height / 4) * 4;
    for (std::size_t i = 0; i < lower; ++i)
        out.push_back(char(i * 37));
    return out;
}

TEST(TextureSplit, SeveralSlotsWriteTheSameBytesAsOne)
{
    const auto ctx = dds::initEncoder();
    // Sides that are no multiple of the bands, nor the lower levels' of the blocks.
    const std::string source = argbTexture(600, 522);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(source.data()), source.size());
    for (const dds::Target target :
        { dds::Target::DXT1, dds::Target::DXT5, dds::Target::R5G6B5, dds::Target::BC7 }) {
        SCOPED_TRACE(std::string(dds::targetName(target)));
        const auto alone = dds::reencode(*ctx, bytes, 600, 522, target);
        ASSERT_TRUE(alone);
        for (const int slots : { 1, 4 }) {
            TThreadQueue queue;
            queue.setGate(slots);
            SlotSplitter split(&queue.Gate());
            const auto shared = dds::reencode(*ctx, bytes, 600, 522, target, {}, &split);
            ASSERT_TRUE(shared);
            EXPECT_TRUE(shared.value() == alone.value()) << slots << " slots";
            EXPECT_EQ(queue.Gate().inUse(), 0);
        }
    }
}

// A buffer given back once the source is no longer needed as it is (the file's own, as a
// large file's bytes are) is reused: the top level converted in it where its format allows,
// or the result made in it; one too small is let go. The result is the same as without,
// on one slot and on several, and the buffer is asked for once.
TEST(TextureSplit, TheFilesBufferIsReusedForTheSameResult)
{
    const auto ctx = dds::initEncoder();
    const std::string plain = argbTexture(600, 522);
    const auto asBytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const auto dxt5 = dds::reencode(*ctx, asBytes(plain), 600, 522, dds::Target::DXT5);
    ASSERT_TRUE(dxt5);
    const std::string dx10 = dx10Texture(600, 522), levels = withTwoMoreLevels(600, 522);
    enum class Give { Own, Nothing, Small };
    const struct {
        const char* name;
        const std::string& source;
        std::uint32_t width, height;
        Give give;
    } cases[] = {
        { "converted in place", plain, 600, 522, Give::Own },
        { "converted in place after a DX10 header", dx10, 600, 522, Give::Own },
        { "converted in place before lower levels", levels, 600, 522, Give::Own },
        { "kept as it is", plain, 600, 522, Give::Nothing },
        { "resized, then let go", plain, 512, 256, Give::Own },
        { "the result made in it", dxt5.value(), 600, 522, Give::Own },
        { "too small for the result", dxt5.value(), 600, 522, Give::Small },
    };
    TThreadQueue queue;
    queue.setGate(4);
    SlotSplitter split(&queue.Gate());
    for (const auto& c : cases)
        for (const dds::Target target : { dds::Target::DXT1, dds::Target::DXT5, dds::Target::R5G6B5 })
            for (WorkSplitter* splitter : { static_cast<WorkSplitter*>(nullptr), static_cast<WorkSplitter*>(&split) }) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::string(dds::targetName(target)) + (splitter ? ", shared" : ""));
                const auto alone = dds::reencode(*ctx, asBytes(c.source), c.width, c.height, target);
                ASSERT_TRUE(alone);
                std::string copy = c.source;
                int asked = 0;
                const auto reused = dds::reencode(*ctx, asBytes(copy), c.width, c.height, target, {}, splitter, [&] {
                    ++asked;
                    return c.give == Give::Own ? std::move(copy) : c.give == Give::Small ? std::string(100, 'x') : std::string();
                });
                ASSERT_TRUE(reused) << reused.error().message;
                EXPECT_EQ(asked, 1);
                EXPECT_TRUE(reused.value() == alone.value());
            }
    EXPECT_EQ(queue.Gate().inUse(), 0);
}

// The parts of the result told while it is made are final when told: each is the start
// of the result as returned, they grow to the whole, and the last is the whole.
TEST(TextureSplit, TheResultIsToldInFinalPartsAsItIsMade)
{
    const auto ctx = dds::initEncoder();
    const std::string source = argbTexture(600, 522);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(source.data()), source.size());
    TThreadQueue queue;
    queue.setGate(4);
    SlotSplitter split(&queue.Gate());
    for (WorkSplitter* splitter : { static_cast<WorkSplitter*>(nullptr), static_cast<WorkSplitter*>(&split) }) {
        std::mutex lock;
        std::vector<std::pair<std::size_t, std::string>> told; // size, digest when told
        std::size_t last = 0;
        const auto result = dds::reencode(*ctx, bytes, 512, 512, dds::Target::DXT5, {}, splitter, {},
            [&](std::string_view part) {
                std::lock_guard hold(lock);
                told.emplace_back(part.size(), StreamMD5Hex(part));
                last = part.size();
            });
        ASSERT_TRUE(result);
        const std::string& whole = result.value();
        ASSERT_GT(told.size(), 10u) << (splitter ? "split" : "alone"); // the header, bands and levels
        EXPECT_EQ(last, whole.size());
        for (const auto& [size, digest] : told) {
            ASSERT_LE(size, whole.size());
            EXPECT_EQ(digest, StreamMD5Hex(std::string_view(whole).substr(0, size)));
        }
    }
    EXPECT_EQ(queue.Gate().inUse(), 0);
}

// Decoding a block-compressed source, resizing it and the opacity test share their bands
// too, with the same results.
TEST(TextureSplit, DecodeResizeAndOpacityGiveTheSameResultsShared)
{
    const auto ctx = dds::initEncoder();
    const std::string plain = argbTexture(600, 522);
    const std::span<const std::uint8_t> plainBytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    const auto dxt5 = dds::reencode(*ctx, plainBytes, 600, 522, dds::Target::DXT5);
    ASSERT_TRUE(dxt5);
    const std::span<const std::uint8_t> dxt5Bytes(
        reinterpret_cast<const std::uint8_t*>(dxt5.value().data()), dxt5.value().size());
    TThreadQueue queue;
    queue.setGate(4);
    SlotSplitter split(&queue.Gate());
    for (const auto& source : { plainBytes, dxt5Bytes }) {
        // 600 x 522 to 512 x 256: decoded, resized and encoded in bands.
        const auto alone = dds::reencode(*ctx, source, 512, 256, dds::Target::DXT1);
        const auto shared = dds::reencode(*ctx, source, 512, 256, dds::Target::DXT1, {}, &split);
        ASSERT_TRUE(alone);
        ASSERT_TRUE(shared);
        EXPECT_TRUE(alone.value() == shared.value());
        EXPECT_EQ(dds::topLevelOpaque(source, {}, &split).value(), dds::topLevelOpaque(source).value());
    }
    // The argb texture's alpha runs from 0 across each row: one opaque image and one with
    // a single translucent pixel in its last row.
    std::string opaque = plain;
    for (std::size_t i = 128 + 3; i < opaque.size(); i += 4)
        opaque[i] = char(255);
    std::string lastTranslucent = opaque;
    lastTranslucent[lastTranslucent.size() - 1] = char(254);
    for (const auto& [image, want] : { std::pair { &opaque, true }, std::pair { &lastTranslucent, false } }) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image->data()), image->size());
        EXPECT_EQ(dds::topLevelOpaque(bytes, {}, &split).value(), want);
        EXPECT_EQ(dds::topLevelOpaque(bytes).value(), want);
    }
    EXPECT_EQ(queue.Gate().inUse(), 0);
}

} // namespace
} // namespace qrvl
