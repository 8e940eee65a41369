#pragma once

// The debug trace: the flag DebugMode and the lines workers append for the "Debug Log"
// window (and for qrvl-cli's stderr). Lines are never translated.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qrvl {

// Delivers appended lines to its listeners. append may be called from any thread; each
// line reaches every listener whole, and lines reach a listener in the order the
// appends took the sink's lock. Listeners run on the appending thread under that lock:
// they must be quick and must not wait for another thread that may append (post to the
// user-interface thread, do not block on it), nor subscribe or unsubscribe.
class DebugTraceSink {
public:
    using Listener = std::function<void(const std::string& line)>;

    // Returns an id for unsubscribe.
    int subscribe(Listener listener);
    void unsubscribe(int id);
    void append(std::string_view line);

private:
    std::mutex m_lock;
    int m_nextId = 1;
    std::vector<std::pair<int, Listener>> m_listeners;
};

// The process-wide sink that the "Debug Log" window subscribes to.
DebugTraceSink& debugTrace();

// DebugMode: false from process start, switched on once by the show handler when the
// first parameter is "debug", never off again. Read without a lock from any thread.
bool debugMode() noexcept;
void switchDebugModeOn() noexcept;

// Appends a line to debugTrace() when DebugMode is on; nothing otherwise.
void traceLine(std::string_view line);

// The debug switch: true when the first parameter (argv[1]) is exactly "debug".
bool isDebugParameter(int argc, const char* const* argv);

} // namespace qrvl
