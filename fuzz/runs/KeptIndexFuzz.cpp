// Any bytes as a kept-originals index: reading never fails, no entry's copy leads out of
// its run folder, and every entry written back reads back the same.

#include "backups/KeptOriginals.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qrvl;
    const auto entries = parseKeptIndex(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string written;
    for (const KeptFile& e : entries) {
        if (e.stored.find("..") != std::string::npos || e.stored.starts_with('/'))
            std::abort();
        written += keptIndexLine(e);
    }
    const auto again = parseKeptIndex(written);
    if (again.size() != entries.size())
        std::abort();
    for (std::size_t i = 0; i < again.size(); ++i) {
        const KeptFile &a = entries[i], &b = again[i];
        if (a.key != b.key || a.digestBefore != b.digestBefore || a.digestAfter != b.digestAfter
            || a.size != b.size || a.archive != b.archive || a.stored != b.stored || a.path != b.path)
            std::abort();
    }
    return 0;
}
