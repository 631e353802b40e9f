#include "codecs/nvenc_context_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/nvml_gpu_stats.h"
#include "codecs/shared_hw_device.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "nvidia_fakes.h"
#include "support/main_log.h"

TARVEX_NVIDIA_FAKES_TEST_SETUP();

namespace {

void SetConfig(const std::string& key, const std::string& value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

// The device texts FFmpeg was asked for, and FFmpeg's answer.
std::vector<std::string> g_device_requests;
int g_device_result = 0;

int FakeHwDeviceCreate(AVBufferRef** device, AVHWDeviceType type, const char* name, AVDictionary*, int) {
  g_device_requests.push_back(std::string(type == AV_HWDEVICE_TYPE_CUDA ? "cuda:" : "other:") + name);
  if (g_device_result < 0) return g_device_result;
  *device = AvUtilApi().av_buffer_alloc(16);
  return 0;
}

class NvencContextCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ClearNvidiaFakeScript();
    if (!IsNvencAvailable()) {
      ASSERT_TRUE(InitTranscoding());
    }
    ASSERT_TRUE(IsNvencAvailable());
    ASSERT_TRUE(IsCuvidAvailable());
    ASSERT_TRUE(IsNvmlAvailable());
    for (const auto& [key, value] : std::map<std::string, std::string>{{"nvenc_context_cache_enable", "false"},
                                                                        {"nvenc_context_cache_init", ""},
                                                                        {"nvenc_context_create_lock", "false"},
                                                                        {"nvenc_context_reuse_enable", "false"},
                                                                        {"nvenc_context_create_flag", "0"},
                                                                        {"nvdec_context_create_flag", "4"},
                                                                        {"nvenc_context_share_enable", "false"},
                                                                        {"nvenc_context_share_lock_enable", "false"},
                                                                        {"nvenc_autoassign_encoder_penalty", "5"},
                                                                        {"nvenc_autoassign_decoder_penalty", "5"}}) {
      SetConfig(key, value);
    }
    setenv("TARVEX_FAKE_NVML_CALLS", calls_.c_str(), 1);
    saved_create_ = AvUtilApi().av_hwdevice_ctx_create;
    AvUtilApi().av_hwdevice_ctx_create = &FakeHwDeviceCreate;
    g_device_requests.clear();
    g_device_result = 0;
    live_before_ = test::FakeLiveContexts();
  }

  void TearDown() override {
    cache_.ReleaseAll();
    AvUtilApi().av_hwdevice_ctx_create = saved_create_;
    EXPECT_EQ(test::FakeLiveContexts(), live_before_) << "contexts left behind";
    EXPECT_EQ(test::FakeLiveLocks(), 0);
    test::ClearNvidiaFakeScript();
  }

  // Init with that many GPUs; the call record starts empty afterwards.
  bool Init(int gpus) {
    setenv("TARVEX_FAKE_GPUS", std::to_string(gpus).c_str(), 1);
    const bool result = cache_.Init();
    ClearCalls();
    return result;
  }
  void ClearCalls() const { std::ofstream(calls_, std::ios::trunc); }
  std::string Calls() const { return test::ReadFile(calls_); }
  std::string Log() const { return log_.Text(); }
  static std::string Pointer(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
  }

  test::MainLog log_;
  test::TempDir dir_;
  const std::string calls_ = dir_.File("calls");
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  NvencContextCache cache_{[this] { return now_; }};
  decltype(AvUtilFunctions::av_hwdevice_ctx_create) saved_create_ = nullptr;
  int live_before_ = 0;
};

TEST_F(NvencContextCacheTest, InitListsDevicesAndMatchesThemInNvml) {
  ASSERT_TRUE(Init(2));
  EXPECT_EQ(cache_.GetDeviceCount(), 2u);
  const std::string log = Log();
  EXPECT_NE(log.find("Fake GPU 0 nvenc device 0 found"), std::string::npos) << log;
  EXPECT_NE(log.find("Fake GPU 1 nvenc device 1 found"), std::string::npos) << log;
  EXPECT_TRUE(cache_.IsAutoAssignEnabled());
  std::set<int32_t> numbers;
  for (const auto& [handle, gpu] : cache_.GetNvmlDevices()) numbers.insert(gpu);
  EXPECT_EQ(numbers, (std::set<int32_t>{0, 1}));

  // A second Init (a restarted main thread) lists again.
  setenv("TARVEX_FAKE_FAIL_cuDeviceGetName", "1", 1);
  ASSERT_TRUE(Init(1));
  EXPECT_EQ(cache_.GetDeviceCount(), 1u);
  EXPECT_NE(Log().find("unknown nvenc device 0 found"), std::string::npos);
}

