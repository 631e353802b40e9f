// DvrContext: rings fed from ffmpeg-made streams are cut into fMP4
// segments that decode; the slot rule, short and over-long segments, new
// periods, markers, subtitles and the MPEG-TS continuity counters stored
// with each segment.
#include "dvr/dvr_context.h"

#include <gtest/gtest.h>

#include <map>

#include "dvr_writer_fixture.h"
#include "formats/mpeg2ts_mux.h"
#include "support/main_log.h"

namespace {

using dvrwriter::Fed;
using dvrwriter::Frame;
using dvrwriter::Recording;
using dvrwriter::Stored;

std::string Concat(const std::string& init, const std::vector<Stored>& segments) {
  std::string out = init;
  for (const Stored& s : segments) out += s.bytes;
  return out;
}

std::string InitBytes(const DvrInitSegmentPtr& init) {
  return init ? dvrwriter::ReadSegment(*init) : std::string();
}

// ffmpeg decodes the file without a word; ffprobe names the codec.
void ExpectDecodes(const std::string& path, const std::string& codec, const std::string& format = "") {
  const std::string input = (format.empty() ? "" : "-f " + format + " ") + "-i '" + path + "'";
  const auto decoded = dvrwriter::Shell("ffmpeg -nostdin -v error " + input + " -f null - 2>&1");
  EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
  EXPECT_EQ(decoded.output, "") << path;
  const auto probed = dvrwriter::Shell("ffprobe -v error " + (format.empty() ? "" : "-f " + format + " ") +
                                       "-show_entries stream=codec_name -of csv=p=0 '" + path + "' 2>&1");
  EXPECT_NE(probed.output.find(codec), std::string::npos) << probed.output;
}

// The counters a TS writer reaches: each segment's stored "cc" must be the
// previous segment's plus the packets its frames take (mod 16).
void ExpectCcChain(const std::vector<Stored>& segments, const Fed& fed, bool video, bool hevc, bool adts,
                   bool with_pcr, uint32_t timescale) {
  ASSERT_GE(segments.size(), 2u);
  std::vector<uint8_t> prefix;
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  if (hevc) {
    prefix.assign(kStart, kStart + 4);
    for (const auto* list : {&fed.vps, &fed.sps, &fed.pps}) {
      for (const auto& unit : *list) {
        prefix.insert(prefix.end(), unit.begin(), unit.end());
        prefix.insert(prefix.end(), kStart, kStart + 4);
      }
    }
  } else {
    static constexpr uint8_t kAud[10] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
    prefix.assign(kAud, kAud + 10);
    for (const auto* list : {&fed.sps, &fed.pps}) {
      for (const auto& unit : *list) {
        prefix.insert(prefix.end(), unit.begin(), unit.end());
        prefix.insert(prefix.end(), kStart, kStart + 4);
      }
    }
  }
  std::map<uint64_t, size_t> starts;
  for (size_t i = 0; i < segments.size(); ++i) starts[segments[i].segment->start_time] = i;
  std::vector<uint8_t> scratch(8 << 20);
  int current = -1;
  uint8_t cc = 0;
  size_t checked = 0;
  for (const Frame& frame : fed.frames) {
    if (frame.video != video) continue;
    const uint64_t t = frame.ts + (video ? frame.cts : 0);
    const auto found = starts.find(t);
    if ((!video || frame.key) && found != starts.end() && static_cast<int>(found->second) == current + 1) {
      ++current;
      if (current > 0) {
        EXPECT_EQ(segments[current].segment->cc, cc) << "segment " << current << " at " << t;
        ++checked;
      }
      cc = segments[current].segment->cc;
    }
    if (current < 0) continue;
    uint32_t position = 0;
    const auto size = static_cast<uint32_t>(frame.data.size());
    try {
      if (!video) {
        static constexpr uint8_t kAdts[7] = {};
        Mpeg2tsMux::WriteAudioPes(scratch.data(), static_cast<uint32_t>(scratch.size()), position,
                                  frame.data.data(), size, cc, Mpeg2tsMux::kAudioPid, with_pcr, frame.ts, 0,
                                  timescale, adts ? kAdts : nullptr, adts ? 7 : 0, nullptr);
      } else if (hevc) {
        Mpeg2tsMux::WriteHevcPes(scratch.data(), static_cast<uint32_t>(scratch.size()), position,
                                 frame.data.data(), size, cc, Mpeg2tsMux::kVideoPid, frame.key, frame.ts, frame.cts,
                                 timescale, frame.key ? prefix.data() : nullptr,
                                 frame.key ? static_cast<uint32_t>(prefix.size()) : 0);
      } else if (Mpeg2tsMux::SizeWithoutAud(frame.data.data(), size) > 0) {
        Mpeg2tsMux::WriteAvcPes(scratch.data(), static_cast<uint32_t>(scratch.size()), position,
                                frame.data.data(), size, cc, Mpeg2tsMux::kVideoPid, frame.key, frame.ts, frame.cts,
                                timescale, frame.key ? prefix.data() : nullptr,
                                frame.key ? static_cast<uint32_t>(prefix.size()) : 0);
      }
    } catch (const BaseMPEG2TSException&) {
      ADD_FAILURE() << "frame at " << frame.ts << " cannot be written";
      return;
    }
  }
  EXPECT_EQ(checked, segments.size() - 1) << "every segment boundary met a frame";
}

// ---------------------------------------------------------------------------
// Codecs: each recording decodes and names its codec.

enum class Source { kFlv, kHevc, kAc3, kEac3, kMpeg2 };

struct CodecCase {
  const char* name;
  const char* ffmpeg;  // inputs and codec options; the output path is appended
  const char* file;
  Source source;
  const char* video_codec;  // ffprobe name; null: no video
  const char* audio_codec;
  const char* placeholder_format;  // raw format of a track whose init is a placeholder
  uint8_t video_object_type;
  uint8_t audio_object_type;
  uint16_t channels;
  bool check_cc;
};

void PrintTo(const CodecCase& c, std::ostream* out) { *out << c.name; }

class DvrContextCodecTest : public dvrwriter::WriterTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(DvrContextCodecTest, RecordingDecodes) {
  const CodecCase& c = GetParam();
  const std::string input = MakeFile(c.file, c.ffmpeg);
  auto ring = dvrwriter::MakeRing();
  Fed fed;
  const std::string bytes = test::ReadFile(input);
  switch (c.source) {
    case Source::kFlv:
      ASSERT_TRUE(dvrwriter::FeedFlv(*ring, input, fed));
      break;
    case Source::kHevc:
      ASSERT_TRUE(dvrwriter::FeedHevc(*ring, bytes, fed));
      break;
    case Source::kAc3:
    case Source::kEac3:
      ASSERT_TRUE(dvrwriter::FeedAc3(*ring, bytes, c.source == Source::kEac3, fed));
      break;
    case Source::kMpeg2:
      ASSERT_TRUE(dvrwriter::FeedMpeg2(*ring, bytes, fed));
      break;
  }
  auto context = MakeContext(ring);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  const bool placeholder_video = c.placeholder_format != nullptr && c.video_codec != nullptr;
  if (c.video_codec != nullptr) {
    ASSERT_EQ(rec.video_inits.size(), 1u);
    ASSERT_GE(rec.video.size(), 2u);
    ASSERT_TRUE(rec.video_inits[0]->props);
    EXPECT_EQ(rec.video_inits[0]->props->object_type, c.video_object_type);
    const std::string path = dir_.File(std::string(c.name) + "_video.out");
    if (placeholder_video) {
      EXPECT_EQ(InitBytes(rec.video_inits[0]), "MPEG2VIDEO");
      test::WriteFile(path, dvrwriter::MdatPayloads(rec.video));
      ExpectDecodes(path, c.video_codec, c.placeholder_format);
    } else {
      test::WriteFile(path, Concat(InitBytes(rec.video_inits[0]), rec.video));
      ExpectDecodes(path, c.video_codec);
    }
  } else {
    EXPECT_TRUE(rec.video.empty());
  }
  if (c.audio_codec != nullptr) {
    ASSERT_EQ(rec.audio_inits.size(), 1u);
    ASSERT_GE(rec.audio.size(), 2u);
    ASSERT_TRUE(rec.audio_inits[0]->props);
    EXPECT_EQ(rec.audio_inits[0]->props->object_type, c.audio_object_type);
    if (c.channels != 0) {
      EXPECT_EQ(rec.audio_inits[0]->props->channels, c.channels);
    }
    if (c.audio_object_type != 1) {
      // Generated inits are stored right before the first audio segment,
      // with its time.
      EXPECT_EQ(rec.audio_inits[0]->time, rec.audio[0].segment->time);
    }
    const std::string path = dir_.File(std::string(c.name) + "_audio.out");
    if (c.placeholder_format != nullptr && !placeholder_video) {
      EXPECT_EQ(InitBytes(rec.audio_inits[0]), "MP3");
      test::WriteFile(path, dvrwriter::MdatPayloads(rec.audio));
      ExpectDecodes(path, c.audio_codec, c.placeholder_format);
    } else {
      test::WriteFile(path, Concat(InitBytes(rec.audio_inits[0]), rec.audio));
      ExpectDecodes(path, c.audio_codec);
    }
  }
  if (c.check_cc) {
    if (c.video_codec != nullptr) {
      ExpectCcChain(rec.video, fed, true, c.source == Source::kHevc, false, false, ring->GetVideoTimescale());
    }
    if (c.audio_codec != nullptr) {
      ExpectCcChain(rec.audio, fed, false, false, ring->IsAudioAac(), c.video_codec == nullptr,
                    ring->GetAudioTimescale());
    }
  }
}

const CodecCase kCodecCases[] = {
    {"avc_aac",
     "-f lavfi -i testsrc=s=320x180:r=25 -f lavfi -i sine=r=48000:f=440 -t 14 -pix_fmt yuv420p -c:v libx264 "
     "-bf 2 -g 25 -c:a aac -f flv",
     "avc_aac.flv", Source::kFlv, "h264", "aac", nullptr, 1, 1, 0, true},
    {"hevc",
     "-f lavfi -i testsrc=s=320x240:r=25 -t 14 -pix_fmt yuv420p -c:v libx265 "
     "-x265-params aud=1:bframes=0:keyint=25:min-keyint=25:log-level=error -f hevc",
     "in.hevc", Source::kHevc, "hevc", nullptr, nullptr, 2, 0, 0, true},
    {"ac3_6ch", "-f lavfi -i sine=r=48000:f=300 -t 14 -ac 6 -c:a ac3 -f ac3", "in.ac3", Source::kAc3, nullptr,
     "ac3", nullptr, 0, 3, 6, true},
    {"eac3_6ch", "-f lavfi -i sine=r=48000:f=300 -t 14 -ac 6 -c:a eac3 -f eac3", "in.eac3", Source::kEac3, nullptr,
     "eac3", nullptr, 0, 4, 6, true},
    {"mp3", "-f lavfi -i sine=r=44100:f=500 -t 14 -c:a libmp3lame -ar 44100 -f flv", "mp3.flv", Source::kFlv,
     nullptr, "mp3", "mp3", 0, 2, 2, true},
    {"mpeg2", "-f lavfi -i testsrc=s=320x240:r=25 -t 14 -c:v mpeg2video -bf 0 -g 25 -f mpeg2video", "in.m2v",
     Source::kMpeg2, "mpeg2video", nullptr, "mpegvideo", 3, 0, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Codecs, DvrContextCodecTest, ::testing::ValuesIn(kCodecCases),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// AVC and AAC configuration corner cases, on one ffmpeg stream.

class DvrContextConfigTest : public dvrwriter::WriterTest {};

TEST_F(DvrContextConfigTest, FiveByteAacConfigKeepsItsFirstTwoBytes) {
  const std::string input = MakeFile("in.flv", "-f lavfi -i sine=r=48000:f=440 -t 8 -c:a aac -f flv");
  test::FlvReader reader;
  std::vector<test::FlvTag> tags;
  ASSERT_TRUE(reader.Open(input) && reader.ReadAll(tags));
  auto ring = dvrwriter::MakeRing();
  uint8_t first_two[2] = {};
  for (const auto& tag : tags) {
    test::FlvAudioTag audio;
    if (tag.type != test::kFlvTagAudio || !test::ParseFlvAudioTag(tag.body, audio)) continue;
    if (audio.packet_type == 0) {
      // Explicit SBR signalling behind the two bytes: sync extension 0x2B7,
      // SBR object type 5, SBR present.
      std::vector<uint8_t> config(audio.data, audio.data + 2);
      config.insert(config.end(), {0x56, 0xE5, 0x80});
      first_two[0] = config[0];
      first_two[1] = config[1];
      ring->SetAacSequenceHeader(nullptr, config.data(), 5, config[0] >> 3, 3, 2);
    } else {
      ring->AddAudioFrame(tag.body.data(), 2, audio.data, static_cast<uint32_t>(audio.size), tag.timestamp);
    }
  }
  auto context = MakeContext(ring);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  ASSERT_EQ(rec.audio_inits.size(), 1u);
  const std::string init = InitBytes(rec.audio_inits[0]);
  // The DecoderSpecificInfo descriptor (tag 5) holds exactly two bytes.
  const std::string expected = {'\x05', '\x02', static_cast<char>(first_two[0]), static_cast<char>(first_two[1])};
  EXPECT_NE(init.find(expected), std::string::npos);
  EXPECT_EQ(rec.audio_inits[0]->props->aac_object_type, first_two[0] >> 3);
  const std::string path = dir_.File("audio.mp4");
  test::WriteFile(path, Concat(init, rec.audio));
  ExpectDecodes(path, "aac");
}

TEST_F(DvrContextConfigTest, TwoSpsOfDifferentSizesGiveTheLargestWidthAndHeight) {
  Fed wide, tall;
  auto scratch = dvrwriter::MakeRing();
  ASSERT_TRUE(dvrwriter::FeedFlv(
      *scratch,
      MakeFile("wide.flv", "-f lavfi -i testsrc=s=320x96:r=25 -t 1 -pix_fmt yuv420p -c:v libx264 -g 25 -f flv"),
      wide));
  ASSERT_TRUE(dvrwriter::FeedFlv(
      *scratch,
      MakeFile("tall.flv", "-f lavfi -i testsrc=s=96x240:r=25 -t 1 -pix_fmt yuv420p -c:v libx264 -g 25 -f flv"),
      tall));
  ASSERT_EQ(wide.sps.size(), 1u);
  ASSERT_EQ(tall.sps.size(), 1u);
  // One record with both SPS (the wide one first) and the wide stream's PPS.
  std::vector<uint8_t> record = {1, wide.sps[0][1], wide.sps[0][2], wide.sps[0][3], 0xFF, 0xE2};
  for (const auto* sps : {&wide.sps[0], &tall.sps[0]}) {
    record.push_back(static_cast<uint8_t>(sps->size() >> 8));
    record.push_back(static_cast<uint8_t>(sps->size()));
    record.insert(record.end(), sps->begin(), sps->end());
  }
  record.push_back(1);
  record.push_back(static_cast<uint8_t>(wide.pps[0].size() >> 8));
  record.push_back(static_cast<uint8_t>(wide.pps[0].size()));
  record.insert(record.end(), wide.pps[0].begin(), wide.pps[0].end());

  auto ring = dvrwriter::MakeRing();
  ring->SetAvcSequenceHeader(record.data(), static_cast<uint32_t>(record.size()), record.data(),
                             static_cast<uint32_t>(record.size()));
  for (const Frame& f : wide.frames) {
    ring->AddAvcFrame(f.data.data(), static_cast<uint32_t>(f.data.size()), f.ts, f.cts, f.key ? 1 : 2);
  }
  auto context = MakeContext(ring);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  ASSERT_EQ(rec.video_inits.size(), 1u);
  EXPECT_EQ(rec.video_inits[0]->props->width, 320);
  EXPECT_EQ(rec.video_inits[0]->props->height, 240);
  EXPECT_EQ(rec.video_inits[0]->props->avc_profile_indication, wide.sps[0][1]);
}

// ---------------------------------------------------------------------------
// The slot rule on real streams.

struct CutCase {
  const char* name;
  uint16_t segment_duration;
  int gop;  // frames at 25 fps
  const char* length;
  size_t video_segments;
  uint64_t video_duration;  // ms, every segment but the last
  size_t audio_segments;
  uint64_t audio_grid;  // ms
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class DvrContextCutTest : public dvrwriter::WriterTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(DvrContextCutTest, SegmentsFollowKeyFramesAndSlots) {
  const CutCase& c = GetParam();
  settings_.segment_duration = c.segment_duration;
  const std::string input =
      MakeFile("in.flv", std::string("-f lavfi -i testsrc=s=160x90:r=25 -f lavfi -i sine=r=48000 -t ") + c.length +
                             " -pix_fmt yuv420p -c:v libx264 -x264-params scenecut=0 -bf 0 -g " +
                             std::to_string(c.gop) + " -c:a aac -f flv");
  auto ring = dvrwriter::MakeRing();
  Fed fed;
  ASSERT_TRUE(dvrwriter::FeedFlv(*ring, input, fed));
  auto context = MakeContext(ring);
  Drain(context);
  const Recording rec = dvrwriter::Collect(*archive_);
  EXPECT_EQ(rec.periods, 1u);
  ASSERT_EQ(rec.video.size(), c.video_segments);
  for (size_t i = 0; i + 1 < rec.video.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(rec.video[i].segment->duration), static_cast<double>(c.video_duration), 50.0)
        << "video segment " << i;
    EXPECT_LT(rec.video[i].segment->time, rec.video[i + 1].segment->time);
  }
  ASSERT_EQ(rec.audio.size(), c.audio_segments);
  for (size_t i = 1; i < rec.audio.size(); ++i) {
    // Each audio segment opens at the first frame of its slot.
    const uint64_t start = rec.audio[i].segment->start_time;
    EXPECT_LT(start % c.audio_grid, 30u) << "audio segment " << i << " starts at " << start;
  }
  EXPECT_GE(rec.video.back().segment->duration, 900u) << "a stored last segment is at least 0.9 s";
}

const CutCase kCutCases[] = {
    // 10-s GOP, 6-s slots: video cut only at key frames whose slot changed.
    {"gop10_slot6", 6, 250, "31", 4, 10000, 6, 6000},
    // The same stream ending half a second after its last key frame: the
    // short last segments are dropped.
    {"gop10_slot6_short_end", 6, 250, "30.5", 3, 10000, 5, 6000},
    // A segment duration of 0 acts as 1 s.
    {"slot0_as_1", 0, 25, "4", 4, 1000, 4, 1000},
};

INSTANTIATE_TEST_SUITE_P(Cuts, DvrContextCutTest, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

}  // namespace
