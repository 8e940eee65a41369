// Any bytes as an archive: parsing, decoding every file and checking every name must
// end in a value or a ParseError / UnsupportedError, never a crash, a hang or a read
// out of bounds.

#include "BsaReader.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qrvl::bsa;
    try {
        const auto archive = Archive::fromBytes({data, size});
        std::size_t files = 0;
        for (const auto& file : archive.files()) {
            if (++files > 256)
                break;
            (void)safePathComponents(file.path());
            std::uint64_t produced = 0;
            try {
                archive.extract(file, [&](std::span<const std::uint8_t> piece) { produced += piece.size(); });
            } catch (const qrvl::ParseError&) {
            } catch (const UnsupportedError&) {
            }
            (void)produced;
        }
    } catch (const qrvl::ParseError&) {
    }
    return 0;
}
