#include "codecs/nvenc_context_cache.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/time_utils.h"

namespace {

// Decimal digits at the start of text (after blanks and a sign), 0 without
// any; values beyond 32 bits saturate.
int32_t LeadingNumber(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The 36-character form of a UUID (8-4-4-4-12 lower-case hex digits).
std::string UuidText(const unsigned char bytes[16]) {
  char text[40];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
                bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// The NVML device whose UUID text contains uuid, for drivers that do not
// find it by UUID directly.
nvmlReturn_t FindNvmlDeviceByUuid(const std::string& uuid, nvmlDevice_t& device) {
  const NvmlFunctions& nvml = NvmlApi();
  unsigned count = 0;
  nvmlReturn_t result = NvidiaCall<nvidia::NvmlDeviceGetCount>(nvml.nvmlDeviceGetCount_v2)(&count);
  if (result != kNvmlSuccess) return result;
  for (unsigned i = 0; i < count; ++i) {
    nvmlDevice_t handle = nullptr;
    result = NvidiaCall<nvidia::NvmlDeviceGetHandleByIndex>(nvml.nvmlDeviceGetHandleByIndex_v2)(i, &handle);
    if (result != kNvmlSuccess) return result;
    char text[81] = {};
    result = NvidiaCall<nvidia::NvmlDeviceGetUuid>(nvml.nvmlDeviceGetUUID)(handle, text, 80);
    if (result != kNvmlSuccess) return result;
    if (std::strstr(text, uuid.c_str()) != nullptr) {
      device = handle;
      return kNvmlSuccess;
    }
  }
  return kNvmlErrorNotFound;
}

}  // namespace

GpuLoadTracker::GpuLoadTracker(int32_t encoder_penalty, int32_t decoder_penalty, Clock clock)
    : encoder_penalty_(encoder_penalty), decoder_penalty_(decoder_penalty), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point GpuLoadTracker::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void GpuLoadTracker::Prune(Starts& starts, int32_t gpu, std::chrono::steady_clock::time_point now) {
  auto found = starts.find(gpu);
  if (found == starts.end()) return;
  auto& list = found->second;
  while (!list.empty() && now - list.front() >= kWindow) list.pop_front();
  if (list.empty()) starts.erase(found);
}

int32_t GpuLoadTracker::EncoderLoad(int32_t gpu) {
  std::lock_guard<std::mutex> lock(mutex_);
  Prune(encoder_starts_, gpu, Now());
  auto found = encoder_starts_.find(gpu);
  return found == encoder_starts_.end() ? 0 : static_cast<int32_t>(found->second.size()) * encoder_penalty_;
}

int32_t GpuLoadTracker::DecoderLoad(int32_t gpu) {
  std::lock_guard<std::mutex> lock(mutex_);
  Prune(decoder_starts_, gpu, Now());
  auto found = decoder_starts_.find(gpu);
  return found == decoder_starts_.end() ? 0 : static_cast<int32_t>(found->second.size()) * decoder_penalty_;
}

void GpuLoadTracker::AddEncoderSession(int32_t gpu) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Now();
  Prune(encoder_starts_, gpu, now);
  encoder_starts_[gpu].push_back(now);
}

void GpuLoadTracker::AddDecoderSession(int32_t gpu) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Now();
  Prune(decoder_starts_, gpu, now);
  decoder_starts_[gpu].push_back(now);
}

NvencContextCache& NvencContextCache::Instance() {
  // Never destroyed: CUDA and FFmpeg objects it still holds at exit go with
  // the process, not through libraries that may be unloaded by then.
  static NvencContextCache* const instance = new NvencContextCache();
  return *instance;
}

NvencContextCache::NvencContextCache(GpuLoadTracker::Clock clock)
    : load_(GetConfig().GetNvencAutoassignEncoderPenalty(), GetConfig().GetNvencAutoassignDecoderPenalty(),
            std::move(clock)) {}

