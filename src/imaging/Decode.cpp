#include "imaging/Dds.h"

namespace qrvl::dds {

Result<Image> convertImage(const Image&, PixelFormat) { return Error{ErrorCode::Unsupported, "not implemented yet"}; }
Status convertAll(Texture&, PixelFormat) { return Error{ErrorCode::Unsupported, "not implemented yet"}; }

} // namespace qrvl::dds
