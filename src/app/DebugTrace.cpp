/*
 * Keeps one process-wide flag and one sink. traceLine tests the flag first, so with it off a line
 * costs one atomic load; with it on, the sink copies the line once and calls each listener in turn
 * under its lock.
 */
#include "app/DebugTrace.h"

#include <algorithm>
#include <atomic>

namespace qrvl {

namespace {
std::atomic<bool> g_debugMode{false};
}

int DebugTraceSink::subscribe(Listener listener)
{
    std::lock_guard hold(m_lock);
    const int id = m_nextId++;
    m_listeners.emplace_back(id, std::move(listener));
    return id;
}

void DebugTraceSink::unsubscribe(int id)
{
    std::lock_guard hold(m_lock);
    std::erase_if(m_listeners, [id](const auto& l) { return l.first == id; });
}

void DebugTraceSink::append(std::string_view line)
{
    // Copied before the lock is taken, so the allocation does not lengthen other appenders' wait.
    const std::string text(line);
    std::lock_guard hold(m_lock);
    for (const auto& l : m_listeners)
        l.second(text);
}

DebugTraceSink& debugTrace()
{
    // Built on first use; the language runs this initialisation once even when threads race here.
    static DebugTraceSink sink;
    return sink;
}

bool debugMode() noexcept
{
    return g_debugMode.load(std::memory_order_acquire);
}

void switchDebugModeOn() noexcept
{
    g_debugMode.store(true, std::memory_order_release);
}

void traceLine(std::string_view line)
{
    if (debugMode())
        debugTrace().append(line);
}

bool isDebugParameter(int argc, const char* const* argv)
{
    return argc > 1 && argv && argv[1] && std::string_view(argv[1]) == "debug";
}

} // namespace qrvl
