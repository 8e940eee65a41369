// The colour encoder in plain C++: the reference the vector builds match byte for byte.

#include "imaging/ColorBlock.h"

namespace qrvl::dds {
namespace {
namespace plain {
#define QRVL_KERNEL 0
#include "imaging/ColorKernel.inc"
#undef QRVL_KERNEL
} // namespace plain
} // namespace

void detail::encodeColorPlain(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out)
{
    encodeBlocks<plain::prepareBlock, plain::finishBlock>(ctx, level, target, out);
}

} // namespace qrvl::dds