bool NvencContextCache::ListDevices() {
  const NvCudaFunctions& cuda = NvCudaApi();
  devices_.clear();
  int count = 0;
  if (NvidiaCall<nvidia::CuDeviceGetCount>(cuda.cuDeviceGetCount)(&count) != 0) return false;
  for (int i = 0; i < count; ++i) {
    CUdevice device = 0;
    if (NvidiaCall<nvidia::CuDeviceGet>(cuda.cuDeviceGet)(&device, i) != 0) {
      LogError("failed to get cuda device %d", i);
      return false;
    }
    char name[256] = {};
    if (NvidiaCall<nvidia::CuDeviceGetName>(cuda.cuDeviceGetName)(name, 255, device) == 0) {
      LogInfo("%s nvenc device %d found", name, i);
    } else {
      LogInfo("unknown nvenc device %d found", i);
    }
    devices_.push_back(device);
  }
  return true;
}

void NvencContextCache::MatchNvmlDevices() {
  const NvmlFunctions& nvml = NvmlApi();
  std::map<nvmlDevice_t, int32_t> table;
  for (size_t i = 0; i < devices_.size(); ++i) {
    const int gpu = static_cast<int>(i);
    unsigned char uuid[16] = {};
    const CUresult uuid_result = NvidiaCall<nvidia::CuDeviceGetUuid>(NvCudaApi().cuDeviceGetUuid)(uuid, devices_[i]);
    if (uuid_result != 0) {
      LogError("failed to get uuid for gpu=%d, err=%d, nvenc gpu auto assigning disabled", gpu, uuid_result);
      table.clear();
      break;
    }
    const std::string text = UuidText(uuid);
    const std::string nvml_text = "GPU-" + text;
    nvmlDevice_t handle = nullptr;
    nvmlReturn_t result =
        NvidiaCall<nvidia::NvmlDeviceGetHandleByUuid>(nvml.nvmlDeviceGetHandleByUUID)(nvml_text.c_str(), &handle);
    if (result == kNvmlErrorNotFound) result = FindNvmlDeviceByUuid(text, handle);
    if (result != kNvmlSuccess || handle == nullptr) {
      LogError(
          "failed to get nvml device by uuid, gpu_id=%d, gpu_uuid=%s, err=%d, nvenc gpu auto assigning disabled",
          gpu, text.c_str(), static_cast<int>(result));
      table.clear();
      break;
    }
    unsigned utilization = 0;
    unsigned period = 0;
    result = NvidiaCall<nvidia::NvmlDeviceGetUtilization>(nvml.nvmlDeviceGetDecoderUtilization)(handle, &utilization,
                                                                                               &period);
    if (result != kNvmlSuccess) {
      LogError("failed to get decoder utilization, gpu=%d, err=%d, nvenc gpu auto assigning disabled", gpu,
               static_cast<int>(result));
      table.clear();
      break;
    }
    result = NvidiaCall<nvidia::NvmlDeviceGetUtilization>(nvml.nvmlDeviceGetEncoderUtilization)(handle, &utilization,
                                                                                               &period);
    if (result != kNvmlSuccess) {
      LogError("failed to get encoder utilization, gpu=%d, err=%d, nvenc gpu auto assigning disabled", gpu,
               static_cast<int>(result));
      table.clear();
      break;
    }
    table[handle] = gpu;
  }
  if (table.empty()) return;
  std::lock_guard<std::mutex> lock(nvml_mutex_);
  nvml_devices_ = std::move(table);
  if (nvml_devices_.size() > 1) auto_assign_.store(true);
}

