#pragma once

// One run at a time per data folder: a run holds an exclusive lock on "run.lock" in the
// data folder, whichever process runs it (the window, qrvl-cli). The system drops the lock
// when the process ends, however it ends, so a kill never leaves the folder locked.

#include <string>

#include "common/ToolLife.h"

namespace qrvl {

inline constexpr const char* kRunLockFileName = kRunLockName;
inline constexpr const char* kRunLockedText =
    "Another optimization is running on the same data folder. Wait until it has finished, then try again.";

class RunLock {
public:
    RunLock() = default;
    ~RunLock() { release(); }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Takes the lock of dataFolder without waiting. False when another run holds it
    // (busy() then says so) or the lock file cannot be opened (error() says why).
    bool take(const std::string& dataFolder);
    void release();
    bool held() const { return m_fd >= 0; }
    bool busy() const { return m_busy; }
    const std::string& error() const { return m_error; }

private:
    int m_fd = -1;
    bool m_busy = false;
    std::string m_error;
};

} // namespace qrvl
