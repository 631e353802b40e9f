// The DASH cut and segments of files Debian's ffmpeg writes: every segment
// of every track loads back with LoadSegment and gives the samples the
// table walk gives (durations, sizes, composition offsets, bytes), and
// ffprobe reads init + segment as the same packets; the records carry what
// the SPS says (frame rate, scan type).
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vod/dash_vod_index.h"
#include "vod/mp4_fixtures.h"
#include "vod/mp4_segment_span.h"
#include "vod/vod_exceptions.h"

namespace {

using test::Quote;
using test::Shell;
using vodtest::LoadedFile;

// The arguments are split at spaces (none quotes anything); the file is
// encoded once for every case and both suites, then copied to name.
std::string Make(const test::TempDir& dir, const std::string& arguments, const std::string& name) {
  std::vector<std::string> args = {"-v", "error"};
  std::istringstream words(arguments);
  for (std::string word; words >> word;) args.push_back(word);
  std::string error;
  EXPECT_TRUE(test::FfmpegFixture(args, name.substr(name.rfind('.') + 1), dir.File(name), &error)) << error;
  return dir.File(name);
}

// Every span of one track, made and loaded back, against the walk.
void ExpectTrackRoundTrips(const MP4Loader& loader, const DashVodTrackIndex& index, bool video, uint64_t i,
                           const std::string& path, const std::string& stream, const test::TempDir& dir) {
  const auto& moov = loader.GetMoov();
  const MP4Trak<MemoryMP4Source>& trak = video ? *moov.GetVideoTrak(i) : *moov.GetAudioTrak(i);
  const DashVodTrack& record = video ? static_cast<const DashVodTrack&>(*index.GetVideoTrack(i))
                                     : static_cast<const DashVodTrack&>(*index.GetAudioTrack(i));
  const std::vector<Mp4Sample> walk = vodtest::Walk(trak);
  ASSERT_GT(walk.size(), 1u);
  std::vector<uint8_t> buffer(8 << 20);
  std::vector<uint8_t> init(64 << 10);
  uint32_t init_size = 0;
  if (video) {
    loader.MakeVideoInitSegment(i, init.data(), uint32_t(init.size()), init_size);
  } else {
    loader.MakeAudioInitSegment(i, init.data(), uint32_t(init.size()), init_size);
  }
  // The media time of the init segment's edit list (the one entry after
  // "elst", version and entry count), 0 without one.
  int64_t init_edit = 0;
  {
    const std::string bytes(reinterpret_cast<const char*>(init.data()), init_size);
    const size_t at = bytes.find("elst");
    if (at != std::string::npos && at + 20 <= bytes.size()) {
      const uint8_t* p = init.data() + at + 16;
      init_edit = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
    }
  }
  if (video) {
    const bool b_frames = trak.Stbl().ctts.present && trak.Stbl().ctts.entry_count > 0;
    EXPECT_EQ(init_edit, b_frames ? int64_t(trak.edts.media_time) : 0);
  }
  uint64_t samples = 0;
  uint64_t probed = 0;
  for (const Mp4SegmentSpan& span : record.segments) {
    const uint64_t start = span.start_time;
    SCOPED_TRACE(stream + " span " + std::to_string(span.number));
    uint32_t size = 0;
    if (video) {
      loader.MakeDashVideoSegment(i, index, start, buffer.data(), uint32_t(buffer.size()), size, false);
    } else {
      loader.MakeDashAudioSegment(i, index, start, buffer.data(), uint32_t(buffer.size()), size, false);
    }
    // By number: the same bytes.
    std::vector<uint8_t> again(size + 1);
    uint32_t size_again = 0;
    if (video) {
      loader.MakeDashVideoSegment(i, index, span.number, again.data(), uint32_t(again.size()), size_again, true);
    } else {
      loader.MakeDashAudioSegment(i, index, span.number, again.data(), uint32_t(again.size()), size_again, true);
    }
    ASSERT_EQ(size_again, size);
    EXPECT_EQ(0, std::memcmp(again.data(), buffer.data(), size));

    MP4Loader segment;
    ASSERT_NO_THROW(segment.LoadSegment(MemoryMP4Source(buffer.data(), size)));
    EXPECT_EQ(segment.GetSidx().earliest_presentation_time, span.start_time);
    EXPECT_EQ(segment.GetSidx().timescale, trak.mdia.timescale);
    EXPECT_EQ(segment.GetSidx().subsegment_duration, uint32_t(span.duration));
    EXPECT_EQ(segment.GetMoof().traf.base_media_decode_time, span.start_time);
    EXPECT_EQ(segment.GetMoof().GetMfhd().sequence_number, span.number);
    const auto& run = segment.GetMoof().traf.run;
    ASSERT_EQ(run.sample_count, span.sample_count);
    EXPECT_EQ(run.composition_offsets, trak.Stbl().ctts.present);
    uint64_t payload = segment.GetMdat().payload_offset;
    for (uint32_t k = 0; k < run.sample_count; ++k) {
      const size_t n = span.first_sample + k;
      ASSERT_LT(n + 1, walk.size());
      uint32_t duration = 0, sample_size = 0, offset = 0;
      run.GetEntry(k, duration, sample_size, offset);
      EXPECT_EQ(duration, walk[n + 1].decode_time - walk[n].decode_time) << n;
      EXPECT_EQ(sample_size, walk[n].size) << n;
      if (run.composition_offsets) {
        // Video: as stored, the init segment's edit list taking the edit's
        // media time off. Audio: less the media time, signed. Either way
        // the first frame presents at the first decode time, as players
        // present the file.
        const int64_t table = trak.Stbl().ctts.version == 1 ? int64_t(int32_t(walk[n].composition_offset))
                                                            : int64_t(walk[n].composition_offset);
        const int64_t moved = video ? 0 : int64_t(trak.edts.media_time);
        EXPECT_EQ(int64_t(int32_t(offset)), table - moved) << n;
        if (n == 0) EXPECT_EQ(int64_t(int32_t(offset)) - (video ? init_edit : 0), 0) << n;
      }
      EXPECT_EQ(0, std::memcmp(buffer.data() + payload, loader.GetData(walk[n].position, walk[n].size), walk[n].size))
          << n;
      payload += sample_size;
      if (testing::Test::HasFailure()) return;
    }
    samples += span.sample_count;

    // ffprobe reads init + segment as the segment's packets.
    const std::string joined = dir.File("joined.mp4");
    {
      std::string bytes(reinterpret_cast<const char*>(init.data()), init_size);
      bytes.append(reinterpret_cast<const char*>(buffer.data()), size);
      test::WriteFile(joined, bytes);
    }
    const auto probe = Shell("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
                             Quote(joined));
    ASSERT_EQ(probe.exit_code, 0) << probe.output;
    probed += std::stoull(probe.output);
  }
  // Every sample but the last, once.
  EXPECT_EQ(samples, walk.size() - 1);
  EXPECT_EQ(probed, walk.size() - 1);
  (void)path;
}

TEST(DashVodPeersTest, EverySegmentRoundTrips) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string arguments;
  };
  const Case cases[] = {
      // B-frames: a ctts; AAC at 44100; 7.5 s, key frames every 2 s.
      {"h264_aac.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t 7.5 -c:v libx264 "
       "-preset ultrafast -bf 2 -g 50 -c:a aac"},
      // Signed offsets (ctts version 1), HEVC, MP3 and a second audio track.
      {"hevc_two_audio.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -f lavfi "
       "-i sine=frequency=880:sample_rate=48000 -t 4 -map 0 -map 1 -map 2 -c:v libx265 -x265-params log-level=none "
       "-tag:v hvc1 -g 25 -c:a:0 libmp3lame -c:a:1 ac3 -use_editlist 0 -movflags negative_cts_offsets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(dir, c.arguments, c.name);
    LoadedFile file(path);
    ASSERT_TRUE(file.LoadInit());
    DashVodTrackIndex index;
    file.loader.BuildDashTrackIndex(index, 2, 2);
    const auto& moov = file.loader.GetMoov();
    ASSERT_EQ(index.video.size(), moov.video.size());
    ASSERT_EQ(index.audio.size(), moov.audio.size());
    for (uint64_t i = 0; i < moov.video.size(); ++i) {
      ASSERT_NE(index.GetVideoTrack(i), nullptr);
      EXPECT_GT(index.GetVideoTrack(i)->segments.size(), 1u);
      ExpectTrackRoundTrips(file.loader, index, true, i, path, "v:" + std::to_string(i), dir);
    }
    for (uint64_t i = 0; i < moov.audio.size(); ++i) {
      ASSERT_NE(index.GetAudioTrack(i), nullptr);
      ExpectTrackRoundTrips(file.loader, index, false, i, path, "a:" + std::to_string(i), dir);
    }
  }
}

