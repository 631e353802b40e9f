// The media processor of a message stream against real packager streams:
// legacy FLV and enhanced-RTMP video, audio formats, onMetaData, holding
// and replay, and the chunk layer's routing and aggregates.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "formats/hevc_config.h"
#include "live/live_test_media.h"
#include "rtmp/rtmp_message_stream.h"
#include "rtmp_publish_test_helpers.h"
#include "support/main_log.h"

namespace {

using test::Amf;
using test::Bytes;

struct MediaTest : ::testing::Test {
  void SetUp() override {
    test::UsePackagerStreams();
    info = LiveStreamManager::GetInstance().registerStream("live", "t", 0, false, false, "", "127.0.0.1", "");
    ASSERT_NE(info, nullptr);
    live = dynamic_cast<LiveStreamInfo*>(info.get());
    processor.SetStream("live", "t", info);
  }
  // Streams go before the process-wide registry does.
  void TearDown() override {
    if (info) LiveStreamManager::GetInstance().unregisterStream(info);
  }
  bool Audio(const Bytes& body, uint32_t t = 0) {
    return processor.OnAudioMessage(body.data(), static_cast<uint32_t>(body.size()), t);
  }
  bool Video(const Bytes& body, uint32_t t = 0) {
    return processor.OnVideoMessage(body.data(), static_cast<uint32_t>(body.size()), t);
  }
  bool Data(const Bytes& body) { return processor.OnDataMessage(body.data(), static_cast<uint32_t>(body.size())); }
  bool Logged(const std::string& text) const { return log.Text().find(text) != std::string::npos; }
  RtmpBufferItemPtr Last() {
    int64_t position = -1;
    RtmpBufferItemPtr item;
    live->GetRing()->GetLast(position, item);
    return item;
  }
  // An FLV of ffmpeg's AVC and AAC, three video frames.
  test::FlvMedia Flv() {
    return test::MakeFlv(dir, "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=r=48000 -frames:v 3 -c:v libx264 "
                              "-bf 0 -c:a aac -t 0.2");
  }

  test::MainLog log;
  test::TempDir dir;
  LiveStreamInfoPtr info;
  LiveStreamInfo* live = nullptr;
  RTMPMessageStream processor{1};
};

const Bytes kAacHeader = {0xAF, 0x00, 0x11, 0x90};
const Bytes kAacFrame = {0xAF, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};

TEST_F(MediaTest, AacNeedsItsHeaderAndKeepsItsFormat) {
  EXPECT_FALSE(Audio(kAacFrame));
  EXPECT_TRUE(Logged("[AM] aac data MUST follow aac sequence header"));
  EXPECT_TRUE(Audio({0xAF, 0x00}));  // a bare header is ignored
  EXPECT_EQ(live->GetAudioType(), LiveCodec::kNone);
  EXPECT_TRUE(Audio(kAacHeader));
  EXPECT_EQ(live->GetAudioType(), LiveCodec::kAac);
  EXPECT_TRUE(Audio(kAacFrame, 40));
  EXPECT_FALSE(Audio({0x2F, 0xFF, 0xFB, 0x90, 0x00}));
  EXPECT_TRUE(Logged("[AM] sound format changed 10->2"));
  EXPECT_FALSE(Audio({0x70, 1}));
  EXPECT_TRUE(Logged("[AM] format not supported 7"));
}

TEST_F(MediaTest, AvcFramesWaitForTheHeaderAndNegativeOffsetsBecomeZero) {
  const test::FlvMedia flv = Flv();
  Bytes key;
  for (const test::FlvTag& tag : flv.tags) {
    if (tag.type == 9 && tag.body.size() > 5 && tag.body[0] == 0x17 && tag.body[1] == 1) {
      key = tag.body;
      break;
    }
  }
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(Video(key, 0));
  EXPECT_TRUE(Logged("[VM] AVC SEQUENCE header is required first for 'live/t'"));
  Bytes header = {0x17, 0, 0, 0, 0};
  header.insert(header.end(), flv.avcc.begin(), flv.avcc.end());
  ASSERT_TRUE(Video(header));
  EXPECT_EQ(live->GetVideoCodecText().rfind("avc1.", 0), 0u);
  key[2] = 0xFF;
  key[3] = 0xFF;
  key[4] = 0xF6;
  ASSERT_TRUE(Video(key, 1000));
  RtmpBufferItemPtr item = Last();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetType(), RtmpBufferItemType::AvcKeyFrame);
  EXPECT_EQ(item->GetCompositionOffset(), 0u);
  EXPECT_EQ(item->GetTimestampMs(), 1000u);
  EXPECT_FALSE(Video({0x12, 0}));
  EXPECT_TRUE(Logged("[VM] wrong codec 2."));
  EXPECT_FALSE(Video({0x14, 0}));
  EXPECT_TRUE(Logged("[VM] video codec changed 7->4"));
}