TEST_F(NvencContextCacheTest, InitFailuresOfCudaFailInit) {
  const struct {
    const char* entry;
    const char* answer;
    std::vector<std::string> lines;
  } cases[] = {
      {"cuInit", "3", {"E: failed to init cuda res=3"}},
      {"cuDeviceGetCount", "2", {"E: failed to get available cuda devices"}},
      {"BAD_GPU", "1", {"E: failed to get cuda device 1", "E: failed to get available cuda devices"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string variable =
        std::string(c.entry) == "BAD_GPU" ? "TARVEX_FAKE_BAD_GPU" : std::string("TARVEX_FAKE_FAIL_") + c.entry;
    setenv(variable.c_str(), c.answer, 1);
    NvencContextCache cache;
    EXPECT_FALSE([&] {
      setenv("TARVEX_FAKE_GPUS", "2", 1);
      return cache.Init();
    }());
    unsetenv(variable.c_str());
    const std::string log = Log();
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_FALSE(cache.IsAutoAssignEnabled());
  }
}

TEST_F(NvencContextCacheTest, NvmlFailureOnOneGpuSwitchesAutoAssignmentOff) {
  const struct {
    const char* variable;  // null: none
    const char* value;
    bool enabled;
    const char* line;
  } cases[] = {
      {nullptr, "", true, nullptr},
      // Drivers that do not find the device by UUID: it is searched for.
      {"TARVEX_FAKE_NVML_BY_UUID", "6", true, nullptr},
      {"TARVEX_FAKE_NVML_BY_UUID", "3", false,
       "E: failed to get nvml device by uuid, gpu_id=0, gpu_uuid=01112131-4151-6171-8191-a1b1c1d1e1f1, err=3, nvenc "
       "gpu auto assigning disabled"},
      {"TARVEX_FAKE_UUID_FAIL_GPU", "1", false,
       "E: failed to get uuid for gpu=1, err=999, nvenc gpu auto assigning disabled"},
      {"TARVEX_FAKE_NVML_DECODER_FAIL_GPU", "1", false,
       "E: failed to get decoder utilization, gpu=1, err=999, nvenc gpu auto assigning disabled"},
      {"TARVEX_FAKE_NVML_ENCODER_FAIL_GPU", "0", false,
       "E: failed to get encoder utilization, gpu=0, err=999, nvenc gpu auto assigning disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable != nullptr ? c.variable : "none");
    if (c.variable != nullptr) setenv(c.variable, c.value, 1);
    NvencContextCache cache;
    setenv("TARVEX_FAKE_GPUS", "2", 1);
    EXPECT_TRUE(cache.Init());
    if (c.variable != nullptr) unsetenv(c.variable);
    EXPECT_EQ(cache.IsAutoAssignEnabled(), c.enabled);
    EXPECT_EQ(cache.GetNvmlDevices().size(), c.enabled ? 2u : 0u);
    if (c.line != nullptr) {
      EXPECT_NE(Log().find(c.line), std::string::npos) << c.line << "\n" << Log();
    }
    // Off, "auto" always means GPU 0.
    if (!c.enabled) {
      EXPECT_EQ(cache.AutoAssignEncoder(), 0);
    }
    cache.ReleaseAll();
  }
}

TEST_F(NvencContextCacheTest, AutoAssignmentSpreadsStartsOverGpusByLoad) {
  // One GPU: no NVML question at all.
  ASSERT_TRUE(Init(1));
  EXPECT_FALSE(cache_.IsAutoAssignEnabled());
  EXPECT_EQ(cache_.AutoAssignEncoder(), 0);
  EXPECT_EQ(cache_.AutoAssignFFmpegDecoder(), 0);
  EXPECT_EQ(Calls().find("nvml"), std::string::npos) << Calls();
  cache_.ReleaseAll();

  // Two idle GPUs: each start counts 5 points for a second.
  ASSERT_TRUE(Init(2));
  EXPECT_EQ(cache_.AutoAssignEncoder(), 0);
  now_ += std::chrono::milliseconds(10);
  EXPECT_EQ(cache_.AutoAssignEncoder(), 1);
  now_ += std::chrono::milliseconds(989);
  EXPECT_EQ(cache_.AutoAssignEncoder(), 0);
  EXPECT_NE(Calls().find("nvmlDeviceGetEncoderUtilization 1"), std::string::npos) << Calls();
  // The first start is exactly 1000 ms old: GPU 0 has one start (5), GPU 1
  // one (5): equal, the first stays.
  now_ += std::chrono::milliseconds(1);
  EXPECT_EQ(cache_.AutoAssignEncoder(), 0);
  // Decoder starts are counted apart from encoder starts.
  now_ += std::chrono::seconds(5);
  EXPECT_EQ(cache_.AutoAssignDecoder(), 0);
  EXPECT_EQ(cache_.AutoAssignDecoder(), 1);
  EXPECT_EQ(cache_.AutoAssignEncoder(), 0);

  // Utilisations from NVML: the lowest sum wins; the FFmpeg decoder takes
  // the larger of both sums and counts as both kinds.
  now_ += std::chrono::seconds(5);
  setenv("TARVEX_FAKE_NVML_ENCODER", "30,10", 1);
  setenv("TARVEX_FAKE_NVML_DECODER", "0,20", 1);
  EXPECT_EQ(cache_.AutoAssignEncoder(), 1);
  EXPECT_EQ(cache_.AutoAssignDecoder(), 0);
  EXPECT_EQ(cache_.AutoAssignFFmpegDecoder(), 1);  // max(30, 0 + 5) = 30 against max(10 + 5, 20) = 20
  // A failing question ends the choice with 0.
  setenv("TARVEX_FAKE_NVML_ENCODER", "30,0", 1);
  setenv("TARVEX_FAKE_NVML_ENCODER_FAIL_GPU", "1", 1);
  EXPECT_EQ(cache_.AutoAssignEncoder(), 0);
  EXPECT_NE(Log().find("E: failed to get encoder utilization for gpu=1, err=999"), std::string::npos);
  unsetenv("TARVEX_FAKE_NVML_ENCODER_FAIL_GPU");

  // Acquire with "auto" logs the choice with the stream.
  CUcontext context = nullptr;
  now_ += std::chrono::seconds(5);
  setenv("TARVEX_FAKE_NVML_ENCODER", "50,0", 1);
  ASSERT_TRUE(cache_.AcquireEncoderContext(context, "auto", "live/a"));
  EXPECT_NE(Log().find("assigned nvenc encoder to gpu=1, stream='live/a'"), std::string::npos) << Log();
  EXPECT_NE(Calls().find("cuCtxCreate_v2 gpu=1 flags=0"), std::string::npos) << Calls();
  cache_.ReleaseContext(context);
}

TEST_F(NvencContextCacheTest, GpuTextChoosesTheDevice) {
  ASSERT_TRUE(Init(2));
  const struct {
    const char* gpu;
    int device;
  } cases[] = {{"0", 0}, {"1", 1}, {" 1x", 1}, {"7", 0}, {"-1", 0}, {"", 0}, {"gpu1", 0}, {"99999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gpu);
    ClearCalls();
    CUcontext context = nullptr;
    ASSERT_TRUE(cache_.AcquireEncoderContext(context, c.gpu, "live/a"));
    EXPECT_EQ(Calls(), "cuCtxCreate_v2 gpu=" + std::to_string(c.device) + " flags=0\n");
    // Not left current on the thread.
    EXPECT_EQ(test::FakeCurrentContext(), nullptr);
    cache_.ReleaseContext(context);
    EXPECT_EQ(Calls(), "cuCtxCreate_v2 gpu=" + std::to_string(c.device) + " flags=0\ncuCtxDestroy_v2\n");
  }
  // The decoder's flags, and its context pushed onto the thread.
  CUcontext context = nullptr;
  CUvideoctxlock lock = nullptr;
  ClearCalls();
  ASSERT_TRUE(cache_.AcquireDecoderContext(context, lock, "1", "live/a"));
  EXPECT_EQ(Calls(), "cuCtxCreate_v2 gpu=1 flags=4\n");
  EXPECT_EQ(test::FakeCurrentContext(), static_cast<void*>(context));
  EXPECT_EQ(lock, nullptr);
  cache_.ReleaseContext(context);
  EXPECT_EQ(test::FakeCurrentContext(), nullptr);
}

TEST_F(NvencContextCacheTest, CreationFailuresAreReported) {
  ASSERT_TRUE(Init(1));
  CUcontext context = nullptr;
  CUvideoctxlock lock = nullptr;
  setenv("TARVEX_FAKE_FAIL_cuCtxCreate_v2", "2", 1);
  EXPECT_FALSE(cache_.AcquireEncoderContext(context, "0", "live/a"));
  EXPECT_NE(Log().find("E: failed to create nvenc ctx for gpu=0, flag=0, res=2"), std::string::npos);
  unsetenv("TARVEX_FAKE_FAIL_cuCtxCreate_v2");

  // A context that could not be detached stays with the caller, who gives
  // it back.
  setenv("TARVEX_FAKE_FAIL_cuCtxPopCurrent_v2", "201", 1);
  EXPECT_FALSE(cache_.AcquireEncoderContext(context, "0", "live/a"));
  unsetenv("TARVEX_FAKE_FAIL_cuCtxPopCurrent_v2");
  EXPECT_NE(Log().find("E: failed to detach nvenc ctx from thread, gpu=0, flag=0, res=201"), std::string::npos);
  ASSERT_NE(context, nullptr);
  cache_.ReleaseContext(context);
  CUcontext popped = nullptr;
  NvidiaCall<nvidia::CuCtxPopCurrent>(NvCudaApi().cuCtxPopCurrent_v2)(&popped);

  context = nullptr;
  setenv("TARVEX_FAKE_FAIL_cuCtxPushCurrent_v2", "3", 1);
  EXPECT_FALSE(cache_.AcquireDecoderContext(context, lock, "0", "live/a"));
  unsetenv("TARVEX_FAKE_FAIL_cuCtxPushCurrent_v2");
  EXPECT_NE(Log().find("E: failed to push cuda ctx, res=3"), std::string::npos);
  ASSERT_NE(context, nullptr);
  cache_.ReleaseContext(context);
}

TEST_F(NvencContextCacheTest, WithoutInitEveryAcquireFails) {
  CUcontext context = nullptr;
  CUvideoctxlock lock = nullptr;
  EXPECT_FALSE(cache_.AcquireEncoderContext(context, "0", "live/a"));
  EXPECT_FALSE(cache_.AcquireDecoderContext(context, lock, "auto", "live/a"));
  SetConfig("nvenc_context_cache_enable", "true");
  EXPECT_FALSE(cache_.AcquireEncoderContext(context, "0", "live/a"));
  SetConfig("nvenc_context_share_enable", "true");
  EXPECT_FALSE(cache_.AcquireEncoderContext(context, "0", "live/a"));
  EXPECT_EQ(test::CountOccurrences(Log(), "E: no nvenc device 0 found"), 4u) << Log();
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(Calls(), "");
}

TEST_F(NvencContextCacheTest, PrecreationFollowsTheInitText) {
  SetConfig("nvenc_context_cache_enable", "true");
  const struct {
    const char* text;
    std::map<std::string, int> created;  // "gpu flags" -> count
  } cases[] = {
      {"0:2:1,1:3", {{"0 0", 2}, {"0 4", 1}, {"1 0", 3}}},
      {" 1 : 1 ,0", {{"1 0", 1}}},
      {"0::3", {{"0 0", 3}}},
      {"0:1:1:1", {{"0 0", 1}}},
      {"1:x", {}},
      // No such GPU: nothing cached, the list stays usable.
      {"5:1,0:1", {{"0 0", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetConfig("nvenc_context_cache_init", c.text);
    setenv("TARVEX_FAKE_GPUS", "2", 1);
    ClearCalls();
    ASSERT_TRUE(cache_.Init());
    std::map<std::string, int> created;
    int total = 0;
    for (int gpu = 0; gpu < 2; ++gpu) {
      for (int flags : {0, 4}) {
        const int n = static_cast<int>(test::CountOccurrences(
            Calls(), "cuCtxCreate_v2 gpu=" + std::to_string(gpu) + " flags=" + std::to_string(flags) + "\n"));
        if (n > 0) created[std::to_string(gpu) + " " + std::to_string(flags)] = n;
        total += n;
      }
    }
    EXPECT_EQ(created, c.created);
    EXPECT_EQ(test::FakeLiveContexts() - live_before_, total);
    EXPECT_NE(Log().find("I: nvenc context cache initialized, "), std::string::npos);
    cache_.ReleaseAll();
    EXPECT_EQ(test::FakeLiveContexts(), live_before_);
  }
  EXPECT_NE(Log().find("I: cached 3 cuda ctx, gpu=1, flag=0"), std::string::npos) << Log();
  EXPECT_NE(Log().find("E: no nvenc device 5 found"), std::string::npos);
  EXPECT_NE(Log().find("E: failed to create cuda context, gpu=5, flag=0"), std::string::npos);
  EXPECT_NE(Log().find("I: cached 0 cuda ctx, gpu=5, flag=0"), std::string::npos);

  // Shared contexts switch the cache off.
  SetConfig("nvenc_context_share_enable", "true");
  SetConfig("nvenc_context_cache_init", "0:2");
  ClearCalls();
  ASSERT_TRUE(cache_.Init());
  EXPECT_EQ(Calls().find("cuCtxCreate_v2"), std::string::npos);
}

TEST_F(NvencContextCacheTest, CacheWithAndWithoutReuse) {
  SetConfig("nvenc_context_cache_enable", "true");
  SetConfig("nvenc_context_cache_init", "0:1");
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    SetConfig("nvenc_context_reuse_enable", reuse ? "true" : "false");
    ASSERT_TRUE(Init(1));
    CUcontext first = nullptr;
    ASSERT_TRUE(cache_.AcquireEncoderContext(first, "0", "live/a"));
    EXPECT_NE(Log().find("I: get cached nvenc ctx=" + Pointer(first) + " (gpu=0 flag=0)"), std::string::npos);
    // The cache is empty now: the next one is made.
    CUcontext second = nullptr;
    ASSERT_TRUE(cache_.AcquireEncoderContext(second, "0", "live/b"));
    EXPECT_NE(Log().find("I: created nvenc ctx=" + Pointer(second) + " gpu=0 flag=0 time="), std::string::npos);
    EXPECT_EQ(Calls(), "cuCtxCreate_v2 gpu=0 flags=0\n");
    cache_.ReleaseContext(first);
    if (reuse) {
      EXPECT_NE(Log().find("I: nvenc ctx=" + Pointer(first) + ", gpu=0, flag=0 will be reused"), std::string::npos);
      CUcontext again = nullptr;
      ASSERT_TRUE(cache_.AcquireEncoderContext(again, "0", "live/c"));
      EXPECT_EQ(again, first);
      // One the cache never lent is destroyed.
      CUcontext stranger = nullptr;
      ASSERT_EQ(NvidiaCall<nvidia::CuCtxCreate>(NvCudaApi().cuCtxCreate_v2)(&stranger, 0, 0), 0);
      CUcontext popped = nullptr;
      NvidiaCall<nvidia::CuCtxPopCurrent>(NvCudaApi().cuCtxPopCurrent_v2)(&popped);
      cache_.ReleaseContext(stranger);
      EXPECT_NE(Log().find("I: unknown nvenc ctx=" + Pointer(stranger) + " will be destroyed"), std::string::npos);
      // Both lent ones are still in use at the end.
      cache_.ReleaseAll();
      for (CUcontext lent : {first, second}) {
        EXPECT_NE(Log().find("E: nvenc ctx=" + Pointer(lent) + " is alreary in use"), std::string::npos);
      }
    } else {
      EXPECT_NE(Log().find("I: destroyed nvenc ctx=" + Pointer(first) + ", time="), std::string::npos);
      cache_.ReleaseContext(second);
      cache_.ReleaseAll();
      EXPECT_EQ(Log().find("is alreary in use"), std::string::npos);
    }
    EXPECT_EQ(test::FakeLiveContexts(), live_before_);
  }
  // Made under the creation lock when asked.
  SetConfig("nvenc_context_create_lock", "true");
  ASSERT_TRUE(Init(1));
  CUcontext locked = nullptr;
  CUvideoctxlock unused = nullptr;
  ASSERT_TRUE(cache_.AcquireDecoderContext(locked, unused, "0", "live/a"));
  EXPECT_NE(Log().find("I: created locked nvenc ctx=" + Pointer(locked) + " gpu=0 flag=4 time="), std::string::npos);
  cache_.ReleaseContext(locked);
}

TEST_F(NvencContextCacheTest, SharedContextsWithAndWithoutLock) {
  SetConfig("nvenc_context_share_enable", "true");
  for (const bool with_lock : {false, true}) {
    SCOPED_TRACE(with_lock);
    SetConfig("nvenc_context_share_lock_enable", with_lock ? "true" : "false");
    ASSERT_TRUE(Init(2));
    CUcontext encoder = nullptr;
    CUcontext decoder = nullptr;
    CUcontext other = nullptr;
    CUvideoctxlock lock = nullptr;
    CUvideoctxlock other_lock = nullptr;
    ASSERT_TRUE(cache_.AcquireEncoderContext(encoder, "0", "live/a"));
    ASSERT_TRUE(cache_.AcquireDecoderContext(decoder, lock, "0", "live/b"));
    ASSERT_TRUE(cache_.AcquireDecoderContext(other, other_lock, "1", "live/c"));
    EXPECT_EQ(encoder, decoder);
    EXPECT_NE(other, decoder);
    EXPECT_EQ(test::CountOccurrences(Calls(), "cuCtxCreate_v2 gpu=0 flags=0\n"), 1u);
    EXPECT_EQ(lock != nullptr, with_lock);
    EXPECT_EQ(other_lock != nullptr && other_lock != lock, with_lock);
    // Without locks the shared context is bound to the caller's thread.
    EXPECT_EQ(test::FakeCurrentContext(), with_lock ? nullptr : static_cast<void*>(other));
    if (!with_lock) {
      CUcontext popped = nullptr;
      NvidiaCall<nvidia::CuCtxPopCurrent>(NvCudaApi().cuCtxPopCurrent_v2)(&popped);
    }
    // Sessions give nothing back; ReleaseAll does.
    const int live = test::FakeLiveContexts();
    cache_.ReleaseContext(encoder);
    cache_.ReleaseContext(decoder);
    EXPECT_EQ(test::FakeLiveContexts(), live);
    cache_.ReleaseAll();
    EXPECT_NE(Log().find("I: destroyed shared ctx=" + Pointer(encoder)), std::string::npos);
    EXPECT_EQ(Log().find("I: destroyed shared lock=" + Pointer(lock)) != std::string::npos, with_lock);
    EXPECT_EQ(test::FakeLiveContexts(), live_before_);
    EXPECT_EQ(test::FakeLiveLocks(), 0);
  }
  // A lock that cannot be made leaves no context behind.
  setenv("TARVEX_FAKE_FAIL_cuvidCtxLockCreate", "4", 1);
  ASSERT_TRUE(Init(1));
  CUcontext context = nullptr;
  EXPECT_FALSE(cache_.AcquireEncoderContext(context, "0", "live/a"));
  EXPECT_NE(Log().find("E: failed to create lock for shared ctx, gpu=0, res=4"), std::string::npos);
  EXPECT_EQ(test::FakeLiveContexts(), live_before_);
}

TEST_F(NvencContextCacheTest, FFmpegDevicesAreSharedPerGpuText) {
  ASSERT_TRUE(Init(2));
  // The text goes to FFmpeg unchanged, each distinct text once.
  std::vector<AVBufferRef*> references;
  for (const char* gpu : {"0", "00", "0", "7"}) {
    AVBufferRef* device = CreateSharedHwDevice(gpu, true, "live/a");
    ASSERT_NE(device, nullptr) << gpu;
    references.push_back(device);
  }
  EXPECT_EQ(g_device_requests, (std::vector<std::string>{"cuda:0", "cuda:00", "cuda:7"}));
  EXPECT_NE(references[0]->data, references[1]->data);
  EXPECT_EQ(references[0]->data, references[2]->data);
  for (AVBufferRef*& reference : references) AvUtilApi().av_buffer_unref(&reference);

  // "auto" is chosen before: by encoder load for encoders, by both for
  // FFmpeg's decoders.
  AVBufferRef* device = nullptr;
  ASSERT_TRUE(cache_.CreateSharedHwDevice(device, "auto", false, "live/b"));
  AvUtilApi().av_buffer_unref(&device);
  ASSERT_TRUE(cache_.CreateSharedHwDevice(device, "auto", true, "live/c"));
  AvUtilApi().av_buffer_unref(&device);
  EXPECT_NE(Log().find("I: assigned ffmpeg-nvenc decoder to gpu=0, stream='live/b'"), std::string::npos) << Log();
  EXPECT_NE(Log().find("I: assigned ffmpeg-nvenc encoder to gpu=1, stream='live/c'"), std::string::npos) << Log();

  g_device_result = -12;
  EXPECT_EQ(CreateSharedHwDevice("3", false, "live/a"), nullptr);
  EXPECT_NE(Log().find("E: failed to create shared hw device ctx for gpu=3, err=-12"), std::string::npos);
  // Until ReleaseAll drops them.
  NvencContextCache::Instance().ReleaseAll();
  EXPECT_EQ(test::CountOccurrences(Log(), "I: destroyed shared hw device ctx="), 3u) << Log();
}

}  // namespace

namespace {

// The statistics list the GPUs NVML matched, each query's members only
// when it answered.
TEST_F(NvencContextCacheTest, StatisticsReadTheMatchedGpusFromNvml) {
  setenv("TARVEX_FAKE_GPUS", "2", 1);
  setenv("TARVEX_FAKE_NVML_GPU", "3,40", 1);
  setenv("TARVEX_FAKE_NVML_MEMORY", "1,2", 1);
  setenv("TARVEX_FAKE_NVML_DECODER", "7,8", 1);
  setenv("TARVEX_FAKE_NVML_ENCODER", "9,10", 1);
  ASSERT_TRUE(NvencContextCache::Instance().Init());
  SetGpuStatsProvider(&NvmlGpuStatsProvider::Instance());
  const struct {
    const char* failing;  // null: none
    const char* json;
  } cases[] = {
      {nullptr,
       ",\"nvml\": [{\"gpu\":0,\"name\":\"Fake GPU 0\",\"gu\":3,\"mu\":1,\"tms\":8589934592,\"ums\":1073741824,"
       "\"du\":7,\"eu\":9},{\"gpu\":1,\"name\":\"Fake GPU 1\",\"gu\":40,\"mu\":2,\"tms\":8589934592,"
       "\"ums\":2147483648,\"du\":8,\"eu\":10}]"},
      {"TARVEX_FAKE_FAIL_nvmlDeviceGetName",
       ",\"nvml\": [{\"gpu\":0,\"gu\":3,\"mu\":1,\"tms\":8589934592,\"ums\":1073741824,\"du\":7,\"eu\":9},"
       "{\"gpu\":1,\"gu\":40,\"mu\":2,\"tms\":8589934592,\"ums\":2147483648,\"du\":8,\"eu\":10}]"},
      {"TARVEX_FAKE_FAIL_nvmlDeviceGetMemoryInfo",
       ",\"nvml\": [{\"gpu\":0,\"name\":\"Fake GPU 0\",\"gu\":3,\"mu\":1,\"du\":7,\"eu\":9},"
       "{\"gpu\":1,\"name\":\"Fake GPU 1\",\"gu\":40,\"mu\":2,\"du\":8,\"eu\":10}]"},
      {"TARVEX_FAKE_FAIL_nvmlDeviceGetUtilizationRates",
       ",\"nvml\": [{\"gpu\":0,\"name\":\"Fake GPU 0\",\"tms\":8589934592,\"ums\":1073741824,\"du\":7,\"eu\":9},"
       "{\"gpu\":1,\"name\":\"Fake GPU 1\",\"tms\":8589934592,\"ums\":2147483648,\"du\":8,\"eu\":10}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing != nullptr ? c.failing : "none");
    if (c.failing != nullptr) setenv(c.failing, "999", 1);
    std::ostringstream out;
    Utils::AppendGpuStatsJson(out);
    if (c.failing != nullptr) unsetenv(c.failing);
    EXPECT_EQ(out.str(), c.json);
  }
  // Nothing once the table is gone.
  NvencContextCache::Instance().ReleaseAll();
  std::ostringstream out;
  Utils::AppendGpuStatsJson(out);
  EXPECT_EQ(out.str(), "");
  SetGpuStatsProvider(nullptr);
}

}  // namespace
