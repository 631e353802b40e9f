#include "transcoder/video_decoder_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codecs/nvenc_decoder.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "support/main_log.h"
#include "transcoder/settings/scenario_model.h"
#include "transcoder/transcoder_frame_buffer.h"
#include "transcoder/video_decoder_fixture.h"

namespace {

using test::KeepingWriter;
using test::RecordingDecoder;
using test::RecordingFactory;

class VideoDecoderThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadCodecs()); }
  void TearDown() override { StopThread(); }

  void StartThread(RtmpStreamBufferPtr source, ParameterMap params, VideoDecoderFactoryPtr factory = nullptr,
                   DecoderContextPtr context = nullptr, bool replacement = false,
                   std::vector<FrameWriterPtr> outputs = {}) {
    if (outputs.empty()) outputs = {first, second};
    thread = std::make_unique<VideoDecoderThread>(nullptr, nullptr, std::move(source), std::move(outputs), 1,
                                                  std::move(params), std::move(context), replacement,
                                                  std::move(factory));
    ASSERT_TRUE(thread->Start());
  }
  void StopThread() {
    if (thread == nullptr) return;
    thread->RequestStop();
    thread->Join();
    thread.reset();
  }
  bool WaitFinished() {
    return test::WaitFor([this] { return thread->IsFinished(); }, std::chrono::seconds(10));
  }

  test::TempDir dir;
  std::shared_ptr<KeepingWriter> first = std::make_shared<KeepingWriter>();
  std::shared_ptr<KeepingWriter> second = std::make_shared<KeepingWriter>();
  std::unique_ptr<VideoDecoderThread> thread;
};

// The presentation times of the frames a reader starting 75 items behind
// the newest decodes: from the first key frame on.
std::vector<int64_t> ExpectedFromLag(const RtmpStreamBufferPtr& ring, int32_t lag) {
  std::vector<int64_t> expected;
  int64_t position = static_cast<int64_t>(ring->GetWriteCounter()) - lag - 1;
  RtmpBufferItemPtr item;
  bool key_seen = false;
  while (ring->NextChecked(position, item) == kRingItem) {
    if (item->GetType() == RtmpBufferItemType::AvcKeyFrame) key_seen = true;
    if (!key_seen || (item->GetType() != RtmpBufferItemType::AvcKeyFrame &&
                      item->GetType() != RtmpBufferItemType::AvcInterFrame)) {
      continue;
    }
    expected.push_back(static_cast<int64_t>(item->GetTimestamp() + item->GetCompositionOffset()));
  }
  return expected;
}

