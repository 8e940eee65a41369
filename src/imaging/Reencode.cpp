#include "imaging/Dds.h"

namespace qrvl::dds {

std::string_view targetName(Target t)
{
    switch (t) {
    case Target::DXT1: return "DXT1";
    case Target::DXT5: return "DXT5";
    case Target::R5G6B5: return "R5G6B5";
    }
    return "";
}
Result<RgbaImage> decodeTopLevel(std::span<const std::uint8_t>, const ReadOptions&) { return Error{ErrorCode::Unsupported, "not implemented yet"}; }
RgbaImage resizeTriangle(const RgbaImage& s, std::uint32_t, std::uint32_t) { return s; }
RgbaImage nextMipLevel(const RgbaImage& l) { return l; }
std::uint32_t fullMipCount(std::uint32_t, std::uint32_t) { return 1; }
Result<std::string> reencode(const EncoderContext&, std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, Target, const ReadOptions&) { return Error{ErrorCode::Unsupported, "not implemented yet"}; }
Status reencodeFile(const EncoderContext&, const std::filesystem::path&, std::uint32_t, std::uint32_t, Target, const ReadOptions&) { return Error{ErrorCode::Unsupported, "not implemented yet"}; }

} // namespace qrvl::dds
