/*
 * Keeps one flag and one pending callback per thread, so no lock is needed; the scope object sets
 * the flag and drains the callback.
 */
#include "work/DeferredFinish.h"

#include <utility>

namespace qrvl {

namespace {

thread_local bool t_allowed = false;
thread_local std::function<void()> t_finish;

} // namespace

bool canDeferFinish()
{
    return t_allowed;
}

void deferFinish(std::function<void()> finish)
{
    t_finish = std::move(finish);
}

bool hasDeferredFinish()
{
    return static_cast<bool>(t_finish);
}

void runDeferredFinish()
{
    // Taken first: a finish may leave something new behind.
    while (t_finish) {
        std::function<void()> finish = std::move(t_finish);
        // A moved-from std::function is left in an unspecified state, so the loop test needs this
        // explicit reset.
        t_finish = nullptr;
        try {
            finish();
        } catch (...) {
        }
    }
}

DeferredFinishScope::DeferredFinishScope()
{
    t_allowed = true;
}

DeferredFinishScope::~DeferredFinishScope()
{
    runDeferredFinish();
    t_allowed = false;
}

} // namespace qrvl
