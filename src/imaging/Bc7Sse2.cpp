// The BC7 encoder's inner loops on SSE2, which every x86-64 processor has.

#include "imaging/Bc7Kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#if !(__SSE2__)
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
namespace sse2 {
#define QRVL_BC7_KERNEL 1
#include "imaging/Bc7Kernel.inc"
#undef QRVL_BC7_KERNEL
} // namespace sse2
} // namespace

const Kernels& sse2Kernels()
{
    return sse2::kKernels;
}

} // namespace qrvl::dds::detail::bc7
#endif