TEST_F(MediaTest, EnhancedHevcAndUnsupportedFourCcs) {
  const Bytes mp4 = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc2=s=320x240:r=25 -frames:v 2 -pix_fmt yuv420p -c:v libx265 -f mp4", "h.mp4");
  const Bytes hvcc = test::FindBoxPayload(mp4, "hvcC");
  ASSERT_FALSE(hvcc.empty());
  Bytes start = {0x90, 'h', 'v', 'c', '1'};
  start.insert(start.end(), hvcc.begin(), hvcc.end());
  // A slice NAL unit, length-prefixed.
  const Bytes nal = {0, 0, 0, 4, 0x02, 0x01, 0xD0, 0x00};
  Bytes no_offset = {0xA3, 'h', 'v', 'c', '1'};
  no_offset.insert(no_offset.end(), nal.begin(), nal.end());
  EXPECT_TRUE(Video(no_offset));  // before the sequence start: ignored
  EXPECT_EQ(Last(), nullptr);
  ASSERT_TRUE(Video(start));
  EXPECT_EQ(live->GetVideoType(), LiveCodec::kHevc);
  ASSERT_TRUE(Video(no_offset, 40));
  RtmpBufferItemPtr item = Last();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetType(), RtmpBufferItemType::HevcInterFrame);
  EXPECT_EQ(item->GetCompositionOffset(), 0u);
  Bytes negative = {0xA1, 'h', 'v', 'c', '1', 0xFF, 0xFF, 0xF0};
  negative.insert(negative.end(), nal.begin(), nal.end());
  EXPECT_FALSE(Video(negative, 80));
  EXPECT_FALSE(Video({0x90, 'v', 'p', '0', '9', 0, 0}));
  EXPECT_TRUE(Logged("[VM] unsupported codec vp09."));
  EXPECT_FALSE(Video({0x90, 'a', 'v', 'c', '1', 0, 0}));
  EXPECT_TRUE(Logged("[VM] unsupported codec avc1."));
}

TEST_F(MediaTest, OnMetaDataSetsSizeRatesAndTheTag) {
  Amf amf;
  amf.S("@setDataFrame").S("onMetaData").Ecma(5);
  amf.Key("width").N(1280).Key("height").N(720).Key("videodatarate").N(2500).Key("audiodatarate").N(128);
  amf.Key("audiocodecid").S("mp4a").Key("encoder").S("Lavf59").Key("stereo").Raw({kAmf0Boolean, 1}).End();
  const Bytes body = amf.Body();
  ASSERT_TRUE(Data(body));
  EXPECT_EQ(live->GetResolutionText(), "1280x720");
  EXPECT_EQ(live->GetBandwidthText(), "2628000");
  EXPECT_EQ(processor.GetId3Tag().GetFrame(Id3Tag::kAudioCodec), "MPG/AAC");
  EXPECT_EQ(processor.GetId3Tag().GetFrame(Id3Tag::kAudioDataRate), "128");
  EXPECT_EQ(processor.GetId3Tag().GetFrame(Id3Tag::kEncoder), "Lavf59");
  // The ring keeps the body from "onMetaData" on.
  RtmpBufferItemPtr metadata = live->GetRing()->GetMetadata();
  ASSERT_NE(metadata, nullptr);
  const Bytes expected(body.begin() + 16, body.end());
  EXPECT_EQ(Bytes(metadata->GetData(), metadata->GetData() + metadata->GetSize()), expected);

  EXPECT_TRUE(Data(Amf().S("@setDataFrame").S("onCuePoint").Body()));
  EXPECT_TRUE(Logged("expect onMetaData but got onCuePoint"));
  EXPECT_TRUE(Data(Amf().S("onTextData").Obj().End().Body()));
  // A value that cannot be read ends the reading; what was read stays.
  EXPECT_TRUE(Data(Amf().S("onMetaData").Obj().Key("width").S("x").End().Body()));
  EXPECT_TRUE(Logged("cannot process AMF. get width(live/t)"));
}

