#include "common/Prefault.h"

#include <atomic>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older kernels refuse it, and nothing is lost
#endif

namespace qrvl {

namespace {

// advice(start, length) over the whole pages of [data, data + size), in pieces a
// splitter's helpers share; stops at the first piece the system refuses.
template <class Advice> void eachPiece(void* data, std::size_t size, WorkSplitter* split, const Advice& advice)
{
    constexpr std::size_t kPiece = kPagePieceBytes;
    if (!split || !data || size < 2 * kPiece)
        return;
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
    if (end <= first)
        return;
    const std::size_t span = end - first;
    std::atomic<bool> refused { false };
    splitWork(split, (span + kPiece - 1) / kPiece, [&](std::size_t i) {
        if (refused.load(std::memory_order_relaxed))
            return;
        const std::size_t at = i * kPiece;
        const std::size_t length = span - at < kPiece ? span - at : kPiece;
        if (!advice(reinterpret_cast<void*>(first + at), length))
            refused.store(true, std::memory_order_relaxed);
    });
}

} // namespace

void prefaultForWriting(void* data, std::size_t size, WorkSplitter* split)
{
    // A kernel without it says EINVAL; the pages then come on first touch.
    eachPiece(data, size, split,
        [](void* start, std::size_t length) { return ::madvise(start, length, MADV_POPULATE_WRITE) == 0; });
}

namespace {

// advice over the whole pages of [data, data + size), on this thread.
void advise(void* data, std::size_t size, int advice)
{
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
    if (data && end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, advice);
}

} // namespace

void prefaultHere(void* data, std::size_t size)
{
    advise(data, size, MADV_POPULATE_WRITE);
}

void releasePagesHere(void* data, std::size_t size)
{
    advise(data, size, MADV_DONTNEED);
}

void releasePages(void* data, std::size_t size, WorkSplitter* split)
{
    eachPiece(data, size, split,
        [](void* start, std::size_t length) { return ::madvise(start, length, MADV_DONTNEED) == 0; });
}

} // namespace qrvl
