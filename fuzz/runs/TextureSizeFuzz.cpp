// Any head of a texture file and any file size: the size check before a texture is read
// whole never fails, and never lets through a file larger than a texture may be.

#include "textures/TextureWorker.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return 0;
    std::uint64_t fileSize = 0;
    std::memcpy(&fileSize, data, 8);
    const std::span<const std::uint8_t> head(data + 8, size - 8);
    // Near the head's own size half the time, so that the declared size is met too.
    if (fileSize & 1)
        fileSize = head.size() + (fileSize >> 40);
    const std::string refused = qrvl::TextureSizeRefusal(head, fileSize);
    if (refused.empty() && fileSize > (std::uint64_t(4) << 30))
        std::abort();
    return 0;
}