// Every number of onMetaData that reaches an integer: values no stream has
// (NaN, infinities, far out of range, as numbers or as numeric text) count
// as not announced, and the other keys still apply.
TEST_F(MediaTest, OnMetaDataNumbersOutsideAnyRangeAreNotAnnounced) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* keys[] = {"width", "height", "videodatarate", "audiodatarate", "audiosamplerate", "audiochannels"};
  struct Bad {
    const char* name;
    bool text;
    double number;
    const char* digits;
  };
  const Bad values[] = {{"1e300", false, 1e300, ""},      {"-1e300", false, -1e300, ""}, {"inf", false, inf, ""},
                        {"-inf", false, -inf, ""},        {"nan", false, nan, ""},       {"-1", false, -1, ""},
                        {"text 1e300", true, 0, "1e300"}, {"text 1.7e308", true, 0, "1.7e308"}};
  for (const char* key : keys) {
    for (const Bad& bad : values) {
      SCOPED_TRACE(std::string(key) + " = " + bad.name);
      const std::string k = key;
      // The numbers that only text may carry are not tried as text where
      // the key takes numbers alone.
      if (bad.text && (k == "width" || k == "height" || k == "audiochannels")) continue;
      Amf amf;
      amf.S("@setDataFrame").S("onMetaData").Obj();
      const std::pair<const char*, double> good[] = {{"width", 1280},         {"height", 720},
                                                     {"videodatarate", 2500}, {"audiodatarate", 128},
                                                     {"audiosamplerate", 48000}, {"audiochannels", 2}};
      for (const auto& [name, value] : good) {
        amf.Key(name);
        if (k != name) {
          amf.N(value);
        } else if (bad.text) {
          amf.S(bad.digits);
        } else {
          amf.N(bad.number);
        }
      }
      amf.End();
      ASSERT_TRUE(Data(amf.Body()));
      const std::string resolution = k == "width" ? "0x720" : k == "height" ? "1280x0" : "1280x720";
      EXPECT_EQ(live->GetResolutionText(), resolution);
      const std::string bandwidth = k == "videodatarate" ? "128000" : k == "audiodatarate" ? "2500000" : "2628000";
      EXPECT_EQ(live->GetBandwidthText(), bandwidth);
    }
  }
}

