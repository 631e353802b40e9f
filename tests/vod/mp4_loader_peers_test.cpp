// The MP4 loader against files Debian's ffmpeg writes, checked sample by
// sample against ffprobe, and against the segments of the server's own
// fragmenter (tests/tools/fmp4_segmenter).
#include <gtest/gtest.h>

#include <glob.h>

#include <cstring>
#include <sstream>

#include "formats/av1_config.h"
#include "formats/hevc_config.h"
#include "vod/mp4_fixtures.h"

namespace {

using test::Quote;
using test::Shell;
using vodtest::LoadedFile;

constexpr char kSources[] =
    "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 "
    "-f lavfi -i sine=frequency=880:sample_rate=48000 ";

// The sources and arguments are split at spaces (none quotes anything);
// the file is encoded once for every case and both suites, then copied to
// name.
std::string Make(const test::TempDir& dir, const std::string& arguments, const std::string& name) {
  std::vector<std::string> args = {"-v", "error"};
  std::istringstream words(std::string(kSources) + arguments);
  for (std::string word; words >> word;) args.push_back(word);
  std::string error;
  EXPECT_TRUE(test::FfmpegFixture(args, name.substr(name.rfind('.') + 1), dir.File(name), &error)) << error;
  return dir.File(name);
}

// Every track of a loaded file walks like ffprobe reads its stream.
void ExpectEveryTrackMatches(const std::string& path, const MP4Loader& loader) {
  const auto& moov = loader.GetMoov();
  for (size_t i = 0; i < moov.video.size(); ++i) {
    vodtest::ExpectMatchesProbe(path, *moov.video[i], "v:" + std::to_string(i));
  }
  for (size_t i = 0; i < moov.audio.size(); ++i) {
    vodtest::ExpectMatchesProbe(path, *moov.audio[i], "a:" + std::to_string(i));
  }
}

void ExpectBaseTracks(const std::string& path, const MP4Loader& loader) {
  const auto* video = loader.GetMoov().FirstVideoTrak();
  const auto* audio = loader.GetMoov().FirstAudioTrak();
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  const MP4Stsd& stsd = video->Stsd();
  EXPECT_EQ(stsd.visual.codec, Mp4FourCC("avc1"));
  EXPECT_EQ(stsd.visual.width, 320);
  EXPECT_EQ(stsd.visual.height, 240);
  const auto extradata = vodtest::ProbeExtradata(path, "v:0");
  ASSERT_GT(extradata.size(), 8u);
  EXPECT_EQ(stsd.visual.avcc.profile, extradata[1]);
  EXPECT_EQ(stsd.visual.avcc.profile_compatibility, extradata[2]);
  EXPECT_EQ(stsd.visual.avcc.level, extradata[3]);
  ASSERT_LE(stsd.visual.avcc.record_length, extradata.size());
  EXPECT_EQ(0, memcmp(stsd.visual.avcc.copy, extradata.data(), stsd.visual.avcc.record_length));
  ASSERT_EQ(stsd.GetSpsCount(), 1);
  ASSERT_EQ(stsd.GetPpsCount(), 1);
  const uint32_t sps_length = (extradata[6] << 8) | extradata[7];
  EXPECT_EQ(stsd.GetSpsList()[0].length, sps_length);
  EXPECT_EQ(0, memcmp(stsd.GetSpsList()[0].data, extradata.data() + 8, sps_length));
  const size_t pps_at = 8 + sps_length + 1;
  const uint32_t pps_length = (extradata[pps_at] << 8) | extradata[pps_at + 1];
  EXPECT_EQ(stsd.GetPpsList()[0].length, pps_length);
  EXPECT_EQ(0, memcmp(stsd.GetPpsList()[0].data, extradata.data() + pps_at + 2, pps_length));

  const MP4Stsd& sound = audio->Stsd();
  EXPECT_TRUE(sound.aac);
  EXPECT_EQ(sound.aac_object_type, 2);
  EXPECT_EQ(sound.aac_frequency_index, 4);
  EXPECT_EQ(sound.aac_channel_configuration, 1);
  const CodecInfo info = sound.GetCodecInfo();
  EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + info.length), vodtest::ProbeExtradata(path, "a:0"));
  EXPECT_EQ(audio->mdia.timescale, 44100u);
}

struct Variant {
  const char* name;
  const char* arguments;
  const char* file;
  void (*check)(const std::string& path, const MP4Loader& loader);
};

