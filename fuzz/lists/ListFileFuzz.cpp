// Any bytes as a user mask list: decoding never fails, and a list written back in the
// encoding it was read in reads back as the same lines.

#include "exclusions/ListFile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qrvl;
    const ListFileText read = DecodeListText(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string written = EncodeListText(read.lines, read.encoding);
    const ListFileText again = DecodeListText(written);
    if (again.lines != read.lines || again.encoding != read.encoding)
        std::abort();
    (void)SplitLines(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
