#pragma once

#include "work/Workers.h"

namespace qrvl {

// The texture and mesh workers of the program, for the window and qrvl-cli alike.
Workers productWorkers();

} // namespace qrvl
