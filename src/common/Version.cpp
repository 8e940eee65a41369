/*
 * Names the build's width, taking eight-byte pointers as 64-bit and anything else as 32-bit.
 */
#include "common/Version.h"

namespace qrvl {

const char* buildWidth()
{
    return sizeof(void*) == 8 ? "64-bit" : "32-bit";
}

} // namespace qrvl
