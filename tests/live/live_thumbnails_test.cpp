// Live thumbnails: when key frames become MP4 thumbnails and JPEG requests,
// what a request carries, and what Debian's ffmpeg and ffprobe make of the
// MP4 files (H.264 from an FLV, H.265 from libx265) and of a request's
// configuration and key frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/server/thumbnail_requests_queue.h"
#include "formats/hevc_config.h"
#include "live/fmp4_init_segments.h"
#include "live/live_test_media.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKeyFrame = {0x00, 0x00, 0x00, 0x05, 0x65, 0x88, 0x84, 0x00, 0x10};

struct Intervals {
  uint32_t mp4 = 0;
  uint32_t jpg = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

std::shared_ptr<LiveStreamInfo> MakeStream(const Intervals& intervals,
                                           std::shared_ptr<ThumbnailRequestsQueue> queue) {
  LiveStreamInfoParams params;
  params.app = "live";
  params.stream = "t";
  params.protocols = LiveProtocolFlags::kRtmp;
  params.mp4_thumbnail_interval = intervals.mp4;
  params.jpg_thumbnail_interval = intervals.jpg;
  params.jpg_thumbnail_width = intervals.width;
  params.jpg_thumbnail_height = intervals.height;
  params.thumbnail_queue = std::move(queue);
  return AsLiveStreamInfo(MakeLiveStreamInfo(params));
}

std::shared_ptr<ThumbnailRequestsQueue> OpenQueue() {
  auto queue = std::make_shared<ThumbnailRequestsQueue>(200);
  queue->SetAccepting(true);
  return queue;
}

// Annex B: the record's parameter sets, then the frame's NAL units.
Bytes AvcAnnexB(const Bytes& record, const uint8_t* frame, uint32_t size) {
  test::AvcDecoderConfig config;
  EXPECT_TRUE(test::ParseAvcDecoderConfig(record.data(), record.size(), config));
  Bytes out;
  for (const auto* list : {&config.sps, &config.pps}) {
    for (const auto& unit : *list) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), unit.begin(), unit.end());
    }
  }
  for (uint32_t at = 0; at + 4 <= size;) {
    const uint32_t length = (uint32_t{frame[at]} << 24) | (uint32_t{frame[at + 1]} << 16) |
                            (uint32_t{frame[at + 2]} << 8) | frame[at + 3];
    at += 4;
    if (length > size - at) break;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), frame + at, frame + at + length);
    at += length;
  }
  return out;
}

std::string Probe(const std::string& path) {
  const test::RunResult probe =
      test::Shell("ffprobe -v error -show_entries stream=codec_name,width,height,nb_frames -of default=nw=1 " +
                  test::Quote(path));
  EXPECT_EQ(probe.exit_code, 0) << probe.output;
  return probe.output;
}

TEST(LiveThumbnails, CaptureTimes) {
  test::MainLog log(kLogError);
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  struct Case {
    const char* name;
    Intervals intervals;
    bool with_header;
    // A JPEG arrives after the key frame at this time (ms; none: never).
    int64_t jpeg_at;
    std::vector<uint64_t> mp4_times;
    std::vector<uint64_t> request_times;
  };
  const Case cases[] = {
      {"mp4 only", {10, 0}, true, -1, {0, 10000, 20000}, {}},
      {"both", {10, 30}, true, 4000, {0, 2000, 4000, 10000, 20000}, {0, 2000, 4000, 10000, 20000}},
      {"jpg only", {0, 30}, true, 4000, {}, {0, 2000, 4000}},
      {"no sequence header", {10, 30}, false, -1, {}, {}},
      {"neither", {0, 0}, true, -1, {}, {}},
  };
  for (const Case& c : cases) {
    auto queue = OpenQueue();
    auto stream = MakeStream(c.intervals, queue);
    if (c.with_header) {
      ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
    } else {
      // The codec without a configuration the ring could hand out.
      stream->SetVideoVp9(1000);
    }
    std::vector<uint64_t> mp4_times;
    std::vector<uint64_t> request_times;
    LiveThumbnail last;
    for (uint64_t t = 0; t < 30000; t += 2000) {
      if (c.with_header) {
        ASSERT_TRUE(stream->PushVideoAvc(kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()), t, 0, 1));
      } else {
        stream->TakeAvcThumbnail(t, kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()));
      }
      LiveThumbnail now = stream->GetThumbnail(LiveThumbnailKind::kMp4);
      if (now != last) mp4_times.push_back(t);
      last = now;
      while (auto request = queue->Pop()) request_times.push_back(t);
      if (c.jpeg_at >= 0 && t == static_cast<uint64_t>(c.jpeg_at)) {
        stream->SetJpegThumbnail(std::make_shared<LiveThumbnailImage>());
      }
    }
    EXPECT_EQ(mp4_times, c.mp4_times) << c.name;
    EXPECT_EQ(request_times, c.request_times) << c.name;
  }
}