TEST_F(VideoDecoderThreadTest, H264RingDecodesOnceIntoEveryBuffer) {
  const test::AvcMedia media =
      test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=1280x720:r=25 -t 12.4 -g 25", "in.flv");
  ASSERT_EQ(media.frames.size(), 310u);
  auto ring = test::MakeRing("cam");
  test::WriteAvcHeader(*ring, media);
  test::WriteAvcFrames(*ring, media, 0, media.frames.size());
  const std::vector<int64_t> expected = ExpectedFromLag(ring, 75);
  ASSERT_GT(expected.size(), 40u);
  ASSERT_LT(expected.size(), 75u);  // the reader starts inside a group

  // One frame buffer per consumer, as the scenario sets wire them.
  auto buffer_a = std::make_shared<TranscoderFrameBuffer>("live/cam");
  auto buffer_b = std::make_shared<TranscoderFrameBuffer>("live/cam");
  StartThread(ring, {{"threads", "2"}}, nullptr, nullptr, false, {buffer_a, buffer_b});
  // Frames still inside the decoder stay there (nothing flushes it).
  ASSERT_TRUE(test::WaitFor([&] { return buffer_b->GetWriteCount() + 4 >= expected.size(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  StopThread();

  auto drain = [](TranscoderFrameBuffer& buffer) {
    std::vector<AVFrameWrapperPtr> frames;
    uint64_t position = 0, remaining = 0;
    AVFrameWrapperPtr frame;
    while (frames.size() < 1000 && buffer.Read(position, frame, remaining) == kFrameRead) frames.push_back(frame);
    return frames;
  };
  const auto a = drain(*buffer_a);
  const auto b = drain(*buffer_b);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  ASSERT_LE(a.size(), expected.size());
  const std::set<int64_t> allowed(expected.begin(), expected.end());
  int64_t previous = -1;
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].get(), b[i].get());  // one decode, one object for both
    ASSERT_NE(a[i]->frame, nullptr);
    EXPECT_EQ(a[i]->frame->width, 1280);
    EXPECT_EQ(a[i]->frame->height, 720);
    EXPECT_EQ(a[i]->time_base.num, 1);
    EXPECT_EQ(a[i]->time_base.den, 1000);
    EXPECT_TRUE(allowed.count(a[i]->frame->pts)) << a[i]->frame->pts;
    EXPECT_GT(a[i]->frame->pts, previous);
    previous = a[i]->frame->pts;
  }
  // The first picture out is the first key frame's.
  EXPECT_EQ(a.front()->frame->pts, *std::min_element(expected.begin(), expected.end()));
}

TEST_F(VideoDecoderThreadTest, RingIsNotReadBeforeTheSequenceHeader) {
  const test::AvcMedia media = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=320x240:r=25 -t 4 -g 25", "in.flv");
  auto ring = test::MakeRing("cam");
  auto factory = std::make_shared<RecordingFactory>();
  test::WriteAvcFrames(*ring, media, 0, 50);
  StartThread(ring, {}, factory);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(factory->Made().empty());
  // The thread finds the header before the frames after it: it must not
  // start on the frames stored before the header.
  test::WriteAvcHeader(*ring, media);
  ASSERT_TRUE(test::WaitFor([&] { return !factory->Made().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  test::WriteAvcFrames(*ring, media, 50, media.frames.size());
  ASSERT_TRUE(test::WaitFor([&] { return !factory->Made().empty() && !factory->Made()[0]->Packets().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Whatever was read came after the header and began with a key frame.
  const auto packets = factory->Made()[0]->Packets();
  size_t index = 0;
  while (index < media.frames.size() && media.frames[index].data != packets.front().data) ++index;
  ASSERT_LT(index, media.frames.size());
  EXPECT_GE(index, 50u);
  const auto& key = media.frames[index];
  EXPECT_TRUE(key.key);
  EXPECT_EQ(packets.front().dts, key.time);
  EXPECT_EQ(packets.front().pts, key.time + key.composition);
}

// The parameter sets and the access units (4-byte length-prefixed slices)
// of an Annex B HEVC stream without B-frames.
struct HevcMedia {
  std::unique_ptr<HevcParameterSets> sets = std::make_unique<HevcParameterSets>();
  struct Frame {
    std::vector<uint8_t> data;
    bool key = false;
  };
  std::vector<Frame> frames;
};

HevcMedia SplitHevc(const std::vector<uint8_t>& stream) {
  std::vector<std::pair<size_t, size_t>> units;  // payload start, end
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && stream[end - 1] == 0) --end;
        units.emplace_back(start, end);
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != SIZE_MAX) units.emplace_back(start, stream.size());
  HevcMedia media;
  for (const auto& unit : units) {
    if (unit.second - unit.first < 3) continue;
    const uint8_t* data = stream.data() + unit.first;
    const auto size = static_cast<uint32_t>(unit.second - unit.first);
    const int type = (data[0] >> 1) & 0x3f;
    if (type == 32) media.sets->vps.emplace_back(data, size);
    if (type == 33) media.sets->sps.emplace_back(data, size);
    if (type == 34) media.sets->pps.emplace_back(data, size);
    if (type >= 32) continue;
    const bool first_slice = (data[2] & 0x80) != 0;
    if (first_slice || media.frames.empty()) media.frames.emplace_back();
    auto& frame = media.frames.back();
    frame.key = frame.key || (type >= 16 && type <= 21);
    const uint8_t length[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                               static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    frame.data.insert(frame.data.end(), length, length + 4);
    frame.data.insert(frame.data.end(), data, data + size);
  }
  return media;
}

TEST_F(VideoDecoderThreadTest, CodecChangeToHevcMakesANewDecoder) {
  const test::AvcMedia avc = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=320x240:r=25 -t 2 -g 25 -bf 0", "in.flv");
  HevcMedia hevc = SplitHevc(test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc2=s=640x360:r=25 -t 2 -c:v libx265 -x265-params keyint=25:bframes=0:log-level=error -f hevc",
      "in.hevc"));
  ASSERT_EQ(hevc.frames.size(), 50u);
  ASSERT_TRUE(hevc.frames[0].key);
  ASSERT_FALSE(hevc.sets->sps.empty());
  auto ring = test::MakeRing("cam");
  test::WriteAvcHeader(*ring, avc);
  test::WriteAvcFrames(*ring, avc, 0, avc.frames.size());
  StartThread(ring, {{"threads", "1"}});
  ASSERT_TRUE(test::WaitFor([&] { return first->Count() >= 50; }));
  EXPECT_EQ(first->Frames().back()->frame->width, 320);
  // As enhanced RTMP carries it: the header item with its parameter sets.
  const uint8_t record[] = {1};
  ring->SetHevcSequenceHeader(std::move(hevc.sets), record, sizeof(record), nullptr, 0);
  for (size_t i = 0; i < hevc.frames.size(); ++i) {
    ring->AddHevcFrame(hevc.frames[i].data.data(), static_cast<uint32_t>(hevc.frames[i].data.size()),
                       2000 + i * 40, 0, hevc.frames[i].key ? 1 : 2);
  }
  ASSERT_TRUE(test::WaitFor([&] { return first->Count() >= 100; })) << first->Count();
  const auto frames = first->Frames();
  for (size_t i = 50; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i]->frame->width, 640);
    EXPECT_EQ(frames[i]->frame->height, 360);
    EXPECT_EQ(frames[i]->frame->pts, static_cast<int64_t>(2000 + (i - 50) * 40));
  }
}

TEST_F(VideoDecoderThreadTest, Av1RingEndsTheThread) {
  test::MainLog log;
  auto ring = test::MakeRing("cam");
  const uint8_t record[] = {0x81, 0x00, 0x0c, 0x00};
  ring->SetAv1SequenceHeader(record, sizeof(record));
  StartThread(ring, {});
  ASSERT_TRUE(WaitFinished());
  EXPECT_NE(log.Text().find("unsupported video format [live/cam]"), std::string::npos) << log.Text();
}

TEST_F(VideoDecoderThreadTest, VpxRingsDecode) {
  struct Case {
    const char* codec;
    bool vp8;
  };
  for (const Case c : {Case{"libvpx", true}, Case{"libvpx-vp9", false}}) {
    SCOPED_TRACE(c.codec);
    auto frames = test::IvfFrames(test::MakeFixtureWithFfmpeg(
        dir, std::string("-f lavfi -i testsrc=s=320x240:r=25 -t 2 -g 25 -c:v ") + c.codec + " -f ivf",
        std::string(c.codec) + ".ivf"));
    ASSERT_GE(frames.size(), 50u);
    auto ring = test::MakeRing("cam");
    if (c.vp8) {
      ring->SetVideoVp8();
    } else {
      ring->SetVideoVp9();
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      const bool key = i % 25 == 0;
      if (c.vp8) {
        ring->AddVp8Frame(frames[i].data(), static_cast<uint32_t>(frames[i].size()), i * 40, key);
      } else {
        ring->AddVp9Frame(frames[i].data(), static_cast<uint32_t>(frames[i].size()), i * 40, key);
      }
    }
    auto writer = std::make_shared<KeepingWriter>();
    first = writer;
    test::MainLog log;
    StartThread(ring, {});
    ASSERT_TRUE(test::WaitFor([&] { return writer->Count() >= 40; })) << log.Text();
    const auto decoded = writer->Frames();
    EXPECT_EQ(decoded.front()->frame->width, 320);
    // Fewer items than the lag: reading starts at the oldest, a key frame.
    EXPECT_EQ(decoded.front()->frame->pts, 0);
    StopThread();
  }
}

TEST_F(VideoDecoderThreadTest, DecoderChoiceFallsBackToSoftware) {
  struct Case {
    const char* decoder;
    bool mpeg2;
    const char* line;  // null: no fallback line at all
  };
  const Case cases[] = {
      {"NVENC", false, "nvidia decoder is unavailable, using default decoder for [live/cam]"},
      {"NVENC-ffmpeg", false, "h264_cuvid decoder is unavailable, using default decoder for [live/cam]"},
      {"quicksync", false, "quicksync decoder is unavailable, using default decoder for [live/cam]"},
      {"quicksync-ffmpeg", false, "h264_qsv decoder is unavailable, using default decoder for [live/cam]"},
      {"quicksync", true, nullptr},
      {"quicksync-ffmpeg", true, nullptr},
      {"NVENC-ffmpeg", true, "mpeg2_cuvid decoder is unavailable, using default decoder for [live/cam]"},
      {"anything", false, nullptr},
  };
  const test::AvcMedia media = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=320x240:r=25 -t 1 -g 25", "in.flv");
  test::MainLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.decoder) + (c.mpeg2 ? " mpeg2" : " h264"));
    const size_t seen = log.Text().size();
    auto ring = test::MakeRing("cam");
    if (c.mpeg2) {
      ring->SetVideoMpeg2();
    } else {
      test::WriteAvcHeader(*ring, media);
    }
    auto factory = std::make_shared<RecordingFactory>();
    StartThread(ring, {{"decoder", c.decoder}}, factory);
    ASSERT_TRUE(test::WaitFor([&] { return !factory->Made().empty(); }));
    StopThread();
    ASSERT_EQ(factory->Made().size(), 1u);
    EXPECT_EQ(factory->Made()[0]->codec(), c.mpeg2 ? AV_CODEC_ID_MPEG2VIDEO : AV_CODEC_ID_H264);
    const std::string text = log.Text().substr(seen);
    if (c.line != nullptr) {
      EXPECT_EQ(test::CountOccurrences(text, c.line), 1u) << text;
    } else {
      EXPECT_EQ(text.find("decoder is unavailable"), std::string::npos) << text;
    }
  }
}

