#pragma once

// What this test process holds open, read from /proc.

#include <filesystem>
#include <string>
#include <system_error>

namespace qrvl::test {

// The files this process holds open that were removed from their folder under `under`.
inline int removedFilesHeldOpenUnder(const std::filesystem::path& under)
{
    int held = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string to = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && to.rfind(under.string(), 0) == 0 && to.ends_with(" (deleted)"))
            ++held;
    }
    return held;
}

} // namespace qrvl::test