TEST(LiveThumbnails, OtherCodecsAndClosedQueues) {
  test::MainLog log(kLogError);
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  // VP8 and AV1 key frames make nothing.
  for (int codec = 0; codec < 2; ++codec) {
    auto queue = OpenQueue();
    auto stream = MakeStream({2, 2}, queue);
    if (codec == 0) {
      stream->SetVideoVp8(1000);
      stream->PushVideoVp8(kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()), 0, 1);
    } else {
      const Bytes av1c = {0x81, 0x00, 0x0C, 0x00};
      stream->SetVideoAv1(av1c.data(), static_cast<uint32_t>(av1c.size()), 1000);
      stream->PushVideoAv1(kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()), 0, 1);
    }
    EXPECT_EQ(stream->GetThumbnail(LiveThumbnailKind::kMp4), nullptr) << codec;
    EXPECT_EQ(queue->Size(), 0u) << codec;
  }
  // A closed queue (no transcoder yet) gets nothing; the MP4 still comes.
  auto closed = std::make_shared<ThumbnailRequestsQueue>(200);
  auto stream = MakeStream({2, 2}, closed);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  ASSERT_TRUE(stream->PushVideoAvc(kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()), 0, 0, 1));
  EXPECT_EQ(closed->Size(), 0u);
  EXPECT_NE(stream->GetThumbnail(LiveThumbnailKind::kMp4), nullptr);
  // A full queue refuses without a word.
  auto small = std::make_shared<ThumbnailRequestsQueue>(1);
  small->SetAccepting(true);
  auto paced = MakeStream({0, 2}, small);
  ASSERT_TRUE(paced->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  for (uint64_t t = 0; t < 6000; t += 2000) {
    ASSERT_TRUE(paced->PushVideoAvc(kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()), t, 0, 1));
  }
  EXPECT_EQ(small->Size(), 1u);
  // A video timescale of 0 counts in ms rather than dividing by it.
  auto zero = MakeStream({2, 0}, nullptr);
  ASSERT_TRUE(zero->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 0));
  zero->TakeAvcThumbnail(0, kKeyFrame.data(), static_cast<uint32_t>(kKeyFrame.size()));
  EXPECT_NE(zero->GetThumbnail(LiveThumbnailKind::kMp4), nullptr);
}

// Later thumbnails reuse the boxes of the first and the buffers no reader
// holds: each must still be the file a fresh build makes, and one a reader
// holds must stay as it was.
TEST(LiveThumbnails, LaterThumbnailsMatchAFreshBuild) {
  test::MainLog log(kLogError);
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  auto stream = MakeStream({2, 0}, nullptr);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  LiveThumbnail held;
  Bytes held_bytes;
  for (uint32_t i = 0; i < 6; ++i) {
    Bytes frame = kKeyFrame;
    frame.insert(frame.end(), i * 300 + (i % 2) * 7, static_cast<uint8_t>(i));
    const uint32_t nal = static_cast<uint32_t>(frame.size() - 4);
    frame[0] = static_cast<uint8_t>(nal >> 24);
    frame[1] = static_cast<uint8_t>(nal >> 16);
    frame[2] = static_cast<uint8_t>(nal >> 8);
    frame[3] = static_cast<uint8_t>(nal);
    stream->TakeAvcThumbnail(i * 2000, frame.data(), static_cast<uint32_t>(frame.size()));
    const uint32_t avc1 = 0x61766331;
    Bytes expected(GetSingleFrameMp4Size(avc1, static_cast<uint32_t>(avcc.size()), static_cast<uint32_t>(frame.size())));
    expected.resize(BuildSingleFrameMp4(expected.data(), static_cast<uint32_t>(expected.size()), 1000, 320, 240,
                                        avcc.data(), static_cast<uint32_t>(avcc.size()), avc1, frame.data(),
                                        static_cast<uint32_t>(frame.size())));
    LiveThumbnail now = stream->GetThumbnail(LiveThumbnailKind::kMp4);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->bytes, expected) << i;
    if (i == 1) {
      held = now;
      held_bytes = now->bytes;
    }
  }
  EXPECT_EQ(held->bytes, held_bytes);
}

