#pragma once

// A worker on a pool thread may return before its file is done, leaving the rest of it
// (the mesh worker: the answer of its tool, which goes on with the mesh while this thread
// takes the next job) to be finished later on the same thread. The pool finishes it before
// the thread waits for another job and before the thread ends, so nothing is left
// unfinished when no job follows. The job counts off when its last holder lets go
// (WorkerJob::end), so the run waits for it.

#include <functional>

namespace qrvl {

// True on a thread whose pool finishes what is left (a pool thread).
bool canDeferFinish();

// Leaves finish to be called later on this thread, once; it replaces one left before.
// Only where canDeferFinish().
void deferFinish(std::function<void()> finish);

// Whether this thread has something left to finish.
bool hasDeferredFinish();

// Calls and forgets what this thread left, if anything. Never throws (what the call
// throws is dropped: a finish names its own file's failures).
void runDeferredFinish();

// Held by a pool thread for its life: allows deferring and finishes what is left at the end.
class DeferredFinishScope {
public:
    DeferredFinishScope();
    ~DeferredFinishScope();
    DeferredFinishScope(const DeferredFinishScope&) = delete;
    DeferredFinishScope& operator=(const DeferredFinishScope&) = delete;
};

} // namespace qrvl
