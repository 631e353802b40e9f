// MPEG2TSLiveStreamManager shared by camera threads: two inputs on their own
// threads feed programs and payloads while the settings thread replaces the
// "Streams" list and thread 0's idle check runs. The thread-sanitizer build
// checks the locking; here the streams keep getting their programs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "ts_test_packets.h"

namespace {

using namespace tsdemux;

Mpeg2tsStreamSettings Entry(const std::string& id, const std::string& video_cam, const std::string& audio_cam,
                            int16_t audio_pid) {
  Mpeg2tsStreamSettings s;
  s.id = id;
  s.app = "live";
  s.stream = id;
  s.video_cam = video_cam;
  s.audio_cam = audio_cam;
  s.audio_pid = audio_pid;
  return s;
}

TEST(StreamManagerThreads, InputsSettingsAndIdleChecksTogether) {
  LiveStreamManager registry;
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  MPEG2TSLiveStreamManager manager(&registry);
  manager.SetStreams({Entry("a", "c1", "c2", 0), Entry("b", "c2", "c2", 0)}, "h0");
  const Bytes pat = Packet(0, true, WithPointer(Pat({{1, 0x1000}})));
  const Bytes pmt = Packet(0x1000, true, WithPointer(Pmt(1, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}, {0x0F, 0x102, {}}})));
  const Bytes pes = Pes(90000, -1, Bytes(300, 0x11));
  std::atomic<bool> stop{false};
  auto feed = [&](const std::string& name) {
    Mpeg2tsTransportStream ts;
    ts.Create(&manager, name, false, "10.0.0.1");
    for (int round = 0; round < 2000 && !stop; ++round) {
      ts.ProcessPacket(pat.data());
      ts.ProcessPacket(pmt.data());
      for (const Bytes& p : Packetize(0x101, pes)) ts.ProcessPacket(p.data());
      for (const Bytes& p : Packetize(0x102, pes)) ts.ProcessPacket(p.data());
    }
  };
  std::thread c1(feed, "c1");
  std::thread c2(feed, "c2");
  std::thread settings([&] {
    for (int i = 0; i < 200; ++i) {
      manager.SetStreams({Entry("a", "c1", "c2", static_cast<int16_t>(i % 2 ? 0x102 : 0)), Entry("b", "c2", "c2", 0)},
                         "h" + std::to_string(i));
      manager.CheckStreams();
      std::set<std::string> names = manager.GetRestreamNames("c1");
      (void)names;
    }
  });
  settings.join();
  stop = true;
  c1.join();
  c2.join();
  ASSERT_NE(manager.FindStream("a"), nullptr);
  ASSERT_NE(manager.FindStream("b"), nullptr);
  manager.Clear();
  EXPECT_EQ(manager.FindStream("a"), nullptr);
}

}  // namespace