const Variant kVariants[] = {
    {"base with B-frames", "-map 0:v -map 1:a -t 4 -c:v libx264 -g 25 -c:a aac", "a.mp4",
     [](const std::string& path, const MP4Loader& loader) {
       ExpectBaseTracks(path, loader);
       const auto* video = loader.GetMoov().FirstVideoTrak();
       ASSERT_NE(video, nullptr);
       EXPECT_TRUE(video->Stbl().ctts.present);
       // The single-entry edit list of a B-frame file is no initial delay;
       // its media time is the first frame's composition offset.
       EXPECT_EQ(video->edts.empty_duration, 0u);
       uint32_t count = 0, first_offset = 0;
       video->Stbl().ctts.GetEntryPair(0, count, first_offset);
       EXPECT_GT(first_offset, 0u);
       EXPECT_EQ(video->edts.media_time, first_offset);
       EXPECT_NE(loader.GetMoov().GetMatrix(), nullptr);
       EXPECT_NE(video->GetMatrix(), nullptr);
     }},
    {"faststart", "-map 0:v -map 1:a -t 4 -c:v libx264 -g 25 -c:a aac -movflags +faststart", "fast.mp4",
     ExpectBaseTracks},
    {"hevc", "-map 0:v -map 1:a -t 2 -c:v libx265 -x265-params log-level=error -tag:v hvc1 -c:a aac", "h.mp4",
     [](const std::string&, const MP4Loader& loader) {
       const auto* video = loader.GetMoov().FirstVideoTrak();
       ASSERT_NE(video, nullptr);
       const MP4Stsd& stsd = video->Stsd();
       EXPECT_EQ(stsd.visual.codec, Mp4FourCC("hvc1"));
       const uint8_t* config;
       uint32_t length;
       stsd.GetHevcConfig(config, length);
       std::vector<NalUnitView> vps, sps, pps;
       ASSERT_TRUE(ParseHvcC(config, length, vps, sps, pps));
       ASSERT_FALSE(sps.empty());
       HevcSpsInfo info;
       ASSERT_TRUE(ParseHevcSps(sps[0].data, sps[0].size, info));
       EXPECT_EQ(stsd.visual.hvcc.codec_string, info.codec_string);
       EXPECT_EQ(stsd.visual.hvcc.codec_string.rfind("hvc1.", 0), 0u);
     }},
    {"ac3", "-map 0:v -map 1:a -t 2 -c:v libx264 -c:a ac3", "ac3.mp4",
     [](const std::string&, const MP4Loader& loader) {
       const auto* audio = loader.GetMoov().FirstAudioTrak();
       ASSERT_NE(audio, nullptr);
       EXPECT_TRUE(audio->Stsd().ac3);
       EXPECT_EQ(audio->Stsd().GetAc3SampleRate(), 44100u);
       EXPECT_EQ(audio->Stsd().GetAc3ChannelCode(), 2u);  // 1/0, no LFE
     }},
    {"eac3 5.1", "-map 0:v -map 1:a -t 2 -c:v libx264 -ac 6 -c:a eac3", "eac3.mp4",
     [](const std::string&, const MP4Loader& loader) {
       const auto* audio = loader.GetMoov().FirstAudioTrak();
       ASSERT_NE(audio, nullptr);
       EXPECT_TRUE(audio->Stsd().eac3);
       EXPECT_EQ(audio->Stsd().GetAc3SampleRate(), 44100u);
       EXPECT_EQ(audio->Stsd().GetAc3ChannelCode(), 15u);
     }},
    {"mp3", "-map 0:v -map 1:a -t 2 -c:v libx264 -c:a libmp3lame", "mp3.mp4",
     [](const std::string&, const MP4Loader& loader) {
       const auto* audio = loader.GetMoov().FirstAudioTrak();
       ASSERT_NE(audio, nullptr);
       EXPECT_TRUE(audio->Stsd().mp3);
       EXPECT_FALSE(audio->Stsd().aac);
     }},
    {"mov", "-map 0:v -map 1:a -t 2 -c:v libx264 -c:a aac", "q.mov",
     [](const std::string& path, const MP4Loader& loader) {
       EXPECT_TRUE(loader.IsQuickTime());
       ExpectBaseTracks(path, loader);
     }},
    {"av1", "-map 0:v -map 1:a -t 1 -c:v libsvtav1 -preset 12 -c:a aac", "av1.mp4",
     [](const std::string&, const MP4Loader& loader) {
       const auto* video = loader.GetMoov().FirstVideoTrak();
       ASSERT_NE(video, nullptr);
       const MP4Stsd& stsd = video->Stsd();
       EXPECT_EQ(stsd.visual.codec, Mp4FourCC("av01"));
       const ByteSpan config = stsd.GetAv1Config();
       Av1SequenceHeaderInfo info;
       ASSERT_TRUE(ParseAv1CodecConfigurationRecord(config.data, config.length, info));
       EXPECT_EQ(stsd.visual.av1c.codec_string, Av1CodecString(info));
       EXPECT_EQ(stsd.visual.av1c.codec_string.rfind("av01.0.", 0), 0u);
     }},
    {"two audio tracks", "-map 0:v -map 1:a -map 2:a -t 2 -c:v libx264 -c:a aac", "two.mp4",
     [](const std::string&, const MP4Loader& loader) {
       ASSERT_EQ(loader.GetMoov().audio.size(), 2u);
       EXPECT_EQ(loader.GetMoov().GetAudioTrak(0)->mdia.timescale, 44100u);
       EXPECT_EQ(loader.GetMoov().GetAudioTrak(1)->mdia.timescale, 48000u);
       EXPECT_EQ(loader.GetMoov().GetAudioTrak(2), nullptr);
     }},
};