TEST(VideoDecoderThreadParams, DeinterlaceModeComparesExactly) {
  const std::pair<const char*, int32_t> cases[] = {{"bob", 1}, {"adaptive", 2}, {"Bob", 0},
                                                   {"ADAPTIVE", 0}, {"weave", 0}, {"", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(VideoDecoderThread::GetDeinterlaceMode({{"deinterlacing", c.first}}), c.second) << c.first;
  }
  EXPECT_EQ(VideoDecoderThread::GetDeinterlaceMode({}), 0);
}

void SetConfig(const char* key, const char* value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

// The "NVENC" choice gets the NVDEC adapter (tests/codecs drive it against
// the driver stand-ins); it counts as a hardware decoder.
TEST(VideoDecoderThreadParams, NvidiaChoiceMakesTheNvdecDecoder) {
  const std::shared_ptr<VideoDecoder> made = DefaultVideoDecoderFactory()->MakeNvidia(4, "auto", 1, true);
  ASSERT_NE(dynamic_cast<NvencDecoder*>(made.get()), nullptr);
  EXPECT_TRUE(made->HasHardwareFrames());
  EXPECT_TRUE(made->IsForwardingCea708());
}

TEST_F(VideoDecoderThreadTest, HardwareDecoderIsResetOnANewAvcSize) {
  const test::AvcMedia small = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=320x240:r=25 -t 2 -g 25", "a.flv");
  const test::AvcMedia large = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=640x360:r=25 -t 2 -g 25", "b.flv");
  struct Case {
    bool on_the_fly;
    bool hardware;
    bool reset;
  };
  test::MainLog log;
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(std::to_string(c.on_the_fly) + std::to_string(c.hardware));
    const size_t seen = log.Text().size();
    SetConfig("transcoder_change_params_on_the_fly_enabled", c.on_the_fly ? "true" : "false");
    auto ring = test::MakeRing("cam");
    auto factory = std::make_shared<RecordingFactory>(c.hardware);
    test::WriteAvcHeader(*ring, small);
    test::WriteAvcFrames(*ring, small, 0, 30);
    StartThread(ring, {}, factory);
    ASSERT_TRUE(test::WaitFor([&] { return !factory->Made().empty() && factory->Made()[0]->Packets().size() >= 30; }));
    // The new size comes with inter frames before its next key frame.
    test::WriteAvcHeader(*ring, large);
    test::WriteAvcFrames(*ring, large, 1, 30, 2000);
    ASSERT_TRUE(test::WaitFor([&] {
      size_t total = 0;
      for (const auto& made : factory->Made()) total += made->Packets().size();
      return total >= (c.reset ? 35u : 59u);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StopThread();
    const auto made = factory->Made();
    const bool logged =
        log.Text().substr(seen).find("reset decoder on avc params change for [live/cam]") != std::string::npos;
    EXPECT_EQ(logged, c.reset) << log.Text();
    if (c.reset) {
      ASSERT_EQ(made.size(), 2u);
      EXPECT_TRUE(made[0]->Flushed());
      EXPECT_EQ(made[0]->Packets().size(), 30u);
      const auto packets = made[1]->Packets();
      ASSERT_EQ(packets.size(), 5u);  // frames 25..29 of the new size
      EXPECT_EQ(packets.front().data, large.frames[25].data);
    } else {
      ASSERT_EQ(made.size(), 1u);
      EXPECT_FALSE(made[0]->Flushed());
      EXPECT_EQ(made[0]->Packets().size(), 59u);
    }
  }
}

TEST_F(VideoDecoderThreadTest, HardwareVp8DecoderIsResetOnlyOnALaterSizeChange) {
  test::MainLog log;
  SetConfig("transcoder_change_params_on_the_fly_enabled", "true");
  const auto large = test::IvfFrames(
      test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i testsrc=s=320x240:r=25 -t 1 -g 25 -c:v libvpx -f ivf", "a.ivf"));
  const auto small = test::IvfFrames(
      test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i testsrc=s=160x120:r=25 -t 1 -g 25 -c:v libvpx -f ivf", "b.ivf"));
  ASSERT_EQ(large.size(), 25u);
  ASSERT_EQ(small.size(), 25u);
  auto ring = test::MakeRing("cam");
  ring->SetVideoVp8();
  auto factory = std::make_shared<RecordingFactory>(true);
  for (size_t i = 0; i < large.size(); ++i) {
    ring->AddVp8Frame(large[i].data(), static_cast<uint32_t>(large[i].size()), i * 40, i == 0);
  }
  StartThread(ring, {}, factory);
  ASSERT_TRUE(test::WaitFor([&] { return !factory->Made().empty() && factory->Made()[0]->Packets().size() >= 25; }));
  // The first key frame after the decoder was made only recorded its size.
  EXPECT_EQ(factory->Made().size(), 1u);
  for (size_t i = 0; i < small.size(); ++i) {
    ring->AddVp8Frame(small[i].data(), static_cast<uint32_t>(small[i].size()), 1000 + i * 40, i == 0);
  }
  ASSERT_TRUE(test::WaitFor([&] { return factory->Made().size() == 2 && factory->Made()[1]->Packets().size() >= 25; }));
  StopThread();
  EXPECT_EQ(test::CountOccurrences(log.Text(), "reset decoder on vp8 params change for [live/cam]"), 1u) << log.Text();
  EXPECT_TRUE(factory->Made()[0]->Flushed());
  EXPECT_EQ(factory->Made()[0]->Packets().size(), 25u);
  // The key frame of the new size is the new decoder's first packet.
  EXPECT_EQ(factory->Made()[1]->Packets().front().data, small[0]);
}

TEST_F(VideoDecoderThreadTest, OvertakenReaderRestartsBehindTheNewestAtAKeyFrame) {
  test::MainLog log;
  const test::AvcMedia media = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=160x120:r=25 -t 40 -g 25", "in.flv");
  auto ring = test::MakeRing("cam", 300);
  auto factory = std::make_shared<RecordingFactory>();
  factory->HoldNew(true);
  test::WriteAvcHeader(*ring, media);
  test::WriteAvcFrames(*ring, media, 0, 100);
  StartThread(ring, {}, factory);
  ASSERT_TRUE(test::WaitFor([&] { return !factory->Made().empty() && factory->Made()[0]->Entered() > 0; }));
  // The decoder stands still on its first packet while the ring runs on.
  test::WriteAvcFrames(*ring, media, 100, 1000);
  const int64_t newest = static_cast<int64_t>(ring->GetWriteCounter()) - 1;
  factory->Made()[0]->Hold(false);
  ASSERT_TRUE(test::WaitFor([&] { return factory->Made()[0]->Packets().size() > 20; }));
  StopThread();
  EXPECT_EQ(test::CountOccurrences(log.Text(), "failed to decode video in appropriate rate from [live/cam]"), 1u)
      << log.Text();
  const auto packets = factory->Made()[0]->Packets();
  // Then the first key frame at or after 75 items behind the newest.
  size_t frame = static_cast<size_t>(newest - 75);  // item n holds frame n - 1 (item 0 is the header)
  while (!media.frames[frame].key) ++frame;
  EXPECT_EQ(packets[1].data, media.frames[frame].data);
}

TEST_F(VideoDecoderThreadTest, Mpeg2ItemsAreCutIntoPicturesAfterTheFirstKeyFrame) {
  const auto pictures = test::Mpeg2Pictures(test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=s=320x240:r=25 -frames:v 3 -c:v mpeg2video -bf 1 -g 12 -f mpeg2video", "in.m2v"));
  ASSERT_EQ(pictures.size(), 3u);  // coded order I P B
  const auto& i = pictures[0];
  const auto& p = pictures[1];
  const auto& b = pictures[2];
  std::vector<uint8_t> ibp = i;
  ibp.insert(ibp.end(), b.begin(), b.end());
  ibp.insert(ibp.end(), p.begin(), p.end());
  auto ring = test::MakeRing("cam");
  ring->SetVideoTimescale(90000);
  ring->SetVideoMpeg2();
  // An inter item before the first key item is dropped.
  ring->AddMpeg2VideoFrame(p.data(), static_cast<uint32_t>(p.size()), 86400, 0, 0);
  ring->AddMpeg2VideoFrame(ibp.data(), static_cast<uint32_t>(ibp.size()), 90000, 7200, 1);
  ring->AddMpeg2VideoFrame(p.data(), static_cast<uint32_t>(p.size()), 100800, 3600, 0);
  auto factory = std::make_shared<RecordingFactory>(false, 3600);
  StartThread(ring, {}, factory);
  ASSERT_TRUE(test::WaitFor([&] { return !factory->Made().empty() && factory->Made()[0]->Packets().size() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StopThread();
  EXPECT_TRUE(ring->IsMpeg2VideoItemsEnabled());
  const auto packets = factory->Made()[0]->Packets();
  ASSERT_EQ(packets.size(), 4u);
  const struct {
    size_t size;
    int64_t dts;
    int64_t pts;
  } expected[] = {{i.size(), 90000, 97200},
                  {b.size(), 93600, 93600},
                  {p.size(), 97200, AV_NOPTS_VALUE},
                  {p.size(), 100800, 104400}};
  for (size_t n = 0; n < packets.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(packets[n].data.size(), expected[n].size);
    EXPECT_EQ(packets[n].dts, expected[n].dts);
    EXPECT_EQ(packets[n].pts, expected[n].pts);
  }
}

TEST_F(VideoDecoderThreadTest, Scte35RidesOnTheNextFrameWhenForwarded) {
  const test::AvcMedia media = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=160x120:r=25 -t 2 -g 25", "in.flv");
  const uint8_t splice[] = {0xfc, 0x30, 0x11, 0x00};
  struct Case {
    ParameterMap params;
    bool forwarded;
  };
  const Case cases[] = {
      {{{"forward_scte35", "true"}}, true},
      {{{"forward_scte35", "false"}}, false},
      {{{"forward_dvb_subtitles", "true"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwarded);
    auto ring = test::MakeRing("cam");
    test::WriteAvcHeader(*ring, media);
    test::WriteAvcFrames(*ring, media, 0, 10);
    ring->AddSpliceInfo(splice, sizeof(splice));
    test::WriteAvcFrames(*ring, media, 10, 20);
    auto writer = std::make_shared<KeepingWriter>();
    first = writer;
    StartThread(ring, c.params, std::make_shared<RecordingFactory>());
    ASSERT_TRUE(test::WaitFor([&] { return writer->Count() >= 20; }));
    StopThread();
    const auto frames = writer->Frames();
    size_t carrying = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      for (const auto& item : frames[i]->forward_items) {
        ++carrying;
        EXPECT_EQ(i, 10u);
        EXPECT_EQ(item->kind, kForwardItemBuffer);
        const auto* forwarded = dynamic_cast<const ForwardItem*>(item.get());
        ASSERT_NE(forwarded, nullptr);
        EXPECT_EQ(forwarded->item->GetType(), RtmpBufferItemType::SpliceInfo);
      }
    }
    EXPECT_EQ(carrying, c.forwarded ? 1u : 0u);
  }
}

TEST_F(VideoDecoderThreadTest, SourceSwitchContinuesTimestampsOneSecondOn) {
  const test::AvcMedia media = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=160x120:r=25 -t 8 -g 25", "in.flv");
  auto a = test::MakeRing("a");
  auto b = test::MakeRing("b");
  test::WriteAvcHeader(*a, media);
  test::WriteAvcFrames(*a, media, 0, 126);  // last frame at 5000 ms
  ASSERT_EQ(media.frames[125].time, 5000u);
  // B's frames start at 100 ms; its key frame 75 items behind its newest
  // is frame 100 (at 4100 ms).
  test::WriteAvcHeader(*b, media);
  test::WriteAvcFrames(*b, media, 0, 175, 100);
  auto context = std::make_shared<DecoderContext>();
  auto factory = std::make_shared<RecordingFactory>();
  StartThread(a, {}, factory, context, true);
  ASSERT_TRUE(test::WaitFor([&] { return !factory->Made().empty() && factory->Made()[0]->Packets().size() >= 51; }));
  EXPECT_EQ(factory->Made()[0]->Packets().back().dts, 5000);
  const auto switched = std::chrono::steady_clock::now();
  thread->SetSource(b, true);
  ASSERT_TRUE(test::WaitFor([&] { return factory->Made().size() == 2 && !factory->Made()[1]->Packets().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - switched, std::chrono::milliseconds(2500));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StopThread();
  EXPECT_FALSE(factory->Made()[0]->Flushed());
  const auto packets = factory->Made()[1]->Packets();
  EXPECT_EQ(packets.front().data, media.frames[100].data);
  EXPECT_EQ(packets.front().dts, 6000);
  EXPECT_EQ(packets.front().pts, 6000 + media.frames[100].composition);
  EXPECT_EQ(packets.back().dts, 6000 + (media.frames[174].time - media.frames[100].time));
  // Audio then follows the same shift in its own time base.
  AVRational audio{1, 48000};
  context->UseAudioTimeBase(audio);
  context->ResyncAudio(b, 0, audio);
  EXPECT_EQ(context->GetAudioOffset(), (6000 - 4100) * 48);
}

struct FakeNdiReader : VideoFramePipeReader {
  void AddAudioDecoder(const SourceSwitchSyncPtr&, const std::vector<FrameWriterPtr>&) override {}
  void AddVideoDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) override {
    std::lock_guard<std::mutex> guard(lock);
    calls.emplace_back(sync, writers.size());
  }
  std::vector<std::pair<SourceSwitchSyncPtr, size_t>> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  std::mutex lock;
  std::vector<std::pair<SourceSwitchSyncPtr, size_t>> calls;
};

TEST_F(VideoDecoderThreadTest, NdiSourceWithoutReaderEndsTheThread) {
  test::MainLog log;
  auto ndi = std::make_shared<RtmpStreamBuffer>(kNdiInputAppId, "cam1", "", false, 2, LiveRingSettings{});
  StartThread(ndi, {});
  ASSERT_TRUE(WaitFinished());
  EXPECT_NE(log.Text().find("failed to get video ndi reader for cam1"), std::string::npos) << log.Text();
}

TEST_F(VideoDecoderThreadTest, NdiReaderGetsTheOutputsAndLosesThemOnSwitchingBack) {
  auto reader = std::make_shared<FakeNdiReader>();
  NDIReaderRegistry::Instance().Set("cam1", reader);
  auto ndi = std::make_shared<RtmpStreamBuffer>(kNdiInputAppId, "cam1", "", false, 2, LiveRingSettings{});
  auto context = std::make_shared<DecoderContext>();
  StartThread(ndi, {}, std::make_shared<RecordingFactory>(), context, true);
  ASSERT_TRUE(test::WaitFor([&] { return !reader->Calls().empty(); }));
  EXPECT_EQ(reader->Calls()[0].first, context);
  EXPECT_EQ(reader->Calls()[0].second, 2u);
  // New outputs reach the reader at the next once-a-second check.
  thread->SetOutputs({first}, 2);
  EXPECT_EQ(thread->GetOutputsVersion(), 2u);
  ASSERT_TRUE(test::WaitFor([&] { return reader->Calls().size() >= 2; }));
  EXPECT_EQ(reader->Calls()[1].second, 1u);
  thread->SetSource(test::MakeRing("cam"), false);
  ASSERT_TRUE(test::WaitFor([&] { return reader->Calls().size() >= 3; }));
  EXPECT_EQ(reader->Calls()[2].first, context);
  EXPECT_EQ(reader->Calls()[2].second, 0u);
  StopThread();
  EXPECT_EQ(reader->Calls().size(), 3u);
  NDIReaderRegistry::Instance().Remove("cam1");
}

// ---- Files ----

class FileInputTest : public VideoDecoderThreadTest {
 protected:
  void StartFile(const std::string& path, ParameterMap params = {}) {
    params["file_name"] = path;
    thread = std::make_unique<VideoDecoderThread>(nullptr, nullptr, nullptr, std::vector<FrameWriterPtr>{first}, 1,
                                                  std::move(params), nullptr, false);
    thread->SetSteadyClock([this] { return base + std::chrono::milliseconds(clock_ms.load()); });
    ASSERT_TRUE(thread->Start());
  }
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::atomic<int64_t> clock_ms{0};
};

TEST_F(FileInputTest, StillImageIsRepeatedAtTwentyFiveFramesASecond) {
  test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i testsrc -frames:v 1", "in.png");
  StartFile(dir.File("in.png"));
  ASSERT_TRUE(test::WaitFor([&] { return first->Count() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t at_start = first->Count();
  EXPECT_LE(at_start, 3u);  // up to 40 ms ahead of the clock
  clock_ms = 1000;
  ASSERT_TRUE(test::WaitFor([&] { return first->Count() >= at_start + 25; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto frames = first->Frames();
  EXPECT_LE(frames.size(), at_start + 26);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(AvUtilApi().av_rescale_q(frames[i]->frame->pts - frames[i - 1]->frame->pts, frames[i]->time_base,
                                       AVRational{1, 1000}),
              40);
  }
}

TEST_F(FileInputTest, GifIsDecodedFrameByFrame) {
  test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i testsrc=s=160x120:r=10 -t 1", "in.gif");
  StartFile(dir.File("in.gif"));
  // The clock moves once the decoder exists: its start is the file's origin.
  ASSERT_TRUE(test::WaitFor([&] { return first->Count() >= 1; }));
  clock_ms = 900;
  ASSERT_TRUE(test::WaitFor([&] { return first->Count() >= 5; }));
  const auto frames = first->Frames();
  const AVFrame* a = frames[0]->frame;
  const AVFrame* b = frames[3]->frame;
  ASSERT_EQ(a->height, b->height);
  bool differ = false;
  for (int y = 0; y < a->height && !differ; ++y) {
    differ = std::memcmp(a->data[0] + y * a->linesize[0], b->data[0] + y * b->linesize[0], a->width) != 0;
  }
  EXPECT_TRUE(differ);
}

TEST_F(FileInputTest, StreamIdChoosesTheSecondVideoStream) {
  test::MakeFixtureWithFfmpeg(dir,
                       "-f lavfi -i testsrc=s=320x240:r=25 -f lavfi -i testsrc2=s=160x96:r=25 -map 0 -map 1 -t 1 "
                       "-c:v libx264 -bf 0",
                       "two.mp4");
  // One decoding thread: the first packet gives the first picture.
  StartFile(dir.File("two.mp4"), {{"stream_id", "1"}, {"threads", "1"}});
  ASSERT_TRUE(test::WaitFor([&] { return first->Count() >= 1; }));
  clock_ms = 500;
  ASSERT_TRUE(test::WaitFor([&] { return first->Count() >= 3; }));
  EXPECT_EQ(first->Frames()[0]->frame->width, 160);
  EXPECT_EQ(first->Frames()[0]->frame->height, 96);
}

TEST_F(FileInputTest, StallMakesTheReadClockJumpOnce) {
  test::MainLog log;
  test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i testsrc -frames:v 1", "in.png");
  StartFile(dir.File("in.png"));
  ASSERT_TRUE(test::WaitFor([&] { return first->Count() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t before = first->Count();
  clock_ms = 1500;
  // 1500 ms lands on 1520 ms of the 25 fps clock: one picture within the
  // 40 ms lead.
  ASSERT_TRUE(test::WaitFor([&] { return first->Count() > before; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string line = "decode interval gap detected, decode_interval=1500 for [" + dir.File("in.png") + "]";
  EXPECT_EQ(test::CountOccurrences(log.Text(), line), 1u) << log.Text();
  // The file went on at the wall-clock position, not from 0 to 1500 ms.
  EXPECT_LE(first->Count(), before + 2);
}

TEST_F(FileInputTest, Vp9FileIsRefused) {
  test::MainLog log;
  test::MakeFixtureWithFfmpeg(dir, "-f lavfi -i testsrc=s=160x120:r=25 -t 1 -c:v libvpx-vp9", "in.webm");
  StartFile(dir.File("in.webm"));
  ASSERT_TRUE(WaitFinished());
  const std::string line = "unsupported video format: " + std::to_string(AV_CODEC_ID_VP9) + " [" +
                           dir.File("in.webm") + "]";
  EXPECT_NE(log.Text().find(line), std::string::npos) << log.Text();
}

}  // namespace
