// The registry under concurrent registration, replacement, unregistration
// and lookups, with streams that create and remove their rings, chunks
// added and HTTP workers observing, settings changing and the JSON writers
// reading. Built again under the thread sanitizer (label tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/live/http_live_manager.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "live_test_fakes.h"

namespace {

// A stream that owns a ring, as the packager does.
class RingStream final : public ILiveStreamInfo {
 public:
  RingStream(const LiveStreamInfoParams& params, uint32_t id) : params_(params), id_(id) {
    ring_ = RtmpStreamBufferRegistry::Instance().Create(params.app, params.stream, "", false);
  }
  ~RingStream() { RtmpStreamBufferRegistry::Instance().Remove(ring_); }
  void Stop() override { stopped_ = true; }
  bool IsNotRemovable() const override { return params_.not_removable; }
  bool IsPulled() const override { return false; }
  uint32_t GetProtocol() const override { return params_.protocol; }
  uint32_t GetDashStreamId() const override { return id_; }
  void SetInterleavingSettings(const InterleavedCompensation&) override {}
  void QueueSpliceCommand(SpliceRequest) override {}
  void FillIcecastMetadata(const std::string&, const std::string&) override {}
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  void GetStreamDescription(LiveStreamDescription& description) override {
    std::lock_guard<std::mutex> guard(mutex_);
    description.app = params_.app;
    description.stream = params_.stream;
    description.protocol = params_.protocol;
  }

 private:
  LiveStreamInfoParams params_;
  uint32_t id_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  RtmpStreamBufferPtr ring_;
};

// Counts what the ring registry announces (under its lock).
struct CountingObserver : LiveStreamObserver {
  void OnStreamAdded(const RtmpStreamBufferPtr&) override { ++added; }
  void OnStreamRemoved(const RtmpStreamBufferPtr&) override { ++removed; }
  std::atomic<int> added{0};
  std::atomic<int> removed{0};
};

TEST(LiveStreamRegistryRaces, RegisterUnregisterAndLookups) {
  test::InstallMemoryChunkRings();
  CountingObserver rings;
  RtmpStreamBufferRegistry::Instance().AddObserver(&rings);
  LiveStreamManager registry;
  std::atomic<uint32_t> next_id{1};
  registry.SetLiveStreamInfoFactory([&next_id](const LiveStreamInfoParams& params) -> LiveStreamInfoPtr {
    return std::make_shared<RingStream>(params, next_id++);
  });
  test::RecordingNotifier notifier;
  registry.SetNotificationsManager(&notifier);
  BaseHTTPLiveManager mpegts(kHttpLiveKindMpegts);
  test::FakeIcecastOutput icecast;
  registry.SetMpegtsLiveManager(&mpegts);
  registry.SetIcecastLiveManager(&icecast);

  constexpr int kNames = 6;
  constexpr int kRounds = 1500;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string stream = "s" + std::to_string((round + t) % kNames);
        const bool not_removable = (round % 7) == 0;
        LiveStreamInfoPtr info = registry.registerStream("live", stream, round % 4, not_removable, false, "",
                                                         "127.0.0.1", "");
        if (info && (round % 3) != 0) registry.unregisterStream(info);
      }
    });
  }
  threads.emplace_back([&] {
    test::RecordingHttpObserver worker;
    const uint8_t bytes[] = {1, 2, 3};
    int i = 0;
    while (!done.load()) {
      const std::string stream = "s" + std::to_string(i++ % kNames);
      mpegts.AddObserver("live/" + stream, &worker);
      mpegts.AddChunk("live", stream, i, 1, 0, bytes, sizeof(bytes), 3);
      icecast.AddChunk("live", stream, i, 1, 0, bytes, sizeof(bytes), 4);
      std::string name;
      uint64_t sequence = 0;
      mpegts.GetNextChunk("live/" + stream, i - 2, name, sequence);
      mpegts.RemoveObserver("live/" + stream, &worker);
    }
  });
  threads.emplace_back([&] {
    std::string status;
    while (!done.load()) {
      registry.WriteStatusJson(status);
      for (int n = 0; n < kNames; ++n) {
        LiveStreamInfoPtr found = registry.FindStream("live/s" + std::to_string(n));
        if (found) {
          found->Lock();
          found->Unlock();
        }
      }
      registry.AddSpliceCommand("live/s1", SpliceRequest());
    }
  });
  threads.emplace_back([&] {
    int round = 0;
    while (!done.load()) {
      LiveStreamSettings settings;
      settings.login = "u";
      settings.password = "p" + std::to_string(round);
      registry.SetRtmpSettings("h" + std::to_string(round++), {{"*", 1935, false}}, settings, {{"live", settings}},
                               AbrSettings());
      std::ostringstream out;
      registry.WriteRtmpSettingsJson(out);
      std::string login;
      std::string password;
      registry.GetPublishCredentials("live", login, password);
      std::string salt;
      std::string challenge;
      if (registry.CreateAdobeAuthChallenge(salt, challenge)) registry.TakeAdobeAuthSalt(challenge);
      registry.ExpireAdobeAuthChallenges(0);
    }
  });
  for (int t = 0; t < 4; ++t) threads[static_cast<size_t>(t)].join();
  done = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();

  EXPECT_TRUE(registry.CheckStreamMaps());
  // Whatever is left registered is what the maps say, and its ring lives.
  for (int n = 0; n < kNames; ++n) {
    LiveStreamInfoPtr left = registry.FindStream("live/s" + std::to_string(n));
    EXPECT_EQ(static_cast<bool>(left),
              static_cast<bool>(RtmpStreamBufferRegistry::Instance().Find("live", "s" + std::to_string(n))));
    if (left) registry.unregisterStream(left);
  }
  EXPECT_EQ(registry.GetStreamCount(), 0u);
  EXPECT_EQ(rings.added.load(), rings.removed.load());
}

}  // namespace
