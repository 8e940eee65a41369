#pragma once

// The processors this process may run on: under taskset that is fewer than the machine has,
// and a benchmark's "every processor" must mean these.

#include <sched.h>
#include <algorithm>
#include <thread>

namespace qrvl::bench {

inline unsigned processors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return unsigned(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace qrvl::bench