TEST(Mp4LoaderPeers, EveryVariantLoadsAndWalksLikeFfprobe) {
  test::TempDir dir;
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.name);
    const std::string path = Make(dir, variant.arguments, variant.file);
    LoadedFile file(path);
    ASSERT_TRUE(file.LoadInit());
    EXPECT_EQ(file.loader.GetMoov().video.size(), 1u);
    EXPECT_GE(file.loader.GetMoov().audio.size(), 1u);
    variant.check(path, file.loader);
    ExpectEveryTrackMatches(path, file.loader);
  }
}

TEST(Mp4LoaderPeers, UnsupportedTracksAreDroppedAndTheRestLoads) {
  test::TempDir dir;
  test::WriteFile(dir.File("s.srt"), "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n");
  const auto made = Shell("ffmpeg -nostdin -v error -y " + std::string(kSources) + "-i " + Quote(dir.File("s.srt")) +
                          " -map 0:v -map 0:v -map 1:a -map 3:s -t 2 -c:v:0 mpeg4 -c:v:1 libx264 -c:a aac"
                          " -c:s mov_text " + Quote(dir.File("m.mp4")));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  LoadedFile file(dir.File("m.mp4"));
  ASSERT_TRUE(file.LoadInit());
  // The mp4v track and the text track are gone; the H.264 one is v:1 of
  // ffprobe's numbering.
  ASSERT_EQ(file.loader.GetMoov().video.size(), 1u);
  ASSERT_EQ(file.loader.GetMoov().audio.size(), 1u);
  EXPECT_EQ(file.loader.GetMoov().FirstVideoTrak()->Stsd().visual.codec, Mp4FourCC("avc1"));
  vodtest::ExpectMatchesProbe(dir.File("m.mp4"), *file.loader.GetMoov().FirstVideoTrak(), "v:1");
  vodtest::ExpectMatchesProbe(dir.File("m.mp4"), *file.loader.GetMoov().FirstAudioTrak(), "a:0");
}

TEST(Mp4LoaderPeers, InitialEmptyEditOfAnOffsetInput) {
  test::TempDir dir;
  const std::string a = Make(dir, "-map 0:v -map 1:a -t 2 -c:v libx264 -g 25 -c:a aac", "a.mp4");
  const auto made = Shell("ffmpeg -nostdin -v error -y -itsoffset 2 -i " + Quote(a) + " -map 0 -c copy " +
                          Quote(dir.File("e.mp4")));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  LoadedFile file(dir.File("e.mp4"));
  ASSERT_TRUE(file.LoadInit());
  EXPECT_EQ(file.loader.GetMoov().GetTimescale(), 1000u);
  ASSERT_NE(file.loader.GetMoov().FirstVideoTrak(), nullptr);
  EXPECT_EQ(file.loader.GetMoov().FirstVideoTrak()->edts.empty_duration, 2000u);
}

TEST(Mp4LoaderPeers, Co64TablesAndSixtyFourBitMdatBeyondFourGiB) {
  test::TempDir dir;
  const std::string a = Make(dir, "-map 0:v -map 1:a -t 2 -c:v libx264 -g 25 -c:a aac", "a.mp4");
  const std::string big = dir.File("big.mp4");
  const auto made = Shell("python3 " + Quote(std::string(TARVEX_SOURCE_DIR) + "/tests/vod/make_co64_fixture.py") +
                          " " + Quote(a) + " " + Quote(big));
  if (made.exit_code == 3) GTEST_SKIP() << "no sparse files here: " << made.output;
  ASSERT_EQ(made.exit_code, 0) << made.output;
  LoadedFile file(big);
  ASSERT_GT(file.file.size, uint64_t(1) << 32);
  ASSERT_TRUE(file.LoadInit());
  const auto* video = file.loader.GetMoov().FirstVideoTrak();
  ASSERT_NE(video, nullptr);
  const auto& offsets = video->Stbl().chunk_offsets;
  EXPECT_TRUE(offsets.IsCo64());
  uint64_t first = 0;
  offsets.GetChunkOffset64(0, first);
  EXPECT_GT(first, uint64_t(1) << 32);
  uint32_t narrow = 0;
  EXPECT_THROW(offsets.GetChunkOffset32(0, narrow), InvalidFileformatMP4LoaderException);
  ExpectEveryTrackMatches(big, file.loader);
}

