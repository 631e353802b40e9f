// Encoder and decoder threads of many streams take and give back contexts,
// ask for FFmpeg devices and "auto" GPUs at once, while the statistics read
// the NVML table: every context ends either lent or cached, never twice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codecs/nvenc_context_cache.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "nvidia_fakes.h"

TARVEX_NVIDIA_FAKES_TEST_SETUP();

namespace {

void SetConfig(const std::string& key, const std::string& value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

int FakeHwDeviceCreate(AVBufferRef** device, AVHWDeviceType, const char*, AVDictionary*, int) {
  *device = AvUtilApi().av_buffer_alloc(16);
  return 0;
}

TEST(NvencContextCacheRace, ConcurrentSessionsShareTheCacheSafely) {
  test::ClearNvidiaFakeScript();
  ASSERT_TRUE(InitTranscoding());
  ASSERT_TRUE(IsNvencAvailable());
  setenv("TARVEX_FAKE_GPUS", "2", 1);
  SetConfig("nvenc_context_cache_enable", "true");
  SetConfig("nvenc_context_reuse_enable", "true");
  SetConfig("nvenc_context_create_lock", "true");
  SetConfig("nvenc_context_cache_init", "0:2:2,1:2:2");
  const auto saved_create = AvUtilApi().av_hwdevice_ctx_create;
  AvUtilApi().av_hwdevice_ctx_create = &FakeHwDeviceCreate;
  const int live_before = test::FakeLiveContexts();

  NvencContextCache cache;
  ASSERT_TRUE(cache.Init());
  ASSERT_TRUE(cache.IsAutoAssignEnabled());
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread statistics([&] {
    for (int i = 0; i < 10000 && !done.load(); ++i) {
      if (cache.GetNvmlDevices().size() != 2) failures.fetch_add(1);
    }
  });
  std::vector<std::thread> sessions;
  for (int t = 0; t < 6; ++t) {
    sessions.emplace_back([&, t] {
      const std::string gpu = t % 3 == 0 ? "auto" : std::to_string(t % 2);
      for (int i = 0; i < 50; ++i) {
        CUcontext context = nullptr;
        CUvideoctxlock lock = nullptr;
        const bool decoder = (t + i) % 2 == 0;
        const bool made = decoder ? cache.AcquireDecoderContext(context, lock, gpu, "live/s" + std::to_string(t))
                                  : cache.AcquireEncoderContext(context, gpu, "live/s" + std::to_string(t));
        if (!made) failures.fetch_add(1);
        if (decoder) {
          CUcontext popped = nullptr;
          NvidiaCall<nvidia::CuCtxPopCurrent>(NvCudaApi().cuCtxPopCurrent_v2)(&popped);
        }
        AVBufferRef* device = nullptr;
        if (!cache.CreateSharedHwDevice(device, i % 2 == 0 ? "0" : "auto", !decoder, "live/x")) failures.fetch_add(1);
        AvUtilApi().av_buffer_unref(&device);
        if (context != nullptr) cache.ReleaseContext(context);
      }
    });
  }
  for (std::thread& session : sessions) session.join();
  done.store(true);
  statistics.join();
  EXPECT_EQ(failures.load(), 0);
  // Everything went back to the cache; at most one context per session was
  // ever made beyond the eight pre-created ones.
  const int live = test::FakeLiveContexts() - live_before;
  EXPECT_GE(live, 8);
  EXPECT_LE(live, 8 + 6);
  cache.ReleaseAll();
  EXPECT_EQ(test::FakeLiveContexts(), live_before);
  AvUtilApi().av_hwdevice_ctx_create = saved_create;
  test::ClearNvidiaFakeScript();
}

}  // namespace
