// The colour encoder on AVX-512 (a whole block in one vector); chosen at run time where the
// processor has it.

#include "imaging/ColorBlock.h"

#ifdef QRVL_X86_KERNELS
#if !(defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512DQ__))
#error "this file is compiled with its instruction set's flags (see CMakeLists.txt)"
#endif
// GCC 12's AVX-512 headers start vectors from an undefined value, which its flow
// analysis reports as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "imaging/ColorVectors.h"

namespace qrvl::dds {
namespace {
namespace avx512 {
#define QRVL_KERNEL 3
#include "imaging/ColorKernel.inc"
#undef QRVL_KERNEL
} // namespace avx512
} // namespace

void detail::encodeColorAvx512(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out)
{
    avx512::encodeLevel(ctx, level, target, out);
}

} // namespace qrvl::dds
#endif
