// JPEG thumbnails in process: picture sizes read back with ffprobe, live
// requests of H.264 and H.265 key frames made by ffmpeg, and the thread's
// loop over good and failing requests.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "support/flv_reader.h"
#include "support/main_log.h"
#include "thumbnail_fixture.h"
#include "transcoder/thumbnail_encoder.h"
#include "transcoder/thumbnail_transmuxer_thread.h"
#include "vod/mp4_loader.h"

namespace {

class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadThumbnailCodecs()); }

  // A grey-ramp picture of that size, as a decoder delivers it.
  static AVFrameWrapperPtr Picture(int width, int height) {
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    EXPECT_EQ(AvUtilApi().av_frame_get_buffer(frame, 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? height : (height + 1) / 2;
      for (int y = 0; y < rows; ++y) {
        std::memset(frame->data[plane] + y * frame->linesize[plane], plane == 0 ? (y * 255 / rows) : 128,
                    frame->linesize[plane]);
      }
    }
    return std::make_shared<AVFrameWrapper>(frame, AVRational{1, 25});
  }

  // The key frame and configuration of a 1280x720 H.264 stream, as the
  // live packager copies them into a request.
  static std::shared_ptr<ThumbnailRequest> AvcRequest(const test::TempDir& dir) {
    std::string error;
    EXPECT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-frames:v",
                                     "3", "-g", "25", "-an", "-c:v", "libx264", "-f", "flv"},
                                    "flv", dir.File("a.flv"), &error))
        << error;
    const std::vector<uint8_t> flv = test::ReadBytes(dir.File("a.flv"));
    test::FlvReader reader;
    EXPECT_TRUE(reader.OpenBuffer(std::string(flv.begin(), flv.end())));
    std::vector<test::FlvTag> tags;
    EXPECT_TRUE(reader.ReadAll(tags));
    auto request = std::make_shared<ThumbnailRequest>();
    request->app = "live";
    request->stream = "cam";
    request->codec = 0x1B;
    for (const test::FlvTag& tag : tags) {
      test::FlvVideoTag video;
      if (tag.type != test::kFlvTagVideo || !test::ParseFlvVideoTag(tag.body, video)) continue;
      uint8_t* copy = nullptr;
      if (video.packet_type == 0 && !request->config) {
        request->config = std::make_shared<uint8_t[]>(video.size);
        request->config_size = video.size;
        copy = request->config.get();
      } else if (video.packet_type == 1 && video.key_frame() && !request->frame) {
        request->frame = std::make_shared<uint8_t[]>(video.size);
        request->frame_size = video.size;
        copy = request->frame.get();
      }
      if (copy != nullptr) std::memcpy(copy, video.data, video.size);
    }
    EXPECT_TRUE(request->config && request->frame);
    return request;
  }
};

TEST_F(ThumbnailTest, PictureSizesFollowTheRequest) {
  struct Case {
    int32_t width, height, source_width, source_height;
    const char* probed;
  };
  const Case cases[] = {
      {320, 0, 1280, 720, "mjpeg,320,180\n"},
      {320, 0, 1280, 718, "mjpeg,320,180\n"},  // 179.5 -> 179, made even
      {0, 0, 1280, 720, "mjpeg,1280,720\n"},
      {321, 240, 1280, 720, "mjpeg,321,240\n"},  // given sides stay odd
      {0, 180, 1280, 720, "mjpeg,320,180\n"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " from " +
                 std::to_string(c.source_width) + "x" + std::to_string(c.source_height));
    ThumbnailEncoder encoder(AV_CODEC_ID_MJPEG, c.width, c.height);
    ASSERT_TRUE(encoder.Write(Picture(c.source_width, c.source_height)));
    const std::shared_ptr<AVPacket> jpeg = encoder.GetPacket();
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(test::ProbePicture(dir, jpeg->data, jpeg->size, "t.jpg"), c.probed);
  }
}

