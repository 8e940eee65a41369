#pragma once

#include "work/Workers.h"

namespace qrvl {

// The texture and mesh workers of the program, for the window and qrvl-cli alike. A kind
// whose worker is not built yet has none: its jobs only count off.
Workers productWorkers();

} // namespace qrvl
