// MPEG2TSLiveStreamManager against real transport streams: which camera's
// programs reach which stream object, when objects are kept or replaced,
// transient inputs, instant removal and the raw restream names.
#include <json-c/json.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/live/http_live_manager.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "live/live_stream_info.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "ts_ingest_support.h"
#include "ts_test_packets.h"

namespace {

using namespace tsdemux;

void Configure(const std::string& lines) {
  std::istringstream in(lines);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

Mpeg2tsStreamSettings Entry(const std::string& id, const std::string& video_cam, const std::string& audio_cam,
                            int16_t audio_pid = 0) {
  Mpeg2tsStreamSettings s;
  s.id = id;
  s.app = "live";
  s.stream = id;
  s.video_cam = video_cam;
  s.audio_cam = audio_cam;
  s.audio_pid = audio_pid;
  return s;
}

// One input: a transport stream of the manager under test, fed a PAT and
// a PMT with H.264 on 0x100 and AAC on 0x101 and 0x102, then a null
// packet.
class Input {
 public:
  Input(MPEG2TSLiveStreamManager& manager, const std::string& name, bool transient = false,
        const std::string& address = "") {
    ts_.Create(&manager, name, transient, address);
  }
  void Announce() {
    const Bytes pat = Packet(0, true, WithPointer(Pat({{1, 0x1000}})));
    const Bytes pmt = Packet(0x1000, true, WithPointer(Pmt(1, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}, {0x0F, 0x102, {}}})));
    ASSERT_TRUE(ts_.ProcessPacket(pat.data()));
    ASSERT_TRUE(ts_.ProcessPacket(pmt.data()));
    // Program lists are rebuilt on the next packet of another PID.
    const Bytes null_packet = Packet(0x1FFF, false, {});
    ASSERT_TRUE(ts_.ProcessPacket(null_packet.data()));
  }
  Mpeg2tsTransportStream& ts() { return ts_; }

 private:
  Mpeg2tsTransportStream ts_;
};

class StreamManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_.SetLiveStreamInfoFactory(MakeLiveStreamInfo); }
  LiveStreamManager registry_;
  MPEG2TSLiveStreamManager manager_{&registry_};
};

TEST_F(StreamManagerTest, LateCameraGetsItsProgramsAtOpen) {
  manager_.SetStreams({Entry("s1", "c1", "c1")}, "h1");
  auto stream = manager_.FindStream("s1");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->GetVideoPid(), 0);
  Input input(manager_, "c1");
  input.Announce();
  EXPECT_EQ(stream->GetVideoPid(), 0x100);
  EXPECT_EQ(stream->GetAudioPid(), 0x101);
  // The demultiplexer follows exactly what the stream picked.
  EXPECT_EQ(input.ts().GetFollowedPids(), (std::vector<uint16_t>{0x100, 0x101}));
  // An input no entry uses selects nothing.
  Input other(manager_, "c9");
  other.Announce();
  EXPECT_TRUE(other.ts().GetFollowedPids().empty());
}

TEST_F(StreamManagerTest, SourceChangesReplaceTheObjectAndReannounce) {
  Input input(manager_, "c1");
  manager_.SetStreams({Entry("s1", "c1", "c1"), Entry("s2", "c1", "c1")}, "h1");
  input.Announce();
  auto s1 = manager_.FindStream("s1");
  auto s2 = manager_.FindStream("s2");
  // From here on only the manager's request rebuilds the program list.
  input.ts().TakeUpdateRequest();
  // s1 takes the second audio PID; s2 is unchanged.
  manager_.SetStreams({Entry("s1", "c1", "c1", 0x102), Entry("s2", "c1", "c1")}, "h2");
  EXPECT_NE(manager_.FindStream("s1"), s1);
  EXPECT_EQ(manager_.FindStream("s2"), s2);
  EXPECT_EQ(manager_.GetStreamsHash(), "h2");
  input.Announce();
  EXPECT_EQ(manager_.FindStream("s1")->GetAudioPid(), 0x102);
  EXPECT_EQ(s2->GetAudioPid(), 0x101);
  // Unchanged entries: nothing re-announced, every object kept.
  auto s1b = manager_.FindStream("s1");
  manager_.SetStreams({Entry("s1", "c1", "c1", 0x102), Entry("s2", "c1", "c1")}, "h3");
  EXPECT_EQ(manager_.FindStream("s1"), s1b);
  EXPECT_FALSE(input.ts().TakeUpdateRequest());
  // A rename keeps the object (and so its registration under the old name).
  Mpeg2tsStreamSettings renamed = Entry("s2", "c1", "c1");
  renamed.stream = "other";
  manager_.SetStreams({Entry("s1", "c1", "c1", 0x102), renamed}, "h4");
  EXPECT_EQ(manager_.FindStream("s2"), s2);
  EXPECT_EQ(manager_.FindStream("s2")->GetSettings().stream, "s2");
  // A dropped entry goes.
  manager_.SetStreams({renamed}, "h5");
  EXPECT_EQ(manager_.FindStream("s1"), nullptr);
}

