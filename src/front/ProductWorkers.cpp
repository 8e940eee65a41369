/*
 * Puts the texture and mesh workers into one Workers value that programRunEnvironment() can take
 * over.
 */
#include "front/ProductWorkers.h"

#include "meshes/MeshWorker.h"
#include "textures/TextureWorker.h"

namespace qrvl {

Workers productWorkers()
{
    Workers workers;
    workers.OptimizeTexture = TextureWorker();
    workers.OptimizeMesh = MeshWorker();
    return workers;
}

} // namespace qrvl
