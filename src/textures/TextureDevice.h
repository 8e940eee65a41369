#pragma once

// The one encoder context of the process, shared by every texture worker. It stands where
// the original platform had its multithreaded Direct3D device, hence the names.

#include <memory>

#include "imaging/Dds.h"

namespace qrvl {

// Makes the encoder context. Start-up calls it once on the user-interface thread; on
// false it reports the failure and ends the program.
bool InitDirect3D();

// The shared encoder context, immutable and safe to use from any thread at once. Made on
// first use when start-up did not make it (the command-line program, tests).
std::shared_ptr<const dds::EncoderContext> Direct3DDevice();

} // namespace qrvl