TEST_F(StreamManagerTest, TransientInputs) {
  test::MainLog log;
  manager_.SetStreams({Entry("live/taken", "c1", "c1")}, "h1");
  struct Case {
    const char* key;
    bool made;
    const char* app;
    const char* stream;
    const char* message;
  };
  const Case cases[] = {
      {"live/cam1", true, "live", "cam1", nullptr},
      {"live/a/b", true, "live", "a/b", nullptr},
      {"cam1", false, "", "", "cannot add transient camera with given name [cam1]. 'app/stream' parent should be used"},
      {"live/taken", false, "", "", "cannot add transient camera with id=live/taken. Live stream id is already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    {
      Input input(manager_, c.key, true, "10.1.2.3");
      auto stream = manager_.FindStream(c.key);
      if (c.made) {
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->GetSettings().app, c.app);
        EXPECT_EQ(stream->GetSettings().stream, c.stream);
        input.Announce();
        EXPECT_EQ(stream->GetVideoPid(), 0x100);
      } else if (c.message != nullptr) {
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
      }
    }
    // The transient stream goes with its input; configured ones stay.
    if (c.made) {
      EXPECT_EQ(manager_.FindStream(c.key), nullptr);
    }
  }
  EXPECT_NE(manager_.FindStream("live/taken"), nullptr);
  // A configured entry survives SetStreams while a transient input is open.
  Input input(manager_, "live/cam2", true);
  auto transient = manager_.FindStream("live/cam2");
  manager_.SetStreams({Entry("live/taken", "c1", "c1")}, "h2");
  EXPECT_EQ(manager_.FindStream("live/cam2"), transient);
  input.Announce();
  EXPECT_EQ(transient->GetVideoPid(), 0x100);
}

TEST_F(StreamManagerTest, InstantRemovalRecreatesOnlyStreamsOfTheClosingSoleCamera) {
  Configure("mpeg2ts_instant_camera_remove = true\n");
  manager_.SetStreams({Entry("one", "c1", "c1"), Entry("two", "c1", "c2")}, "h1");
  auto c1 = std::make_unique<Input>(manager_, "c1");
  auto c2 = std::make_unique<Input>(manager_, "c2");
  auto one = manager_.FindStream("one");
  auto two = manager_.FindStream("two");
  c1.reset();
  EXPECT_NE(manager_.FindStream("one"), one) << "its only camera closed";
  EXPECT_EQ(manager_.FindStream("two"), two) << "its audio camera is still open";
  c2.reset();
  EXPECT_NE(manager_.FindStream("two"), two);
}

TEST_F(StreamManagerTest, WithoutInstantRemovalTheStreamWaitsForTheIdleCheck) {
  manager_.SetStreams({Entry("one", "c1", "c1")}, "h1");
  auto one = manager_.FindStream("one");
  { Input c1(manager_, "c1"); }
  EXPECT_EQ(manager_.FindStream("one"), one);
  // Not registered yet: the idle check leaves it alone.
  for (int i = 0; i < 5; ++i) manager_.CheckStreams();
  EXPECT_EQ(manager_.FindStream("one"), one);
}

TEST(StreamManagerRestream, RawNamesOnlyForAppsWithMpegts) {
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  const std::string rtmp =
      "{\"hash\":\"r1\",\"protocols\":[\"HLS\"],\"apps\":[{\"app\":\"live\",\"protocols\":[\"HLS\",\"MPEG2TS\"]},"
      "{\"app\":\"plain\",\"protocols\":[\"HLS\"]}]}";
  json_object* section = json_tokener_parse(rtmp.c_str());
  ASSERT_TRUE(ApplyRtmpSettings(registry, section, "", rtmp));
  json_object_put(section);

  MPEG2TSLiveStreamManager manager;
  Input input(manager, "c1");
  Mpeg2tsStreamSettings raw;
  raw.id = "r";
  raw.app = "live";
  raw.stream = "raw";
  raw.cam = "c1";
  Mpeg2tsStreamSettings plain = raw;
  plain.id = "p";
  plain.app = "plain";
  manager.SetStreams({raw, plain}, "h1");
  EXPECT_EQ(manager.GetRestreamNames("c1"), (std::set<std::string>{"live/raw"}));
  EXPECT_EQ(manager.FindStream("r"), nullptr) << "a cam entry makes no live stream object";
  input.Announce();
  EXPECT_NE(registry.FindStream("live/raw"), nullptr);
  EXPECT_EQ(registry.FindStream("plain/raw"), nullptr);
  // The entry goes: the input drops the registration at its next packet.
  manager.SetStreams({}, "h2");
  input.Announce();
  EXPECT_EQ(registry.FindStream("live/raw"), nullptr);
}

