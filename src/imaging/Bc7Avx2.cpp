// The BC7 encoder's inner loops on AVX2; chosen at run time where the processor has it.

#include "imaging/Bc7Kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#if !(__AVX2__)
#error "this file is compiled with its instruction set's flags (see CMakeLists.txt)"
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
namespace avx2 {
#define QRVL_BC7_KERNEL 2
#include "imaging/Bc7Kernel.inc"
#undef QRVL_BC7_KERNEL
} // namespace avx2
} // namespace

const Kernels& avx2Kernels()
{
    return avx2::kKernels;
}

} // namespace qrvl::dds::detail::bc7
#endif