bool NvencContextCache::Init() {
  // Unbound when the driver is absent: the same answer as a driver that
  // cannot start.
  const CUresult result = NvCudaApi().cuInit != nullptr ? NvidiaCall<nvidia::CuInit>(NvCudaApi().cuInit)(0) : 100;
  if (result != 0) {
    LogError("failed to init cuda res=%u", static_cast<unsigned>(result));
    return false;
  }
  if (!ListDevices()) {
    LogError("failed to get available cuda devices");
    return false;
  }
  if (IsNvmlAvailable()) MatchNvmlDevices();

  const Config& config = GetConfig();
  if (!config.GetNvencContextShareEnable() && config.GetNvencContextCacheEnable()) {
    LogInfo("init nvenc context cache...");
    const int64_t started = Utils::SteadyNowMs();
    std::vector<std::string> entries;
    Utils::SplitTrimmed(config.GetNvencContextCacheInit(), ',', entries);
    for (const std::string& entry : entries) {
      std::vector<std::string> parts;
      Utils::SplitTrimmed(entry, ':', parts);
      if (parts.size() < 2) continue;
      const int32_t gpu = LeadingNumber(parts[0]);
      PrecreateContexts(gpu, config.GetNvencContextCreateFlag(), LeadingNumber(parts[1]));
      if (parts.size() == 3) PrecreateContexts(gpu, config.GetNvdecContextCreateFlag(), LeadingNumber(parts[2]));
    }
    LogInfo("nvenc context cache initialized, %ld(ms)", static_cast<long>(Utils::SteadyNowMs() - started));
  }
  return true;
}

void NvencContextCache::PrecreateContexts(int32_t gpu, int32_t flags, int32_t count) {
  LogInfo("cache %d cuda ctx, gpu=%d, flag=%d...", count, gpu, flags);
  std::list<CUcontext>& list = cached_[Key(gpu, flags)];
  const size_t before = list.size();
  for (int32_t i = 0; i < count; ++i) {
    LogInfo("create cuda ctx, gpu=%d, flag=%d...", gpu, flags);
    const int64_t started = Utils::SteadyNowMs();
    CUcontext context = nullptr;
    if (CreateContext(context, gpu, flags)) {
      LogInfo("created cuda ctx=%p, gpu=%d, flag=%d, time=%ld(ms)", static_cast<void*>(context), gpu, flags,
              static_cast<long>(Utils::SteadyNowMs() - started));
      list.push_back(context);
    } else {
      LogError("failed to create cuda context, gpu=%d, flag=%d", gpu, flags);
    }
  }
  LogInfo("cached %zd cuda ctx, gpu=%d, flag=%d", static_cast<ssize_t>(list.size() - before), gpu, flags);
  if (list.empty()) cached_.erase(Key(gpu, flags));
}

bool NvencContextCache::CreateContext(CUcontext& context, int32_t gpu, int32_t flags) {
  if (gpu < 0 || static_cast<size_t>(gpu) >= devices_.size()) {
    LogError("no nvenc device %d found", gpu);
    return false;
  }
  const NvCudaFunctions& cuda = NvCudaApi();
  CUresult result =
      NvidiaCall<nvidia::CuCtxCreate>(cuda.cuCtxCreate_v2)(&context, static_cast<unsigned>(flags), devices_[gpu]);
  if (result != 0) {
    LogError("failed to create nvenc ctx for gpu=%d, flag=%d, res=%d", gpu, flags, result);
    return false;
  }
  CUcontext popped = nullptr;
  result = NvidiaCall<nvidia::CuCtxPopCurrent>(cuda.cuCtxPopCurrent_v2)(&popped);
  if (result != 0) {
    LogError("failed to detach nvenc ctx from thread, gpu=%d, flag=%d, res=%d", gpu, flags, result);
    return false;
  }
  return true;
}

bool NvencContextCache::CreateContextLocked(CUcontext& context, int32_t gpu, int32_t flags) {
  std::lock_guard<std::mutex> lock(create_mutex_);
  return CreateContext(context, gpu, flags);
}

bool NvencContextCache::GetContext(CUcontext& context, int32_t gpu, int32_t flags) {
  const Config& config = GetConfig();
  if (!config.GetNvencContextCacheEnable()) return CreateContext(context, gpu, flags);
  const bool reuse = config.GetNvencContextReuseEnable();
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto found = cached_.find(Key(gpu, flags));
    if (found != cached_.end() && !found->second.empty()) {
      context = found->second.front();
      found->second.pop_front();
      if (found->second.empty()) cached_.erase(found);
      LogInfo("get cached nvenc ctx=%p (gpu=%d flag=%d)", static_cast<void*>(context), gpu, flags);
      if (reuse) in_use_[context] = Key(gpu, flags);
      return true;
    }
  }
  const int64_t started = Utils::SteadyNowMs();
  const bool locked = config.GetNvencContextCreateLock();
  if (!(locked ? CreateContextLocked(context, gpu, flags) : CreateContext(context, gpu, flags))) return false;
  LogInfo(locked ? "created locked nvenc ctx=%p gpu=%d flag=%d time=%ld(ms)"
                 : "created nvenc ctx=%p gpu=%d flag=%d time=%ld(ms)",
          static_cast<void*>(context), gpu, flags, static_cast<long>(Utils::SteadyNowMs() - started));
  if (reuse) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    in_use_[context] = Key(gpu, flags);
  }
  return true;
}

