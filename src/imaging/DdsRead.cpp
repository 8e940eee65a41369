#include "imaging/Dds.h"

namespace qrvl::dds {

namespace {
Error notYet() { return {ErrorCode::Unsupported, "not implemented yet"}; }
} // namespace

std::string_view formatName(PixelFormat) { return "Unknown"; }
bool isDecisionFormat(PixelFormat) { return false; }
bool canConvert(PixelFormat) { return false; }
bool hasAlpha(PixelFormat) { return false; }
std::string_view detectFormat(std::span<const std::uint8_t>) { return ""; }
Result<Texture> readInfo(std::span<const std::uint8_t>, const ReadOptions&) { return notYet(); }
Result<Texture> load(std::span<const std::uint8_t>, const ReadOptions&) { return notYet(); }

} // namespace qrvl::dds
