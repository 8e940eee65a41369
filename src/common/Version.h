#pragma once

namespace qrvl {

// The program's version as the about box and the window title show it; never translated.
inline constexpr const char* kVersion = "1.4.2";

// "64-bit" or "32-bit", from the width of a pointer of this build.
const char* buildWidth();

} // namespace qrvl
