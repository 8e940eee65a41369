/*
 * Creates the encoder on first request under a mutex; a null result is not kept as final, so the
 * next call tries again.
 */
#include "textures/TextureDevice.h"

#include <mutex>

namespace qrvl {

namespace {

std::mutex g_deviceMutex;
std::shared_ptr<const dds::EncoderContext> g_device;

} // namespace

bool InitDirect3D() { return Direct3DDevice() != nullptr; }

std::shared_ptr<const dds::EncoderContext> Direct3DDevice()
{
    std::lock_guard lock(g_deviceMutex);
    if (!g_device)
        g_device = dds::initEncoder();
    return g_device;
}

} // namespace qrvl
