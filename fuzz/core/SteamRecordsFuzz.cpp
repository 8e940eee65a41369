/*
 * Parses the input as key-value text; a ParseError is accepted, while another exception escapes
 * and ends the run.
 */
#include "app/GameRegistry.h"
#include "common/ByteReader.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        (void)qrvl::parseValveKeyValues(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const qrvl::ParseError&) {
        // Expected rejection of damaged text.
    }
    return 0;
}
