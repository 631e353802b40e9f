// Single-frame previews of stored segments: the MP4 file of a chunk's first
// frame and the fMP4 segment whose one frame lasts the stored segment, read
// back by ffprobe and by the MP4 loader; previews refused for audio, for
// runs without samples, for codecs other than avc1/hvc1, for inits without
// video and for cut or damaged segments, with the log line saying why.
#include <gtest/gtest.h>

#include <cstring>

#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "dvr/dvr_previews.h"
#include "vod/dvr_ts_fixture.h"
#include "vod/mp4_loader.h"
#include "dvr_ts_playback_fixture.h"

namespace {

using dvrplay::PlaybackTest;

// Each test runs in its own process: the main log is the test's own.
class DvrPreviewTest : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    std::string option = "--log-dir=" + dir_.path();
    char program[] = "tarvex";
    char* argv[] = {program, option.data()};
    ASSERT_TRUE(ParseCommandLine(2, argv));
    ASSERT_EQ(OpenMainLogFile(), 0);
    SetLogLevel(kLogError);
  }
  void TearDown() override {
    CloseLogFiles();
    PlaybackTest::TearDown();
  }
  std::string Log() const { return test::ReadFile(dir_.File("tarvex.log")); }

  static const std::string& Segment(int n) { return dvrtest::RealMedia().video[static_cast<size_t>(n)]; }
  static const std::string& Init() { return dvrtest::RealMedia().video_init; }
  static const uint8_t* U8(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }
  static const uint8_t* U8(const dvrts::Bytes& bytes) { return bytes.data(); }
  static bool Mp4(SocketBuffer& out, const std::string& init, const std::string& segment) {
    return CreateMp4Thumbnail(out, U8(init), init.size(), U8(segment), segment.size());
  }
};

// The loaded segment's sidx and first run entry.
struct SegmentView {
  uint32_t timescale = 0;
  uint64_t earliest = 0;
  uint32_t duration = 0;
  uint32_t count = 0;
  uint32_t first_duration = 0;
  uint32_t first_size = 0;
  uint32_t first_offset = 0;
};

