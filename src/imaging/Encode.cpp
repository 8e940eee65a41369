#include "imaging/Dds.h"

namespace qrvl::dds {

class EncoderContext {};

std::shared_ptr<const EncoderContext> initEncoder() { return std::make_shared<EncoderContext>(); }
std::vector<std::uint8_t> encodeLevel(const EncoderContext&, const RgbaImage&, Target) { return {}; }
RgbaImage decodeLevel(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, Target) { return {}; }

} // namespace qrvl::dds
