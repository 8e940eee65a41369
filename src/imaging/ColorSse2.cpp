// The colour encoder on SSE2, which every x86-64 processor has.

#include "imaging/ColorBlock.h"

#ifdef QRVL_X86_KERNELS
#if !(__SSE2__)
#error "this file is compiled with its instruction set's flags (see CMakeLists.txt)"
#endif
#include "imaging/ColorVectors.h"

namespace qrvl::dds {
namespace {
namespace sse2 {
#define QRVL_KERNEL 1
#include "imaging/ColorKernel.inc"
#undef QRVL_KERNEL
} // namespace sse2
} // namespace

void detail::encodeColorSse2(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out)
{
    sse2::encodeLevel(ctx, level, target, out);
}

} // namespace qrvl::dds
#endif
