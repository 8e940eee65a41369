// Opaque DXT5 textures with their full chains made DXT1: the block-by-block way the
// library takes against decoding the top level and encoding a fresh chain, one thread.
//   transcode_bench [count]   (200 textures by default)

#include "BenchImages.h"

#include "imaging/Dds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qrvl;

// Appends the low byte first whatever the host's byte order, as DDS files store their integers:
// 0x401008 becomes 08 10 40 00.
void put32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char(v >> (8 * i)));
}

// A DXT5 file with every level to 1x1, each level encoded from the one above.
std::string dxt5Texture(const dds::EncoderContext& ctx, std::uint32_t width, std::uint32_t height, std::uint32_t seed)
{
    const std::uint32_t mips = dds::fullMipCount(width, height);
    std::string out = "DDS ";
    // Height goes before width here. DXT5 spends 16 bytes on a 4x4 block, one byte a pixel, so
    // width * height is the top level's size in bytes as long as both sides are multiples of four:
    // 64x32 gives 2048.
    for (std::uint32_t v : { 124u, 0xA1007u, height, width, width * height, 0u, mips })
        put32(out, v);
    for (int i = 0; i < 11; ++i)
        put32(out, 0);
    put32(out, 32);
    put32(out, 4);
    out += "DXT5";
    for (int i = 0; i < 5; ++i)
        put32(out, 0);
    put32(out, 0x401008);
    // These zeros bring the header, magic included, to 128 bytes; the level data has to start
    // exactly there.
    for (int i = 0; i < 4; ++i)
        put32(out, 0);
    dds::RgbaImage top = bench::photoLike(std::max(width, height), seed);
    top = dds::resizeTriangle(top, width, height);
    for (std::uint32_t l = 0; l < mips; ++l) {
        const auto level = dds::encodeLevel(ctx, top, dds::Target::DXT5);
        out.append(reinterpret_cast<const char*>(level.data()), level.size());
        // Each pass shrinks the uncompressed image, not the encoded one, so DXT5 losses don't pile
        // up down the chain. The last level has nothing below it.
        if (l + 1 < mips)
            top = dds::nextMipLevel(top);
    }
    return out;
}

// The span only borrows the string's bytes, so the string must outlive it and stay unchanged.
std::span<const std::uint8_t> bytesOf(const std::string& s)
{
    return { reinterpret_cast<const std::uint8_t*>(s.data()), s.size() };
}

// What the library did before it transcoded: the top level decoded, a fresh chain encoded.
std::size_t reencodeFully(const dds::EncoderContext& ctx, const std::string& file)
{
    auto top = dds::decodeTopLevel(bytesOf(file));
    if (!top)
        std::abort();
    dds::RgbaImage level = std::move(top.value());
    // Starts at the header's size, so that the sum can be compared with the size of a whole file
    // in main.
    std::size_t bytes = 128;
    for (;;) {
        bytes += dds::encodeLevel(ctx, level, dds::Target::DXT1).size();
        // Both sides must reach 1, so a 64x32 texture counts seven levels.
        if (level.width == 1 && level.height == 1)
            return bytes;
        level = dds::nextMipLevel(level);
    }
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const auto ctx = dds::initEncoder();
    std::vector<std::string> files;
    std::size_t pixels = 0;
    for (int i = 0; i < count; ++i) {
        // Widths cycle through 64, 128, 256 and 512, and every third texture is half as high as
        // wide: i = 0 gives 64x32, i = 3 gives 512x256, i = 4 gives 64x64.
        const std::uint32_t w = 64u << (i % 4), h = w >> (i % 3 == 0 ? 1 : 0);
        files.push_back(dxt5Texture(*ctx, w, h, std::uint32_t(i)));
        pixels += std::size_t(w) * h;
    }
    std::printf("%d opaque DXT5 textures with full chains, %.1f MP of top levels; one thread; %u processors\n",
        count, double(pixels) / 1e6, std::thread::hardware_concurrency());

    // The best of three for each, in turns.
    double fast = 1e30, slow = 1e30;
    // The first way adds its sizes and the second subtracts them, so equal totals end at zero;
    // unsigned wrap-around on the way does no harm.
    std::size_t check = 0;
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        for (const std::string& f : files) {
            // Reading the header is timed too, as part of this way's work.
            const dds::Texture info = dds::readInfo(bytesOf(f)).value();
            auto out = dds::reencode(*ctx, bytesOf(f), info.width, info.height, dds::Target::DXT1);
            if (!out)
                std::abort();
            check += out.value().size();
        }
        fast = std::min(fast, seconds(std::chrono::steady_clock::now() - t0));
        t0 = std::chrono::steady_clock::now();
        for (const std::string& f : files)
            check -= reencodeFully(*ctx, f);
        slow = std::min(slow, seconds(std::chrono::steady_clock::now() - t0));
    }
    if (check != 0) {
        std::fprintf(stderr, "the two ways wrote files of different sizes\n");
        return 1;
    }
    std::printf("| way | seconds | MP/s |\n|---|---|---|\n");
    // MP/s counts top-level pixels only, though both ways also produce the smaller levels.
    std::printf("| block by block | %.4f | %.0f |\n", fast, double(pixels) / 1e6 / fast);
    std::printf("| decode and encode | %.4f | %.1f |\n", slow, double(pixels) / 1e6 / slow);
    std::printf("block by block is %.0f x as fast (one thread, %u processors)\n", slow / fast,
        std::thread::hardware_concurrency());
    return 0;
}