// Message timestamps in, stream times out: both publishers' wraps (2^31 and
// 2^32 ms) carry on, a track slightly behind the other across the wrap
// keeps its place, and a real jump stays a jump.
TEST(RtmpTimelineTest, UnwrapsBothWrapsAndKeepsRealJumps) {
  const struct {
    const char* name;
    std::vector<uint32_t> in;
    std::vector<uint64_t> out;
  } cases[] = {
      {"2^31 wrap", {2147483000u, 2147483640u, 5, 45}, {2147483000u, 2147483640u, 2147483653u, 2147483693u}},
      {"2^32 wrap", {4294967000u, 4294967290u, 10, 50}, {4294967000u, 4294967290u, 4294967306u, 4294967346u}},
      {"tracks across the wrap", {2147483640u, 3, 2147483645u, 20}, {2147483640u, 2147483651u, 2147483645u, 2147483668u}},
      {"2^31 passed without a wrap", {2147483640u, 2147483660u}, {2147483640u, 2147483660u}},
      {"second wrap",
       {2147483600u, 0, 1073741800u, 2147483600u, 40},
       {2147483600u, 2147483648u, 3221225448u, 4294967248u, 4294967336u}},
      {"jump back", {100000, 0, 40}, {100000, 0, 40}},
      {"back past the start", {100, 2147483632u, 2147483672u}, {100, 2147483632u, 2147483672u}},
  };
  for (const auto& c : cases) {
    RtmpTimeline timeline;
    std::vector<uint64_t> out;
    for (uint32_t t : c.in) out.push_back(timeline.Unwrap(t));
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// The ring and the packager get the unwrapped times of the frames.
TEST_F(MediaTest, FramesPastTheWrapKeepRisingInTheRing) {
  ASSERT_TRUE(Audio(kAacHeader, 0));
  std::vector<uint64_t> times;
  for (uint32_t t : {2147483600u, 2147483621u, 0u, 15u}) {
    ASSERT_TRUE(Audio(kAacFrame, t));
    times.push_back(Last()->GetTimestampMs64());
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{2147483600u, 2147483621u, 2147483648u, 2147483663u}));
}

TEST_F(MediaTest, HeldMessagesReplayInOrder) {
  processor.StartQueueing();
  EXPECT_TRUE(Audio(kAacHeader, 0));
  EXPECT_TRUE(Audio(kAacFrame, 20));
  EXPECT_TRUE(Data(Amf().S("onMetaData").Obj().Key("width").N(640).Key("height").N(360).End().Body()));
  EXPECT_FALSE(Audio({}));  // size checks come before holding
  EXPECT_EQ(processor.GetQueuedCount(), 3u);
  EXPECT_EQ(live->GetAudioType(), LiveCodec::kNone);
  EXPECT_TRUE(processor.FlushQueued());
  EXPECT_EQ(processor.GetQueuedCount(), 0u);
  EXPECT_EQ(live->GetAudioType(), LiveCodec::kAac);
  EXPECT_EQ(live->GetResolutionText(), "640x360");
}

TEST_F(MediaTest, StoppedStreamRefusesMedia) {
  LiveStreamManager::GetInstance().unregisterStream(info);
  EXPECT_FALSE(Audio(kAacHeader));
  EXPECT_TRUE(Logged("stream not yet registered or unregistered(live/t)"));
  RTMPMessageStream unregistered(2);
  EXPECT_FALSE(unregistered.OnAudioMessage(kAacHeader.data(), 4, 0));
}

// An FLV tag as aggregates carry it.
Bytes Tag(uint8_t type, uint32_t timestamp, const Bytes& payload) {
  Bytes tag(11);
  tag[0] = type;
  WriteUInt24BE(tag.data() + 1, static_cast<uint32_t>(payload.size()));
  WriteUInt24BE(tag.data() + 4, timestamp & 0xFFFFFF);
  tag[7] = static_cast<uint8_t>(timestamp >> 24);
  tag.insert(tag.end(), payload.begin(), payload.end());
  const Bytes previous = test::U32(static_cast<uint32_t>(payload.size() + 11));
  tag.insert(tag.end(), previous.begin(), previous.end());
  return tag;
}

TEST(RtmpRouting, AggregatesAndUnknownMessageStreams) {
  test::MainLog log;
  test::TempDir dir;
  test::UsePackagerStreams();
  const test::FlvMedia flv = test::MakeFlv(dir, "-f lavfi -i testsrc2=s=320x240:r=25 -frames:v 4 -c:v libx264 -bf 0");
  test::Publisher publisher("live", "LNX 9,0,124,2");
  publisher.Feed(test::Control(1, test::U32(65536)));  // chunk size
  publisher.Send(20, test::PublishBody("t"));
  LiveStreamInfo* live = test::Live("live/t");
  ASSERT_NE(live, nullptr);
  Bytes header = {0x17, 0, 0, 0, 0};
  header.insert(header.end(), flv.avcc.begin(), flv.avcc.end());
  Bytes aggregate;
  std::vector<Bytes> frames;
  for (const test::FlvTag& tag : flv.tags) {
    if (tag.type == 9 && tag.body.size() > 5 && tag.body[1] == 1) frames.push_back(tag.body);
  }
  ASSERT_GE(frames.size(), 3u);
  uint32_t time = 1000;
  for (size_t i = 0; i < 3; ++i, time += 40) {
    const Bytes tag = Tag(9, time, frames[i]);
    aggregate.insert(aggregate.end(), tag.begin(), tag.end());
  }
  publisher.Feed(test::Chunked(4, 9, 0, header, 65536, 1));
  publisher.Feed(test::Chunked(4, 22, 5000, aggregate, 65536, 1));
  ASSERT_FALSE(publisher.camera.IsClosed()) << log.Text();
  std::vector<uint32_t> times;
  int64_t position = -1;
  RtmpBufferItemPtr item;
  while (live->GetRing()->NextChecked(position, item) == kRingItem) {
    if (item->GetType() == RtmpBufferItemType::AvcKeyFrame || item->GetType() == RtmpBufferItemType::AvcInterFrame) {
      times.push_back(item->GetTimestampMs());
    }
  }
  EXPECT_EQ(times, (std::vector<uint32_t>{5000, 5040, 5080}));

  // Data on a message stream that does not exist is ignored, audio closes.
  publisher.Feed(test::Chunked(4, 18, 0, Amf().S("onMetaData").Obj().End().Body(), 65536, 9));
  EXPECT_FALSE(publisher.camera.IsClosed());
  EXPECT_NE(log.Text().find("unknown message stream id for DataMessageAMF0, msg_id=9"), std::string::npos);
  publisher.Feed(test::Chunked(4, 8, 0, kAacHeader, 65536, 9));
  EXPECT_TRUE(publisher.camera.IsClosed());
  EXPECT_NE(log.Text().find("unknown message stream id for AudioMessage, msg_id=9"), std::string::npos);

  test::Publisher nested("live", "LNX 9,0,124,2");
  nested.Send(22, Tag(22, 0, Tag(9, 0, {0x17, 2, 0, 0, 0})));
  EXPECT_TRUE(nested.camera.IsClosed());
  EXPECT_NE(log.Text().find("failed to process aggregated message. Don't support aggregated submessages"),
            std::string::npos);
  LiveStreamManager::GetInstance().unregisterStream(LiveStreamManager::GetInstance().FindStream("live/t"));
}

}  // namespace