TEST(Mp4LoaderPeers, FragmentedFiles) {
  test::TempDir dir;
  // An empty moov: the tracks are there, with no samples.
  const std::string frag =
      Make(dir, "-map 0:v -map 1:a -t 2 -c:v libx264 -g 25 -c:a aac -movflags +frag_keyframe+empty_moov", "f.mp4");
  LoadedFile file(frag);
  ASSERT_TRUE(file.LoadInit());
  ASSERT_EQ(file.loader.GetMoov().video.size(), 1u);
  ASSERT_EQ(file.loader.GetMoov().audio.size(), 1u);
  EXPECT_TRUE(vodtest::Walk(*file.loader.GetMoov().FirstVideoTrak()).empty());
  EXPECT_TRUE(vodtest::Walk(*file.loader.GetMoov().FirstAudioTrak()).empty());

  // ffmpeg's own media segments do not have the accepted sidx.
  const auto dash = Shell("cd " + Quote(dir.path()) + " && ffmpeg -nostdin -v error -y -i f.mp4 -map 0 -c copy -f dash d.mpd");
  ASSERT_EQ(dash.exit_code, 0) << dash.output;
  glob_t found;
  ASSERT_EQ(glob(dir.File("chunk-stream*.m4s").c_str(), 0, nullptr, &found), 0);
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    LoadedFile segment(found.gl_pathv[i]);
    EXPECT_FALSE(segment.LoadSegment()) << found.gl_pathv[i];
  }
  globfree(&found);
  LoadedFile whole(frag);
  EXPECT_FALSE(whole.LoadSegment());
}

TEST(Mp4LoaderPeers, FragmenterSegmentsWalkBackToTheirSamples) {
  test::TempDir dir;
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
                                   "-i", "sine=sample_rate=48000", "-t", "5", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                   "-g", "25", "-c:a", "aac", "-f", "flv"},
                                  "flv", dir.File("in.flv"), &error))
      << error;
  const auto run = test::Run(test::ToolPath("fmp4_segmenter"), {"flv", dir.File("in.flv"), dir.path()},
                             std::chrono::seconds(60));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (const std::string prefix : {"v_", "a_"}) {
    SCOPED_TRACE(prefix);
    // ffprobe reads init and segments joined; the loader each segment alone.
    std::string all = test::ReadFile(dir.File(prefix + "init.mp4"));
    std::vector<std::string> segments;
    for (int n = 1; test::FileExists(dir.File(prefix + std::to_string(n) + ".m4s")); ++n) {
      segments.push_back(test::ReadFile(dir.File(prefix + std::to_string(n) + ".m4s")));
      all += segments.back();
    }
    ASSERT_GE(segments.size(), 2u);
    test::WriteFile(dir.File(prefix + "all.mp4"), all);
    const auto packets = vodtest::Probe(dir.File(prefix + "all.mp4"), prefix == std::string("v_") ? "v:0" : "a:0");
    size_t k = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
      const std::string path = dir.File(prefix + std::to_string(s + 1) + ".m4s");
      LoadedFile segment(path);
      ASSERT_TRUE(segment.LoadSegment()) << path;
      const auto& run_record = segment.loader.GetMoof().traf.run;
      EXPECT_EQ(segment.loader.GetMoof().GetMfhd().sequence_number, s + 1);
      uint64_t position = segment.loader.GetMdat().payload_offset;
      for (uint32_t i = 0; i < run_record.sample_count; ++i, ++k) {
        ASSERT_LT(k, packets.size());
        uint32_t duration = 0, size = 0, offset = 0;
        run_record.GetEntry(i, duration, size, offset);
        EXPECT_EQ(size, packets[k].size);
        EXPECT_EQ(int64_t(int32_t(offset)), packets[k].pts - packets[k].dts);
        if (k + 1 < packets.size()) {
          EXPECT_EQ(int64_t(duration), packets[k + 1].dts - packets[k].dts);
        }
        const uint8_t* bytes = segment.loader.GetData(position, size);
        EXPECT_EQ(0, memcmp(bytes, all.data() + packets[k].pos, size));
        position += size;
      }
      uint32_t d, z, o;
      EXPECT_THROW(run_record.GetEntry(run_record.sample_count, d, z, o), InvalidFileformatMP4LoaderException);
    }
    EXPECT_EQ(k, packets.size());
  }
}

}  // namespace
