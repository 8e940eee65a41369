// Any file name met in a folder a run walks: only a name of ours is ever taken for one of
// our temporary files, and settling never touches any other file. Every name our writers
// make is recognised as theirs.

#include "common/TempFiles.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int scratchFolder()
{
    static const int fd = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrvl-fuzz-temp-XXXXXX").string();
        return ::open(::mkdtemp(pattern.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }();
    return fd;
}

bool exists(int dir, const std::string& name)
{
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qrvl;
    const std::string name(reinterpret_cast<const char*>(data), size);
    const auto parsed = parseTempFileName(name);

    // A writer's own pattern, completed as mkstemp would, is recognised with its parts.
    if (!name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos
        && name.size() < 200) {
        for (bool inPlace : { false, true }) {
            std::string ours = tempFilePattern(name, inPlace);
            ours.replace(ours.size() - 6, 6, "a1B2c3");
            const auto back = parseTempFileName(ours);
            if (!back || back->target != name || back->pid != ::getpid() || back->inPlace != inPlace)
                std::abort();
        }
    }

    // The name as a real file: settled only when it is ours and its writer is gone.
    if (name.empty() || name.size() > 200 || name == "." || name == ".."
        || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return 0;
    const int dir = scratchFolder();
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    ::write(fd, "new", 3);
    ::close(fd);
    const bool settled = settleDeadTempFile(dir, name);
    if (!parsed || !processGone(parsed->pid)) {
        if (settled || !exists(dir, name))
            std::abort();
    } else if (!settled || exists(dir, name)) {
        std::abort();
    }
    ::unlinkat(dir, name.c_str(), 0);
    if (parsed)
        ::unlinkat(dir, parsed->target.c_str(), 0);
    return 0;
}