TEST(DashVodPeersTest, RecordsTellWhatTheStreamsAre) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string arguments;
    std::string video_codecs;
    uint32_t numerator, denominator, progressive;
    std::string audio_codecs;
    bool aac;
  };
  const Case cases[] = {
      // x264 at 25 fps writes time_scale 50, num_units_in_tick 1.
      {"high31.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 -c:v libx264 "
       "-pix_fmt yuv420p -profile:v high -level 3.1 -preset veryfast -c:a aac",
       "avc1.64001f", 25, 1, 1, "mp4a.40.2", true},
      {"interlaced.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 -c:v libx264 "
       "-pix_fmt yuv420p -flags +ildct+ilme -preset ultrafast -c:a ac3",
       "", 25, 1, 0, "ac-3", false},
      {"mp3.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 -c:v libx264 "
       "-pix_fmt yuv420p -preset ultrafast -c:a libmp3lame",
       "", 25, 1, 1, "mp4a.6B", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedFile file(Make(dir, c.arguments, c.name));
    ASSERT_TRUE(file.LoadInit());
    DashVodTrackIndex index;
    file.loader.BuildDashTrackIndex(index, 6, 6);
    const DashVodVideoTrack* video = index.GetVideoTrack(0);
    const DashVodAudioTrack* audio = index.GetAudioTrack(0);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    if (!c.video_codecs.empty()) {
      EXPECT_EQ(video->codecs, c.video_codecs);
    }
    EXPECT_EQ(video->frame_rate_numerator, c.numerator);
    EXPECT_EQ(video->frame_rate_denominator, c.denominator);
    EXPECT_EQ(video->progressive, c.progressive);
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 240);
    EXPECT_EQ(audio->codecs, c.audio_codecs);
    EXPECT_EQ(audio->aac, c.aac);
    EXPECT_EQ(audio->sampling_rate, 48000u);
    EXPECT_GT(audio->bandwidth, 0u);
    EXPECT_GT(video->bandwidth, 0u);
  }
}

}  // namespace
