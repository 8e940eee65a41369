// The BC7 encoder's inner loops in plain C++: the reference the vector builds match, and
// the dispatch to the fastest build the processor runs.

#include "imaging/Bc7Kernels.h"
#include "imaging/Bc7Tables.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qrvl::dds::detail::bc7 {
namespace {
namespace plain {
#define QRVL_BC7_KERNEL 0
#include "imaging/Bc7Kernel.inc"
#undef QRVL_BC7_KERNEL
} // namespace plain
} // namespace

const Kernels& plainKernels()
{
    return plain::kKernels;
}

const Kernels& kernelsFor(EncoderPath path)
{
    switch (path) {
#if defined(__x86_64__) && defined(__GNUC__)
    case EncoderPath::Avx512:
        return avx512Kernels();
    case EncoderPath::Avx2:
        return avx2Kernels();
    case EncoderPath::Sse2:
        return sse2Kernels();
#endif
    default:
        return plainKernels();
    }
}

const Kernels& fastestKernels()
{
    static const Kernels& fastest = kernelsFor(encoderPaths().back());
    return fastest;
}

} // namespace qrvl::dds::detail::bc7
