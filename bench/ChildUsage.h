#pragma once

// Runs one benchmark configuration in a child process, so that each has its own memory peak
// and its CPU time counts the tools it starts.

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qrvl::bench {

struct ChildUsage {
    double cpuSeconds = 0;
    double peakRssMB = 0;
    double systemSeconds = 0; // of cpuSeconds, in the kernel
    long minorFaults = 0;
    long involuntarySwitches = 0; // preempted while it could run
};

template <class Body>
ChildUsage inChild(Body body)
{
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    return { usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
            + usage.ru_stime.tv_usec / 1e6,
        usage.ru_maxrss / 1024.0, usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6, usage.ru_minflt,
        usage.ru_nivcsw };
}

} // namespace qrvl::bench
