// The NIF reader on arbitrary bytes: it must reject or accept, never crash or hang. What
// it accepts must write back to the same bytes, and the whole tool (optimize, self-check)
// must run on it.

#include "MeshTool.h"
#include "NifFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qrvl::nif;
    const Bytes in(reinterpret_cast<const char*>(data), size);
    try {
        const NifFile nif = NifFile::parse(in);
        if (nif.write() != in)
            std::abort();
    } catch (const qrvl::ParseError&) {
        return 0;
    }
    Bytes out;
    const auto outcome = optimizeBytes(in, out);
    if (outcome.status == ToolStatus::Written) {
        // What the tool would write must read back.
        (void)NifFile::parse(out);
    }
    return 0;
}
