// Any bytes as a packer script: parsing never fails, and each archive it finds has a
// place to be saved.

#include "PackerScript.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parsed = qrvl::bsa::parseScript(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& archive : parsed.archives)
        if (archive.savePath.empty())
            std::abort();
    return 0;
}
