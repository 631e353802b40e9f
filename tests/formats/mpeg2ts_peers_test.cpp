// The writers against real demuxers: ffmpeg makes an FLV, the flv_to_ts tool
// muxes it with the server's writers, ffprobe and ffmpeg read the result.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/base/string_utils.h"
#include "formats/media_fixtures.h"
#include "formats/scte35.h"
#include "support/flv_reader.h"
#include "support/test_support.h"

namespace {

using Fields = std::map<std::string, std::string>;

using test::Quote;
using test::Shell;

// ffmpeg's test sources: 6 s of 320x240 H.264 (a key frame every second)
// and AAC.
std::string MakeFlv(const test::TempDir& dir) {
  const std::string path = dir.File("in.flv");
  std::string error;
  EXPECT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-f", "lavfi", "-i",
                                   "sine=r=48000", "-t", "6", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25",
                                   "-c:a", "aac", "-f", "flv"},
                                  "flv", path, &error))
      << error;
  return path;
}

// The [NAME] ... [/NAME] blocks of ffprobe's default output.
std::vector<Fields> Blocks(const std::string& text, const std::string& name) {
  std::vector<Fields> blocks;
  std::istringstream in(text);
  std::string line;
  Fields* open = nullptr;
  while (std::getline(in, line)) {
    if (line == "[" + name + "]") {
      blocks.emplace_back();
      open = &blocks.back();
    } else if (line == "[/" + name + "]") {
      open = nullptr;
    } else if (open != nullptr && line.find('=') != std::string::npos) {
      (*open)[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  return blocks;
}

// ffprobe -show_programs of a file with one program: the program's fields
// and its streams by PID.
struct Probe {
  Fields program;
  std::map<std::string, Fields> streams;
};

Probe ProbePrograms(const std::string& ts) {
  Probe probe;
  const auto shown = Shell("ffprobe -v error -show_programs " + Quote(ts));
  EXPECT_EQ(shown.exit_code, 0) << shown.output;
  const auto programs = Blocks(shown.output, "PROGRAM");
  EXPECT_EQ(programs.size(), 1u) << shown.output;
  if (!programs.empty()) probe.program = programs[0];
  for (const auto& stream : Blocks(shown.output, "STREAM")) probe.streams[stream.at("id")] = stream;
  return probe;
}

// Every number in a text, in order.
std::vector<int64_t> Numbers(const std::string& text) {
  std::vector<int64_t> numbers;
  std::istringstream in(text);
  std::string line, field;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    while (std::getline(fields, field, ',')) {
      if (!field.empty()) numbers.push_back(std::stoll(field));
    }
  }
  return numbers;
}

TEST(Mpeg2tsPeers, SegmentStreamReadsBackInFfmpeg) {
  test::TempDir dir;
  const std::string flv = MakeFlv(dir);
  ASSERT_FALSE(HasFailure());
  const std::string ts = dir.File("out.ts");
  const uint32_t event_id = 1234;
  const uint64_t splice_pts = 4 * 90000;
  const auto muxed = test::Run(test::ToolPath("flv_to_ts"),
                               {"segment", flv, ts, std::to_string(event_id), std::to_string(splice_pts)});
  ASSERT_EQ(muxed.exit_code, 0) << muxed.output;

  const Probe probe = ProbePrograms(ts);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(probe.program.at("program_num"), "1");
  EXPECT_EQ(probe.program.at("pmt_pid"), "4095");
  EXPECT_EQ(probe.program.at("pcr_pid"), "256");
  auto streams = probe.streams;
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams["0x100"]["codec_name"], "h264");
  EXPECT_EQ(streams["0x101"]["codec_name"], "aac");
  EXPECT_EQ(streams["0x102"]["codec_name"], "scte_35");
  EXPECT_EQ(streams["0x102"]["codec_type"], "data");

  const auto decoded = Shell("ffmpeg -nostdin -v error -i " + Quote(ts) + " -f null -");
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.output, "");

  // The splice section comes back byte for byte and parses to what was asked.
  const auto data = test::Run("/usr/bin/ffmpeg",
                              {"-nostdin", "-v", "error", "-i", ts, "-map", "0:d", "-c", "copy", "-f", "data", "-"});
  ASSERT_EQ(data.exit_code, 0);
  ASSERT_EQ(data.output.size(), 40u);
  std::ostringstream hex;
  Utils::WriteHex(hex, reinterpret_cast<const uint8_t*>(data.output.data()), data.output.size());
  EXPECT_EQ(hex.str() + "\n", muxed.output);
  SpliceCommandList pending;
  uint32_t section_size = 0;
  ASSERT_TRUE(ParseSpliceInfoSection(pending, section_size, reinterpret_cast<const uint8_t*>(data.output.data()),
                                     40, "live", "s1", 0));
  ASSERT_EQ(pending.size(), 1u);
  const auto* cue = dynamic_cast<const SpliceInsertCommand*>(pending[0].get());
  ASSERT_NE(cue, nullptr);
  EXPECT_EQ(cue->GetEventId(), event_id);
  EXPECT_EQ(cue->GetSpliceTime().Value(), splice_pts);
  EXPECT_EQ(cue->GetBreakDuration().Text(), "30");
  EXPECT_EQ(cue->GetCommandType(), kSpliceCueOut);

  // Video timestamps are the FLV's in 90 kHz.
  test::FlvReader reader;
  std::vector<test::FlvTag> tags;
  ASSERT_TRUE(reader.Open(flv) && reader.ReadAll(tags)) << reader.error();
  std::vector<int64_t> expected;
  for (const auto& tag : tags) {
    test::FlvVideoTag video;
    if (tag.type != test::kFlvTagVideo || !test::ParseFlvVideoTag(tag.body, video) || video.packet_type != 1) {
      continue;
    }
    expected.push_back((static_cast<int64_t>(tag.timestamp) + video.composition_time) * 90);
    expected.push_back(static_cast<int64_t>(tag.timestamp) * 90);
  }
  const auto packets = Shell("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 " +
                             Quote(ts));
  ASSERT_EQ(packets.exit_code, 0);
  EXPECT_EQ(Numbers(packets.output), expected);
  EXPECT_EQ(expected.size(), 2u * 150);
}

