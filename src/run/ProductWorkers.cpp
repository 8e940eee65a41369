#include "run/ProductWorkers.h"

namespace qrvl {

Workers productWorkers()
{
    Workers workers;
    // The texture worker and the mesh worker plug in here.
    return workers;
}

} // namespace qrvl
