#include "codecs/shared_hw_device.h"

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"

AVBufferRef* CreateSharedHwDevice(const std::string& gpu, bool encoder, const std::string& label) {
  AVBufferRef* device = nullptr;
  const int result = AvUtilApi().av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_CUDA, gpu.c_str(), nullptr, 0);
  if (result < 0 || device == nullptr) {
    LogError("failed to create shared hw device ctx for gpu=%s, err=%d", gpu.c_str(), result);
    return nullptr;
  }
  LogDebug("created hw device ctx for gpu=%s (%s) for [%s]", gpu.c_str(), encoder ? "encoder" : "decoder",
           label.c_str());
  return device;
}