TEST(Mpeg2tsPeers, SenderStreamWith27MHzClockAndServiceNames) {
  test::TempDir dir;
  const std::string flv = MakeFlv(dir);
  ASSERT_FALSE(HasFailure());
  const std::string ts = dir.File("out.ts");
  const auto muxed = test::Run(test::ToolPath("flv_to_ts"), {"sender", flv, ts});
  ASSERT_EQ(muxed.exit_code, 0) << muxed.output;

  const auto decoded = Shell("ffmpeg -nostdin -v error -i " + Quote(ts) + " -f null -");
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.output, "");

  const Probe probe = ProbePrograms(ts);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(probe.program.at("TAG:service_name"), "s1");
  EXPECT_EQ(probe.program.at("TAG:service_provider"), "Tarvex");
  EXPECT_EQ(probe.program.at("pmt_pid"), "4096");
  EXPECT_EQ(probe.program.at("pcr_pid"), "256");
  auto streams = probe.streams;
  EXPECT_EQ(streams["0x100"]["codec_name"], "h264");
  EXPECT_EQ(streams["0x101"]["codec_name"], "aac");
}

TEST(FlvReader, WrittenTagsReadBackAndCutFilesFail) {
  std::string file;
  test::AppendFlvHeader(file, true, true);
  const std::vector<uint8_t> video = {0x17, 0x01, 0xFF, 0xFF, 0xD8, 0, 0, 0, 1, 0x65};  // cts -40
  const std::vector<uint8_t> audio = {0xAF, 0x01, 0x11, 0x90};  // AAC LC, 48 kHz, stereo
  test::AppendFlvTag(file, test::kFlvTagVideo, 0x01000010, video.data(), video.size());
  test::AppendFlvTag(file, test::kFlvTagAudio, 23, audio.data(), audio.size());

  test::FlvReader reader;
  ASSERT_TRUE(reader.OpenBuffer(file));
  EXPECT_TRUE(reader.has_audio() && reader.has_video());
  std::vector<test::FlvTag> tags;
  ASSERT_TRUE(reader.ReadAll(tags)) << reader.error();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].timestamp, 0x01000010u);
  EXPECT_EQ(tags[0].body, video);
  test::FlvVideoTag parsed;
  ASSERT_TRUE(test::ParseFlvVideoTag(tags[0].body, parsed));
  EXPECT_TRUE(parsed.key_frame());
  EXPECT_EQ(parsed.composition_time, -40);
  EXPECT_EQ(parsed.size, 5u);
  test::FlvAudioTag sound;
  ASSERT_TRUE(test::ParseFlvAudioTag(tags[1].body, sound));
  EXPECT_EQ(sound.sound_format, 10);
  EXPECT_EQ(sound.packet_type, 1);

  // Every cut inside a tag is an error, never a read past the end.
  const size_t first_tag = 13;
  for (size_t size = first_tag + 1; size < file.size(); ++size) {
    if (size == first_tag + 11 + video.size() + 4) continue;  // a tag boundary
    test::FlvReader cut;
    ASSERT_TRUE(cut.OpenBuffer(file.substr(0, size)));
    std::vector<test::FlvTag> some;
    const bool ok = cut.ReadAll(some);
    if (size == first_tag + 11 + video.size() || size == file.size() - 4) {
      EXPECT_TRUE(ok) << size;  // only the trailing size field is missing
    } else {
      EXPECT_FALSE(ok) << size;
      EXPECT_FALSE(cut.error().empty());
    }
  }
  test::FlvReader bad;
  EXPECT_FALSE(bad.OpenBuffer(std::string("FLV\x01\x05\x00\x00\x00\xFF", 9)));

  // The sequence headers that the muxing tools need.
  const std::vector<uint8_t> avcc = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 0x64, 1, 0, 2, 0x68, 0xEE};
  test::AvcDecoderConfig config;
  ASSERT_TRUE(test::ParseAvcDecoderConfig(avcc.data(), avcc.size(), config));
  EXPECT_EQ(config.nal_length_size, 4);
  EXPECT_EQ(test::AvcKeyFramePrefix(config),
            (std::vector<uint8_t>{0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1}));
  EXPECT_FALSE(test::ParseAvcDecoderConfig(avcc.data(), avcc.size() - 1, config));
  test::AacConfig aac;
  ASSERT_TRUE(test::ParseAacConfig(&audio[2], 2, aac));
  EXPECT_EQ(aac.object_type, 2);
  EXPECT_EQ(aac.sample_rate_index, 3);
  EXPECT_EQ(aac.channels, 2);
  uint8_t adts[7];
  test::MakeAdtsHeader(aac, 100, adts);
  EXPECT_EQ(std::vector<uint8_t>(adts, adts + 7), (std::vector<uint8_t>{0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}));
}

}  // namespace
