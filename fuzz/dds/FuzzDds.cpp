// Feeds arbitrary bytes to the DDS reader, the converters, the top-level decoder, and for
// small textures the BC7 encoder (completing a BC7 chain, encoding the top level).
// Rejections are expected; anything else (a crash, a sanitizer report, a load that
// succeeds with images that do not match their sizes) is a finding.

#include "imaging/Dds.h"

#include <cstdlib>

using namespace qrvl::dds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    (void)detectFormat(bytes);
    auto info = readInfo(bytes);
    auto loaded = load(bytes);
    if (info.ok() != loaded.ok())
        std::abort();
    if (loaded.ok()) {
        Texture& t = loaded.value();
        for (const Image& img : t.images)
            if (img.width == 0 || img.height == 0 || img.width > t.width || img.height > t.height)
                std::abort();
        // Converting large images is slow under the sanitizers; the first few are enough.
        std::size_t budget = 1 << 20;
        for (const Image& img : t.images) {
            const std::size_t pixels = std::size_t(img.width) * img.height;
            if (pixels > budget)
                break;
            budget -= pixels;
            auto conv = convertImage(img, PixelFormat::A8R8G8B8);
            if (conv.ok() && conv.value().pixels.size() != pixels * 4)
                std::abort();
            if (canConvert(img.format) && !conv.ok())
                std::abort();
        }
        if (std::size_t(t.width) * t.height <= (1u << 20)) {
            auto top = decodeTopLevel(bytes);
            if (canConvert(t.format) && !top.ok())
                std::abort();
            // The encoder is slow under the sanitizers; small textures only.
            if (top.ok() && std::size_t(t.width) * t.height <= 64 * 64) {
                static const auto ctx = initEncoder();
                const auto blocks = encodeLevel(*ctx, top.value(), Target::BC7);
                if (decodeLevel(blocks, t.width, t.height, Target::BC7).rgba.size() != top.value().rgba.size())
                    std::abort();
                auto chain = completeBc7Chain(*ctx, bytes);
                if (chain.ok() && (t.format != PixelFormat::BC7 || chain.value().size() < 148))
                    std::abort();
            }
        }
    }
    return 0;
}