TEST(ThumbnailPictureSize, DerivedSideIsComputedWithoutOverflow) {
  struct Case {
    int32_t width, height, source_width, source_height;
    bool ok;
    int32_t out_width, out_height;
  };
  const int32_t max = std::numeric_limits<int32_t>::max();
  const Case cases[] = {
      // 2e9 x 720 overflows 32 bits; the quotient fits.
      {2000000000, 0, 1280, 720, true, 2000000000, 1125000000},
      {0, 2000000000, 1280, 720, false, 0, 0},  // 3.55e9 does not fit
      {max, 0, 1, 1, false, 0, 0},              // made even, one past the largest
      {320, 0, 0, 720, false, 0, 0},
      {0, 0, 0, 0, false, 0, 0},
      {-320, 0, 1280, 720, false, 0, 0},
      {2, 0, 1280, 2, false, 0, 0},  // a derived side of 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    int32_t width = 0, height = 0;
    const bool ok = ThumbnailPictureSize(c.width, c.height, c.source_width, c.source_height, width, height);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(width, c.out_width);
      EXPECT_EQ(height, c.out_height);
    }
  }
}

TEST_F(ThumbnailTest, LiveH264KeyFrameBecomesAScaledJpeg) {
  test::TempDir dir;
  std::shared_ptr<ThumbnailRequest> request = AvcRequest(dir);
  request->width = 320;
  const int64_t before = time(nullptr);
  const LiveThumbnail image = ThumbnailTransmuxerThread::EncodeLiveThumbnail(*request);
  ASSERT_TRUE(image);
  EXPECT_GE(image->time, before);
  EXPECT_LE(image->time, time(nullptr));
  EXPECT_EQ(test::ProbePicture(dir, image->bytes.data(), image->bytes.size(), "t.jpg"), "mjpeg,320,180\n");
}

TEST_F(ThumbnailTest, LiveH265KeyFrameBecomesAJpeg) {
  // ffmpeg 5.1 cannot publish H.265 over RTMP: the hvcC and the key frame
  // come from a one-frame MP4 instead (its mdat holds only that frame).
  test::TempDir dir;
  std::string error;
  EXPECT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-frames:v", "1",
                                   "-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-f", "mp4"},
                                  "mp4", dir.File("h.mp4"), &error))
      << error;
  const std::vector<uint8_t> mp4 = test::ReadBytes(dir.File("h.mp4"));
  const std::string bytes(mp4.begin(), mp4.end());
  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(mp4.data(), mp4.size()));
  const MP4Trak<MemoryMP4Source>* trak = loader.GetMoov().FirstVideoTrak();
  ASSERT_NE(trak, nullptr);
  const uint8_t* hvcc = nullptr;
  uint32_t hvcc_size = 0;
  trak->Stsd().GetHevcConfig(hvcc, hvcc_size);
  ASSERT_GT(hvcc_size, 0u);
  const size_t mdat = test::FindTopBox(bytes, "mdat");
  ASSERT_NE(mdat, std::string::npos);
  const uint32_t frame_size = test::Be32(bytes, mdat) - 8;

  auto request = std::make_shared<ThumbnailRequest>();
  request->app = "live";
  request->stream = "hevc";
  request->codec = 0x24;
  request->config = std::make_shared<uint8_t[]>(hvcc_size);
  std::memcpy(request->config.get(), hvcc, hvcc_size);
  request->config_size = hvcc_size;
  request->frame = std::make_shared<uint8_t[]>(frame_size);
  std::memcpy(request->frame.get(), mp4.data() + mdat + 8, frame_size);
  request->frame_size = frame_size;
  const LiveThumbnail image = ThumbnailTransmuxerThread::EncodeLiveThumbnail(*request);
  ASSERT_TRUE(image);
  EXPECT_EQ(test::ProbePicture(dir, image->bytes.data(), image->bytes.size(), "h.jpg"), "mjpeg,640,360\n");
}

