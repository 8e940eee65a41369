#include "common/Prefault.h"

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qrvl {

void prefaultForWriting(void* data, std::size_t size, WorkSplitter* split)
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::size_t kPiece = std::size_t(8) << 20;
    if (!split || !data || size < 2 * kPiece)
        return;
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
    if (end <= first)
        return;
    const std::size_t span = end - first;
    std::atomic<bool> unsupported { false };
    splitWork(split, (span + kPiece - 1) / kPiece, [&](std::size_t i) {
        if (unsupported.load(std::memory_order_relaxed))
            return;
        const std::size_t at = i * kPiece;
        const std::size_t length = span - at < kPiece ? span - at : kPiece;
        // A kernel without it says EINVAL; the pages then come on first touch.
        if (::madvise(reinterpret_cast<void*>(first + at), length, MADV_POPULATE_WRITE) != 0)
            unsupported.store(true, std::memory_order_relaxed);
    });
#else
    (void)data;
    (void)size;
    (void)split;
#endif
}

} // namespace qrvl