// Keeps the bytes of every chunk the MPEG-TS over HTTP store is given.
class RecordingChunkRing final : public ILiveChunkRing {
 public:
  explicit RecordingChunkRing(std::string* bytes) : bytes_(bytes) {}
  void AddChunk(const std::string&, const std::string&, uint64_t, uint64_t, uint64_t, const uint8_t* data,
                uint32_t size, int) override {
    bytes_->append(reinterpret_cast<const char*>(data), size);
  }
  void GetOldestChunkName(std::string&, uint64_t&) const override {}
  void GetNewestChunkName(std::string&, uint64_t&) const override {}
  void FindNextChunk(uint64_t, std::string&, uint64_t&) const override {}

 private:
  std::string* bytes_;
};

// live/raw republishes camera c1's packets unchanged: its chunks in the
// MPEG-TS over HTTP store are the camera's bytes, and ffprobe reads them.
TEST(StreamManagerRestream, RawChunksHoldTheCameraPacketsUnchanged) {
  test::TempDir dir;
  const std::string source = dir.File("in.ts");
  ASSERT_TRUE(tsingest::MakeFixture(source, {"-c:v", "libx264", "-g", "25", "-c:a", "aac"}));
  const std::string bytes = test::ReadFile(source);
  ASSERT_EQ(bytes.size() % 188, 0u);
  std::string chunks;
  SetLiveChunkRingFactory([&chunks](uint64_t, bool, uint8_t) { return std::make_unique<RecordingChunkRing>(&chunks); });
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  const std::string rtmp =
      "{\"hash\":\"r1\",\"duration\":1,\"protocols\":[\"HLS\"],\"apps\":[{\"app\":\"live\",\"duration\":1,"
      "\"protocols\":[\"HLS\",\"MPEG2TS\"]}]}";
  json_object* section = json_tokener_parse(rtmp.c_str());
  ASSERT_TRUE(ApplyRtmpSettings(registry, section, "", rtmp));
  json_object_put(section);
  MPEG2TSLiveStreamManager manager;
  Mpeg2tsStreamSettings raw;
  raw.id = "r";
  raw.app = "live";
  raw.stream = "raw";
  raw.cam = "c1";
  manager.SetStreams({raw}, "h1");
  {
    Mpeg2tsTransportStream ts;
    ts.Create(&manager, "c1", false, "");
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t at = 0; at < bytes.size(); at += 188) ts.ProcessPacket(data + at);
    ASSERT_NE(registry.FindStream("live/raw"), nullptr);
    // A chunk is cut by time: one more packet after the window closes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ts.ProcessPacket(data);
  }
  EXPECT_EQ(registry.FindStream("live/raw"), nullptr) << "the name goes with its input";
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks, bytes) << chunks.size() << " of " << bytes.size() << " bytes";
  const std::string copy = dir.File("chunks.ts");
  test::WriteFile(copy, chunks);
  const test::RunResult probe = test::Run(
      "/bin/sh", {"-c", "/usr/bin/ffprobe -v error -show_streams - < '" + copy + "' | grep '^codec_name='"}, std::chrono::seconds(60));
  EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
}

TEST(StreamManagerJson, SettingsWriterEscapesEveryString) {
  LiveStreamManager registry;
  MPEG2TSLiveStreamManager manager(&registry);
  Mpeg2tsStreamSettings a = Entry("s\"1", "c1", "c\\2", 257);
  a.video_index = 0;
  a.app = "li\"ve";
  Mpeg2tsStreamSettings b;
  b.id = "r";
  b.cam = "c1";
  b.app = "live";
  b.stream = "raw";
  manager.SetStreams({a, b}, "h\"1");
  std::ostringstream out;
  manager.WriteSettingsJson(out);
  EXPECT_EQ(out.str(),
            "\"StreamsHash\":\"h\\\"1\",\"Streams\":[{\"id\":\"s\\\"1\",\"video\":{\"cam\":\"c1\",\"pid\":0,\"index\":0},"
            "\"audio\":{\"cam\":\"c\\\\2\",\"pid\":257},\"app\":\"li\\\"ve\",\"stream\":\"s\\\"1\"},"
            "{\"id\":\"r\",\"cam\":\"c1\",\"app\":\"live\",\"stream\":\"raw\"}]");
  json_object* parsed = json_tokener_parse(("{" + out.str() + "}").c_str());
  EXPECT_NE(parsed, nullptr);
  json_object_put(parsed);
}

}  // namespace