TEST_F(ThumbnailTest, LiveRequestOfAnUnpublishedStreamIsMadeAndDropped) {
  test::TempDir dir;
  std::shared_ptr<ThumbnailRequest> request = AvcRequest(dir);
  request->stream = "gone";
  EXPECT_TRUE(ThumbnailTransmuxerThread::MakeLiveThumbnail(*request));
  EXPECT_FALSE(LiveStreamManager::GetInstance().GetThumbnail("live", "gone", LiveThumbnailKind::kJpeg));
}

// The thread's loop: failing requests are logged and the next one is still
// handled; the DVR writer's full result queue drops the eleventh picture.
TEST_F(ThumbnailTest, ThreadHandlesEveryRequestAndOutlivesFailures) {
  test::MainLog log(kLogDebug);
  test::TempDir dir;
  test::RecordDvrSegments(dir);
  Server server;
  auto queue = std::make_shared<ThumbnailRequestsQueue>(QueueCapacity(1, kThumbnailRequestsPerThread));
  server.SetThumbnailQueue(queue);
  EXPECT_FALSE(queue->Push(std::make_shared<ThumbnailRequest>()));  // closed until opened
  queue->SetAccepting(true);

  auto results = std::make_shared<ThumbnailResultsQueue>(10);
  auto wrong_type = AvcRequest(dir);
  wrong_type->codec = 2;
  ASSERT_TRUE(queue->Push(wrong_type));
  ASSERT_TRUE(queue->Push(test::DvrRequest(dir.File("none.mp4"), dir.File("v_1.m4s"), results)));
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(queue->Push(test::DvrRequest(dir.File("v_init.mp4"), dir.File("v_1.m4s"), results)));
  }

  ThumbnailTransmuxerThread thread(&server, "thumbtmux1");
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(test::WaitFor([&] { return queue->Size() == 0 && results->Size() == 10; }, std::chrono::seconds(60)));
  // The last request was taken from the queue; give it the time to end.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  server.Stop();
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(results->Size(), 10u);

  const std::string text = log.Text();
  EXPECT_NE(text.find("failed to create jpg thumbnail for stream='live/cam'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to create jpg thumbnail for stream='live/cam' init seg f=" + dir.File("none.mp4")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("exit requested"), std::string::npos) << text;
  std::shared_ptr<ThumbnailResult> result = results->Pop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->period, 3u);
  EXPECT_EQ(result->start_time, 90000u);
  EXPECT_EQ(test::ProbePicture(dir, result->jpg.get(), result->jpg_size, "d.jpg"), "mjpeg,320,180\n");
}

// Past its backoff an idle thread sleeps until a request, its own stop or
// the server's exit wakes it; the sleep here would last a minute. The
// pauses only let the thread reach that sleep.
TEST_F(ThumbnailTest, IdleThreadSleepsUntilARequestTheStopOrTheExitWakesIt) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  test::RecordDvrSegments(dir);
  for (const bool own_stop : {true, false}) {
    Server server;
    auto queue = std::make_shared<ThumbnailRequestsQueue>(QueueCapacity(1, kThumbnailRequestsPerThread));
    server.SetThumbnailQueue(queue);
    queue->SetAccepting(true);
    auto results = std::make_shared<ThumbnailResultsQueue>(10);
    ThumbnailTransmuxerThread thread(&server, "thumbtmux1");
    thread.SetIdleWaitMs(60000);
    ASSERT_TRUE(thread.Start());
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(queue->Push(test::DvrRequest(dir.File("v_init.mp4"), dir.File("v_1.m4s"), results)));
    EXPECT_TRUE(test::WaitFor([&] { return results->Size() == 1; }, 60s)) << "the request";
    std::this_thread::sleep_for(200ms);
    const auto stop = std::chrono::steady_clock::now();
    if (own_stop) {
      thread.RequestStop();
    } else {
      server.Stop();
    }
    EXPECT_TRUE(thread.Join());
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 30s) << (own_stop ? "the stop" : "the exit");
  }
}

}  // namespace
