#pragma once
// The one owner of the process's NVIDIA GPU resources: the CUDA contexts of
// the NVENC encoders and NVDEC decoders (new per session, taken from a cache
// of pre-created ones, or one shared per GPU, as the nvenc_context_* settings
// say) and one FFmpeg CUDA device per GPU text for FFmpeg's own GPU codecs.
// Sessions whose "gpu" is "auto" go to the GPU with the lowest NVML
// utilisation plus a penalty per session started there within the last
// second; that needs NVML and at least two GPUs matched in it.
//
// Init and ReleaseAll run while no transcoder thread exists (the transcoder
// main thread's start and end, the encoder worker's start); everything else
// may be called from any thread. No operation holds two of the mutexes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codecs/nvidia_api.h"

// Sessions started per GPU within the last second, which NVML's utilisation
// does not show yet.
class GpuLoadTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // clock: empty reads the steady clock.
  GpuLoadTracker(int32_t encoder_penalty, int32_t decoder_penalty, Clock clock = {});

  int32_t EncoderLoad(int32_t gpu);
  int32_t DecoderLoad(int32_t gpu);
  void AddEncoderSession(int32_t gpu);
  void AddDecoderSession(int32_t gpu);

  static constexpr std::chrono::milliseconds kWindow{1000};

 private:
  using Starts = std::map<int32_t, std::deque<std::chrono::steady_clock::time_point>>;
  std::chrono::steady_clock::time_point Now() const;
  // Drops the starts of gpu that left the window; the list of gpu after it.
  static void Prune(Starts& starts, int32_t gpu, std::chrono::steady_clock::time_point now);

  const int32_t encoder_penalty_;
  const int32_t decoder_penalty_;
  const Clock clock_;
  std::mutex mutex_;
  Starts decoder_starts_;
  Starts encoder_starts_;
};

class NvencContextCache {
 public:
  // The process's object; its penalties are read from the configuration now.
  static NvencContextCache& Instance();

  // Tests make their own, with their clock.
  explicit NvencContextCache(GpuLoadTracker::Clock clock = {});
  NvencContextCache(const NvencContextCache&) = delete;
  NvencContextCache& operator=(const NvencContextCache&) = delete;

  // Lists the devices, matches them in NVML and pre-creates cached
  // contexts. False when CUDA cannot start or the devices cannot be listed.
  bool Init();
  // Destroys every context, lock and device context still held.
  void ReleaseAll();

  // A context for an NVENC encoder, not current on the caller's thread
  // (unless shared without locks). gpu: the "gpu" parameter.
  bool AcquireEncoderContext(CUcontext& context, const std::string& gpu, const std::string& label);
  // A context for an NVDEC decoder, pushed onto the caller's thread; in
  // shared mode lock gets the GPU's shared lock (null when locks are off).
  // A context written to the output stays there on failure: give it back.
  bool AcquireDecoderContext(CUcontext& context, CUvideoctxlock& lock, const std::string& gpu,
                             const std::string& label);
  void ReleaseContext(CUcontext context);

  // A new reference (the caller's) to the FFmpeg CUDA device of the gpu
  // text, made on first demand and shared by every later caller with the
  // same text.
  bool CreateSharedHwDevice(AVBufferRef*& device, const std::string& gpu, bool encoder, const std::string& label);

  // Copy of the NVML handles and their GPU numbers.
  std::map<nvmlDevice_t, int32_t> GetNvmlDevices();

  int32_t AutoAssignEncoder();
  int32_t AutoAssignDecoder();
  int32_t AutoAssignFFmpegDecoder();

  bool IsAutoAssignEnabled() const { return auto_assign_.load(); }
  size_t GetDeviceCount() const { return devices_.size(); }

 private:
  struct SharedContext {
    CUcontext context = nullptr;
    CUvideoctxlock lock = nullptr;
  };
  using Key = std::pair<int32_t, int32_t>;  // GPU number, creation flags

  bool ListDevices();
  void MatchNvmlDevices();
  void PrecreateContexts(int32_t gpu, int32_t flags, int32_t count);
  bool CreateContext(CUcontext& context, int32_t gpu, int32_t flags);
  bool CreateContextLocked(CUcontext& context, int32_t gpu, int32_t flags);
  bool GetContext(CUcontext& context, int32_t gpu, int32_t flags);
  bool GetSharedContext(CUcontext& context, CUvideoctxlock& lock, int32_t gpu);
  // The GPU number of a gpu text other than "auto".
  int32_t GpuNumber(const std::string& gpu) const;
  // kind: 0 encoder, 1 decoder, 2 FFmpeg decoder (the larger of both).
  int32_t AutoAssign(int kind);

  std::vector<CUdevice> devices_;
  std::map<Key, std::list<CUcontext>> cached_;
  std::map<CUcontext, Key> in_use_;
  std::mutex cache_mutex_;
  std::mutex create_mutex_;
  std::mutex shared_mutex_;
  std::map<int32_t, SharedContext> shared_;
  std::mutex device_mutex_;
  std::map<std::string, AVBufferRef*> hw_devices_;
  std::map<nvmlDevice_t, int32_t> nvml_devices_;
  std::atomic<bool> auto_assign_{false};
  std::mutex nvml_mutex_;
  GpuLoadTracker load_;
};
