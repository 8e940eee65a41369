#pragma once

// One job's divisible work spread over whatever threads its runner can lend at the time
// (a pool lends its idle running slots). The image library splits a texture's levels into
// bands through it without knowing about pools.

#include <cstddef>
#include <functional>

namespace qrvl {

class WorkSplitter {
public:
    virtual ~WorkSplitter() = default;
    // Runs task(i) once for every i in [0, count) on the calling thread and on the helper
    // threads lent meanwhile, and returns when every call has returned. Calls for
    // different i may run at once and in any order, so each must write only its own part
    // of the result. The first exception a call throws is thrown here once all have ended
    // (the calls not yet started are skipped).
    virtual void forEach(std::size_t count, const std::function<void(std::size_t)>& task) = 0;
};

// forEach on splitter, or every call in order on this thread when there is none.
inline void splitWork(WorkSplitter* splitter, std::size_t count, const std::function<void(std::size_t)>& task)
{
    if (splitter && count > 1) {
        splitter->forEach(count, task);
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        task(i);
}

} // namespace qrvl