bool NvencContextCache::GetSharedContext(CUcontext& context, CUvideoctxlock& lock, int32_t gpu) {
  std::lock_guard<std::mutex> guard(shared_mutex_);
  if (gpu < 0 || static_cast<size_t>(gpu) >= devices_.size()) {
    LogError("no nvenc device %d found", gpu);
    return false;
  }
  const NvCudaFunctions& cuda = NvCudaApi();
  const bool with_lock = GetConfig().GetNvencContextShareLockEnable();
  auto found = shared_.find(gpu);
  if (found != shared_.end()) {
    context = found->second.context;
    lock = found->second.lock;
  } else {
    CUcontext made = nullptr;
    CUresult result = NvidiaCall<nvidia::CuCtxCreate>(cuda.cuCtxCreate_v2)(&made, 0, devices_[gpu]);
    if (result != 0) {
      LogError("failed to create shared ctx for gpu=%d, flag=%d, res=%d", gpu, 0, result);
      return false;
    }
    CUvideoctxlock made_lock = nullptr;
    if (with_lock) {
      // CUVID may be absent while CUDA is there: no lock can be made then.
      const CodecEntry create_lock = NvCuvidApi().cuvidCtxLockCreate;
      result = create_lock != nullptr ? NvidiaCall<nvidia::CuvidCtxLockCreate>(create_lock)(&made_lock, made) : 100;
      if (result != 0) {
        LogError("failed to create lock for shared ctx, gpu=%d, res=%d", gpu, result);
        NvidiaCall<nvidia::CuCtxDestroy>(cuda.cuCtxDestroy_v2)(made);
        return false;
      }
    }
    CUcontext popped = nullptr;
    result = NvidiaCall<nvidia::CuCtxPopCurrent>(cuda.cuCtxPopCurrent_v2)(&popped);
    if (result != 0) {
      LogError("failed to detach shared ctx from thread, gpu=%d, flag=%d, res=%d", gpu, 0, result);
      if (made_lock != nullptr) NvidiaCall<nvidia::CuvidCtxLockDestroy>(NvCuvidApi().cuvidCtxLockDestroy)(made_lock);
      NvidiaCall<nvidia::CuCtxDestroy>(cuda.cuCtxDestroy_v2)(made);
      return false;
    }
    shared_[gpu] = SharedContext{made, made_lock};
    context = made;
    lock = made_lock;
  }
  if (!with_lock) {
    const CUresult result = NvidiaCall<nvidia::CuCtxSetCurrent>(cuda.cuCtxSetCurrent)(context);
    if (result != 0) {
      LogError("failed to bind shared ctx to thread res=%d", result);
      return false;
    }
  }
  return true;
}

int32_t NvencContextCache::GpuNumber(const std::string& gpu) const {
  const int32_t number = LeadingNumber(gpu);
  return number < 0 || static_cast<size_t>(number) >= devices_.size() ? 0 : number;
}

bool NvencContextCache::AcquireEncoderContext(CUcontext& context, const std::string& gpu, const std::string& label) {
  int32_t number = 0;
  if (gpu == "auto") {
    number = AutoAssignEncoder();
    LogInfo("assigned nvenc encoder to gpu=%d, stream='%s'", number, label.c_str());
  } else {
    number = GpuNumber(gpu);
  }
  const Config& config = GetConfig();
  if (config.GetNvencContextShareEnable()) {
    CUvideoctxlock unused = nullptr;
    return GetSharedContext(context, unused, number);
  }
  return GetContext(context, number, config.GetNvencContextCreateFlag());
}

