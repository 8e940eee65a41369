// The colour encoder on AVX2; chosen at run time where the processor has it.

#include "imaging/ColorBlock.h"

#ifdef QRVL_X86_KERNELS
#if !(__AVX2__)
#error "this file is compiled with its instruction set's flags (see CMakeLists.txt)"
#endif
#include "imaging/ColorVectors.h"

namespace qrvl::dds {
namespace {
namespace avx2 {
#define QRVL_KERNEL 2
#include "imaging/ColorKernel.inc"
#undef QRVL_KERNEL
} // namespace avx2
} // namespace

void detail::encodeColorAvx2(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out)
{
    avx2::encodeLevel(ctx, level, target, out);
}

} // namespace qrvl::dds
#endif
