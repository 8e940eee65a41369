#include "run/ProductWorkers.h"

#include "textures/TextureWorker.h"

namespace qrvl {

Workers productWorkers()
{
    Workers workers;
    workers.OptimizeTexture = TextureWorker();
    // The mesh worker plugs in here.
    return workers;
}

} // namespace qrvl