bool NvencContextCache::AcquireDecoderContext(CUcontext& context, CUvideoctxlock& lock, const std::string& gpu,
                                              const std::string& label) {
  int32_t number = 0;
  if (gpu == "auto") {
    number = AutoAssignDecoder();
    LogInfo("assigned nvenc decoder to gpu=%d, stream='%s'", number, label.c_str());
  } else {
    number = GpuNumber(gpu);
  }
  const Config& config = GetConfig();
  if (config.GetNvencContextShareEnable()) return GetSharedContext(context, lock, number);
  if (!GetContext(context, number, config.GetNvdecContextCreateFlag())) return false;
  const CUresult result = NvidiaCall<nvidia::CuCtxPushCurrent>(NvCudaApi().cuCtxPushCurrent_v2)(context);
  if (result != 0) {
    LogError("failed to push cuda ctx, res=%d", result);
    return false;
  }
  return true;
}

void NvencContextCache::ReleaseContext(CUcontext context) {
  const Config& config = GetConfig();
  if (config.GetNvencContextShareEnable()) return;
  const auto destroy = NvidiaCall<nvidia::CuCtxDestroy>(NvCudaApi().cuCtxDestroy_v2);
  if (!config.GetNvencContextCacheEnable()) {
    destroy(context);
    return;
  }
  if (config.GetNvencContextReuseEnable()) {
    std::unique_lock<std::mutex> lock(cache_mutex_);
    auto found = in_use_.find(context);
    if (found != in_use_.end()) {
      const Key key = found->second;
      in_use_.erase(found);
      cached_[key].push_back(context);
      lock.unlock();
      LogInfo("nvenc ctx=%p, gpu=%d, flag=%d will be reused", static_cast<void*>(context), key.first, key.second);
      return;
    }
    lock.unlock();
    LogInfo("unknown nvenc ctx=%p will be destroyed", static_cast<void*>(context));
  }
  const int64_t started = Utils::SteadyNowMs();
  destroy(context);
  LogInfo("destroyed nvenc ctx=%p, time=%ld(ms)", static_cast<void*>(context),
          static_cast<long>(Utils::SteadyNowMs() - started));
}

bool NvencContextCache::CreateSharedHwDevice(AVBufferRef*& device, const std::string& gpu, bool encoder,
                                             const std::string& label) {
  std::string text = gpu;
  if (text == "auto") {
    if (encoder) {
      text = std::to_string(AutoAssignEncoder());
      LogInfo("assigned ffmpeg-nvenc encoder to gpu=%s, stream='%s'", text.c_str(), label.c_str());
    } else {
      text = std::to_string(AutoAssignFFmpegDecoder());
      LogInfo("assigned ffmpeg-nvenc decoder to gpu=%s, stream='%s'", text.c_str(), label.c_str());
    }
  }
  const AvUtilFunctions& avutil = AvUtilApi();
  std::lock_guard<std::mutex> lock(device_mutex_);
  auto found = hw_devices_.find(text);
  if (found != hw_devices_.end()) {
    device = avutil.av_buffer_ref(found->second);
    return device != nullptr;
  }
  AVBufferRef* made = nullptr;
  const int result = avutil.av_hwdevice_ctx_create(&made, AV_HWDEVICE_TYPE_CUDA, text.c_str(), nullptr, 0);
  if (result < 0 || made == nullptr) {
    LogError("failed to create shared hw device ctx for gpu=%s, err=%d", text.c_str(), result);
    return false;
  }
  hw_devices_[text] = made;
  LogInfo("created shared hw device ctx=%p, gpu=%s", static_cast<void*>(made), text.c_str());
  device = avutil.av_buffer_ref(made);
  return device != nullptr;
}

std::map<nvmlDevice_t, int32_t> NvencContextCache::GetNvmlDevices() {
  std::lock_guard<std::mutex> lock(nvml_mutex_);
  return nvml_devices_;
}

int32_t NvencContextCache::AutoAssignEncoder() { return AutoAssign(0); }
int32_t NvencContextCache::AutoAssignDecoder() { return AutoAssign(1); }
int32_t NvencContextCache::AutoAssignFFmpegDecoder() { return AutoAssign(2); }

