#pragma once

// Workers that leave every file as it is, for tests of the engine around them: a job the
// engine queues always has a worker, so a test that does not optimize says so.

#include "work/Workers.h"

namespace qrvl::test {

inline Workers noOpWorkers()
{
    Workers workers;
    workers.OptimizeTexture = [](const WorkerJob&) {};
    workers.OptimizeMesh = [](const WorkerJob&) {};
    return workers;
}

} // namespace qrvl::test