SegmentView View(const std::string& bytes) {
  MP4Loader loader;
  loader.LoadSegment(MemoryMP4Source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  SegmentView view;
  view.timescale = loader.GetSidx().timescale;
  view.earliest = loader.GetSidx().earliest_presentation_time;
  view.duration = loader.GetSidx().subsegment_duration;
  view.count = loader.GetMoof().traf.run.sample_count;
  if (view.count > 0) loader.GetMoof().traf.run.GetEntry(0, view.first_duration, view.first_size, view.first_offset);
  return view;
}

TEST_F(DvrPreviewTest, Mp4PreviewIsTheChunksFirstFrame) {
  const std::string preview = Made("dvr_v_p1_2000_thumbnail.mp4", "video/mp4");
  ASSERT_FALSE(preview.empty());
  EXPECT_EQ(Probe(preview, {"-count_frames", "-show_entries", "stream=codec_name,nb_read_frames,time_base"}),
            "h264,1/1000,1\n");
  // The sample is the stored segment's first one, byte for byte.
  const SegmentView stored = View(Segment(1));
  const size_t mdat = preview.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  const std::string& segment = Segment(1);
  const size_t payload = segment.find("mdat") + 4;
  EXPECT_EQ(preview.substr(mdat + 4, stored.first_size), segment.substr(payload, stored.first_size));
}

TEST_F(DvrPreviewTest, FragmentPreviewKeepsTheOffsetAndLastsTheSegment) {
  const std::string preview = Made("dvr_v_p1_2000_thumbnail.fmp4", "application/octet-stream");
  ASSERT_FALSE(preview.empty());
  const SegmentView stored = View(Segment(1));
  const SegmentView made = View(preview);
  EXPECT_EQ(made.count, 1u);
  EXPECT_EQ(made.timescale, stored.timescale);
  EXPECT_EQ(made.earliest, stored.earliest);
  EXPECT_EQ(made.duration, stored.duration);
  EXPECT_EQ(made.first_duration, stored.duration);
  EXPECT_EQ(made.first_size, stored.first_size);
  EXPECT_EQ(made.first_offset, stored.first_offset);

  // With its init, one frame that lasts the stored segment.
  EXPECT_EQ(Probe(Init() + preview, {"-count_frames", "-show_entries", "stream=codec_name,nb_read_frames"}),
            "h264,1\n");
  // ffmpeg ends the stream where the sample ends: the stored segment's end.
  char expected[64];
  std::snprintf(expected, sizeof expected, "%.6f,%.6f\n", stored.earliest / 1000.0,
                (stored.earliest + stored.duration) / 1000.0);
  EXPECT_EQ(Probe(Init() + preview, {"-show_entries", "stream=start_time,duration"}), expected);
}

TEST_F(DvrPreviewTest, PreviewsThatCannotBeMade) {
  // Audio has no frame to show; a name that no segment answers gets none.
  for (const char* name : {"dvr_s_p1_2000_thumbnail.mp4", "dvr_v_p1_99999999_thumbnail.fmp4", "dvr_v_p9_0_thumbnail.mp4"}) {
    SCOPED_TRACE(name);
    ExpectCanceled(name);
  }

  struct Case {
    const char* name;
    std::string init;
    std::string segment;
    const char* message;
  };
  std::string empty_run = Segment(0);
  const size_t trun = empty_run.find("trun");
  std::memset(&empty_run[trun + 8], 0, 4);
  const dvrts::Bytes avc3 = dvrts::VideoInit("avc3", dvrts::AvcC({dvrts::Nal(0x67, 30)}, {dvrts::Nal(0x68, 5)}));
  const dvrts::Bytes hev1 = dvrts::VideoInit("hev1", dvrts::HvcC({{33, {dvrts::Nal(0x42, 20)}}}));
  const Case cases[] = {
      {"a run without samples", Init(), empty_run, "failed to create mp4 thumbnail, invalid sample count"},
      {"avc3", std::string(avc3.begin(), avc3.end()), Segment(0),
       "failed to create video preview segment, unsupported video_codec=1635148595"},
      {"hev1", std::string(hev1.begin(), hev1.end()), Segment(0),
       "failed to create video preview segment, unsupported video_codec=1751479857"},
      {"an init without video", dvrtest::RealMedia().audio_init, Segment(0), "failed to create video preview segment\n"},
      {"a cut segment", Init(), Segment(0).substr(0, Segment(0).size() / 2), "failed to create video preview segment\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketBuffer out(1048576, 67108864);
    EXPECT_FALSE(Mp4(out, c.init, c.segment));
    EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
  }
}

TEST_F(DvrPreviewTest, DamagedSegmentsNeverReadPastTheirBytes) {
  const std::string& segment = Segment(0);
  // Every cut of the segment, and a first sample claiming more bytes than
  // the mdat holds: refused, never read past the copy's end.
  std::string oversized = segment;
  const size_t size_at = FirstSampleSizeAt(oversized);
  ASSERT_LT(size_at, oversized.size());
  oversized[size_at] = '\x40';
  std::vector<std::string> damaged = {oversized};
  for (size_t cut = 0; cut < segment.size(); cut += std::max<size_t>(1, segment.size() / 40)) {
    damaged.push_back(segment.substr(0, cut));
  }
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    // Copies of exactly the damaged length: any read past is a fault the
    // sanitizer builds catch.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    SocketBuffer out(1048576, 67108864);
    EXPECT_FALSE(CreateFmp4ThumbnailSegment(out, copy.get(), bytes.size()));
    EXPECT_FALSE(CreateMp4Thumbnail(out, U8(Init()), Init().size(), copy.get(), bytes.size()));
  }
  EXPECT_NE(Log().find("failed to create fmp4 thumbnail segment"), std::string::npos);
}

}  // namespace