TEST(LiveThumbnails, H264FromAnFfmpegStreamDecodes) {
  test::MainLog log(kLogError);
  test::TempDir dir;
  const test::FlvMedia media = test::MakeFlv(
      dir, "-f lavfi -i testsrc2=s=640x360:r=25 -t 3 -c:v libx264 -g 25 -pix_fmt yuv420p");
  auto queue = OpenQueue();
  auto stream = MakeStream({2, 2, 320, 0}, queue);
  test::FeedFlv(*stream, media.tags);
  LiveThumbnail mp4 = stream->GetThumbnail(LiveThumbnailKind::kMp4);
  ASSERT_NE(mp4, nullptr);
  EXPECT_GT(mp4->time, 1700000000);
  test::WriteFile(dir.File("t.mp4"), std::string(mp4->bytes.begin(), mp4->bytes.end()));
  EXPECT_EQ(Probe(dir.File("t.mp4")), "codec_name=h264\nwidth=640\nheight=360\nnb_frames=1\n");
  const test::RunResult png = test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(dir.File("t.mp4")) +
                                          " -frames:v 1 " + test::Quote(dir.File("t.png")));
  EXPECT_EQ(png.exit_code, 0);
  EXPECT_EQ(png.output, "");

  // Key frames at 0, 1 and 2 s: requests at 0 and 1 s (no JPEG came back),
  // then at 2 s.
  std::vector<std::shared_ptr<ThumbnailRequest>> requests;
  while (auto request = queue->Pop()) requests.push_back(request);
  ASSERT_EQ(requests.size(), 3u);
  const ThumbnailRequest& request = *requests.back();
  EXPECT_EQ(request.app, "live");
  EXPECT_EQ(request.stream, "t");
  EXPECT_EQ(request.codec, 0x1B);
  EXPECT_EQ(request.width, 320u);
  EXPECT_EQ(request.height, 0u);
  ASSERT_EQ(Bytes(request.config.get(), request.config.get() + request.config_size), media.avcc);
  const Bytes annexb = AvcAnnexB(media.avcc, request.frame.get(), request.frame_size);
  test::WriteFile(dir.File("key.h264"), std::string(annexb.begin(), annexb.end()));
  const test::RunResult jpeg = test::Shell("ffmpeg -nostdin -v error -f h264 -i " + test::Quote(dir.File("key.h264")) +
                                           " -frames:v 1 " + test::Quote(dir.File("x.jpg")));
  EXPECT_EQ(jpeg.exit_code, 0) << jpeg.output;
  EXPECT_EQ(Probe(dir.File("x.jpg")).rfind("codec_name=mjpeg\nwidth=640\nheight=360\n", 0), 0u);
}

TEST(LiveThumbnails, H265FromLibx265) {
  test::MainLog log(kLogError);
  test::TempDir dir;
  // One access unit in Annex B: parameter sets, then the picture.
  const Bytes stream_bytes = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc2=s=320x240:r=25 -frames:v 1 -pix_fmt yuv420p -c:v libx265 -f hevc", "k.hevc");
  NalUnitList vps, sps, pps;
  Bytes frame;
  for (size_t at = 0; at + 4 <= stream_bytes.size();) {
    size_t start = at;
    while (start + 3 <= stream_bytes.size() &&
           !(stream_bytes[start] == 0 && stream_bytes[start + 1] == 0 && stream_bytes[start + 2] == 1)) {
      ++start;
    }
    if (start + 3 > stream_bytes.size()) break;
    start += 3;
    size_t end = start;
    while (end + 3 <= stream_bytes.size() &&
           !(stream_bytes[end] == 0 && stream_bytes[end + 1] == 0 &&
             (stream_bytes[end + 2] == 1 || (end + 3 < stream_bytes.size() && stream_bytes[end + 2] == 0 &&
                                             stream_bytes[end + 3] == 1)))) {
      ++end;
    }
    if (end + 3 > stream_bytes.size()) end = stream_bytes.size();
    const uint8_t type = (stream_bytes[start] >> 1) & 0x3F;
    const uint32_t size = static_cast<uint32_t>(end - start);
    if (type == 32) vps.emplace_back(stream_bytes.data() + start, size);
    else if (type == 33) sps.emplace_back(stream_bytes.data() + start, size);
    else if (type == 34) pps.emplace_back(stream_bytes.data() + start, size);
    else {
      frame.insert(frame.end(), {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                 static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
      frame.insert(frame.end(), stream_bytes.begin() + static_cast<std::ptrdiff_t>(start),
                   stream_bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    at = end;
  }
  ASSERT_FALSE(vps.empty());
  ASSERT_FALSE(frame.empty());
  auto stream = MakeStream({2, 0}, nullptr);
  ASSERT_TRUE(stream->SetVideoHevc(vps, sps, pps, 1000));
  ASSERT_TRUE(stream->PushVideoHevc(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 1));
  LiveThumbnail mp4 = stream->GetThumbnail(LiveThumbnailKind::kMp4);
  ASSERT_NE(mp4, nullptr);
  test::WriteFile(dir.File("h.mp4"), std::string(mp4->bytes.begin(), mp4->bytes.end()));
  EXPECT_EQ(Probe(dir.File("h.mp4")), "codec_name=hevc\nwidth=320\nheight=240\nnb_frames=1\n");
}

}  // namespace