int32_t NvencContextCache::AutoAssign(int kind) {
  if (!auto_assign_.load()) return 0;
  const NvmlFunctions& nvml = NvmlApi();
  const auto encoder_utilization = NvidiaCall<nvidia::NvmlDeviceGetUtilization>(nvml.nvmlDeviceGetEncoderUtilization);
  const auto decoder_utilization = NvidiaCall<nvidia::NvmlDeviceGetUtilization>(nvml.nvmlDeviceGetDecoderUtilization);
  // The table changes only in Init and ReleaseAll, while no session starts.
  int32_t best = -1;
  int64_t best_load = 0;
  for (const auto& [handle, gpu] : nvml_devices_) {
    unsigned period = 0;
    int64_t encoder_load = 0;
    int64_t decoder_load = 0;
    if (kind != 1) {
      unsigned value = 0;
      const nvmlReturn_t result = encoder_utilization(handle, &value, &period);
      if (result != kNvmlSuccess) {
        LogError("failed to get encoder utilization for gpu=%d, err=%d", gpu, static_cast<int>(result));
        return 0;
      }
      encoder_load = static_cast<int64_t>(value) + load_.EncoderLoad(gpu);
    }
    if (kind != 0) {
      unsigned value = 0;
      const nvmlReturn_t result = decoder_utilization(handle, &value, &period);
      if (result != kNvmlSuccess) {
        LogError("failed to get decoder utilization for gpu=%d, err=%d", gpu, static_cast<int>(result));
        return 0;
      }
      decoder_load = static_cast<int64_t>(value) + load_.DecoderLoad(gpu);
    }
    const int64_t load = kind == 0 ? encoder_load : kind == 1 ? decoder_load : std::max(encoder_load, decoder_load);
    if (best < 0 || load < best_load) {
      best = gpu;
      best_load = load;
    }
  }
  if (best < 0) {
    LogError("nvenc gpu auto assigning failed");
    return 0;
  }
  if (kind != 1) load_.AddEncoderSession(best);
  if (kind != 0) load_.AddDecoderSession(best);
  return best;
}

void NvencContextCache::ReleaseAll() {
  const auto destroy = NvidiaCall<nvidia::CuCtxDestroy>(NvCudaApi().cuCtxDestroy_v2);
  if (!cached_.empty()) {
    LogInfo("release nvenc context cache...");
    for (auto& [key, list] : cached_) {
      while (!list.empty()) {
        CUcontext context = list.front();
        destroy(context);
        LogInfo("destroyed nvenc ctx=%p", static_cast<void*>(context));
        list.pop_front();
      }
    }
    cached_.clear();
    LogInfo("nvenc context cache released");
  }
  for (auto it = in_use_.begin(); it != in_use_.end(); it = in_use_.erase(it)) {
    LogError("nvenc ctx=%p is alreary in use", static_cast<void*>(it->first));
    destroy(it->first);
    LogInfo("destroyed nvenc ctx=%p", static_cast<void*>(it->first));
  }
  for (auto it = shared_.begin(); it != shared_.end(); it = shared_.erase(it)) {
    if (it->second.lock != nullptr) {
      NvidiaCall<nvidia::CuvidCtxLockDestroy>(NvCuvidApi().cuvidCtxLockDestroy)(it->second.lock);
      LogInfo("destroyed shared lock=%p", static_cast<void*>(it->second.lock));
    }
    destroy(it->second.context);
    LogInfo("destroyed shared ctx=%p", static_cast<void*>(it->second.context));
  }
  for (auto it = hw_devices_.begin(); it != hw_devices_.end(); it = hw_devices_.erase(it)) {
    LogInfo("destroyed shared hw device ctx=%p, gpu=%s", static_cast<void*>(it->second), it->first.c_str());
    AvUtilApi().av_buffer_unref(&it->second);
  }
  std::lock_guard<std::mutex> lock(nvml_mutex_);
  nvml_devices_.clear();
  auto_assign_.store(false);
}
