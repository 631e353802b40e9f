#include "codecs/shared_hw_device.h"

#include "codecs/nvenc_context_cache.h"

AVBufferRef* CreateSharedHwDevice(const std::string& gpu, bool encoder, const std::string& label) {
  AVBufferRef* device = nullptr;
  if (!NvencContextCache::Instance().CreateSharedHwDevice(device, gpu, encoder, label)) return nullptr;
  return device;
}
