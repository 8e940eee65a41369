// The BC7 encoder's inner loops on AVX-512 (a whole subset in one vector); chosen at run
// time where the processor has it.

#include "imaging/Bc7Kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#if !(defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512DQ__))
#error "this file is compiled with its instruction set's flags (see CMakeLists.txt)"
#endif
// GCC 12's AVX-512 headers start vectors from an undefined value, which its flow
// analysis reports as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "imaging/Bc7Tables.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qrvl::dds::detail::bc7 {
namespace {
namespace avx512 {
#define QRVL_BC7_KERNEL 3
#include "imaging/Bc7Kernel.inc"
#undef QRVL_BC7_KERNEL
} // namespace avx512
} // namespace

const Kernels& avx512Kernels()
{
    return avx512::kKernels;
}

} // namespace qrvl::dds::detail::bc7
#endif
