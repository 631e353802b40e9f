// MP3 through Debian's LAME: one MPEG frame per packet with the input's time
// stamps, and the output parameters as LAME itself reports them back.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_test_support.h"
#include "codecs/lame_audio_encoder.h"
#include "formats/audio_frames.h"
#include "support/main_log.h"

namespace {

// LAME's own getters, from the library the loader mapped.
template <typename Function>
Function LameGetter(const char* name) {
  void* library = dlopen("libmp3lame.so.0", RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(library, nullptr);
  auto function = reinterpret_cast<Function>(library != nullptr ? dlsym(library, name) : nullptr);
  EXPECT_NE(function, nullptr) << name;
  if (library != nullptr) dlclose(library);
  return function;
}

int LameInt(const LameAudioEncoder& encoder, const char* getter) {
  auto function = LameGetter<int (*)(const lame_global_flags*)>(getter);
  return function != nullptr ? function(encoder.GetHandle()) : -100;
}

struct Feed {
  int32_t rate = 44100;
  int32_t channels = 2;
  int32_t samples = 1152;
  int frames = 40;
};

std::shared_ptr<test::RecordingPacketWriter> Encode(LameAudioEncoder& encoder,
                                                    const std::shared_ptr<test::RecordingPacketWriter>& writer,
                                                    const Feed& feed) {
  const AVRational base{1, feed.rate};
  for (int i = 0; i < feed.frames; ++i) {
    const int64_t start = static_cast<int64_t>(i) * feed.samples;
    EXPECT_TRUE(encoder.Write(test::SineFrame(feed.samples, feed.rate, feed.channels, start, start, base))) << i;
  }
  return writer;
}

// Channel mode bits of an MPEG audio header: 0 stereo, 1 joint, 3 mono.
int HeaderMode(const test::RecordedPacket& packet) { return packet.data[3] >> 6; }
// MPEG-1 Layer III main_data_begin: how far the frame reaches back into
// earlier frames' bytes (0 whenever the bit reservoir is off).
int MainDataBegin(const test::RecordedPacket& packet) { return (packet.data[4] << 1) | (packet.data[5] >> 7); }

}  // namespace

TEST(AudioLameEncoder, StereoWithoutParametersGivesOneWholeFramePerPacketInInputOrder) {
  test::LoadCodecLibraries();
  ASSERT_TRUE(IsLameAvailable());
  auto writer = std::make_shared<test::RecordingPacketWriter>();
  LameAudioEncoder encoder(writer);
  encoder.SetName("x");
  Encode(encoder, writer, Feed{});

  EXPECT_EQ(LameInt(encoder, "lame_get_mode"), STEREO);
  EXPECT_EQ(LameInt(encoder, "lame_get_disable_reservoir"), 1);
  EXPECT_EQ(writer->calls, (std::vector<std::string>{"time_base", "sample_rate", "format"}));
  EXPECT_EQ(writer->format, kAudioFormatMp3);
  EXPECT_EQ(writer->sample_rate, 44100);
  EXPECT_EQ(writer->time_base.den, 44100);
  EXPECT_EQ(writer->channels, -1);

  // At most one packet per encoder frame, whatever LAME's delay holds
  // back; what came out is in input order.
  ASSERT_GE(writer->packets.size(), 30u);
  ASSERT_LE(writer->packets.size(), 40u);
  std::string mp3;
  for (size_t i = 0; i < writer->packets.size(); ++i) {
    const test::RecordedPacket& packet = writer->packets[i];
    uint32_t frame_bytes = 0;
    uint32_t duration = 0;
    ASSERT_TRUE(MpegAudioParseFrame(packet.data.data(), static_cast<uint32_t>(packet.data.size()), frame_bytes,
                                    duration));
    ASSERT_EQ(frame_bytes, packet.data.size()) << i;
    ASSERT_EQ(packet.pts, static_cast<int64_t>(i) * 1152) << i;
    ASSERT_EQ(packet.dts, packet.pts);
    ASSERT_EQ(HeaderMode(packet), 0) << i;
    ASSERT_EQ(MainDataBegin(packet), 0) << i;
    mp3.append(packet.data.begin(), packet.data.end());
  }

  test::TempDir dir;
  test::WriteFile(dir.File("out.mp3"), mp3);
  const std::string probe = test::Probe(dir.File("out.mp3"));
  EXPECT_NE(probe.find("codec_name=mp3\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=44100\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=2\n"), std::string::npos) << probe;
  EXPECT_EQ(test::CountOccurrences(probe, "[PACKET]"), writer->packets.size());
}

TEST(AudioLameEncoder, ParametersAsLameReportsThem) {
  struct Case {
    ParameterMap parameters;
    int32_t channels;
    int mode;
    int vbr;
    int disable_reservoir;
    int brate;  // -1: not checked
  };
  const Case cases[] = {
      {{}, 2, STEREO, vbr_off, 1, -1},
      {{{"joint_stereo", "1"}}, 2, JOINT_STEREO, vbr_off, 1, -1},
      {{{"joint_stereo", "1"}}, 1, MONO, vbr_off, 1, -1},
      {{{"preset", "128"}}, 2, -1, vbr_abr, 1, -1},
      {{{"preset", "standard"}}, 2, -1, vbr_mtrh, 1, -1},
      {{{"preset", "STANDARD"}}, 2, STEREO, vbr_off, 1, -1},
      {{{"preset", "400"}}, 2, STEREO, vbr_off, 1, -1},
      {{{"vbr_mode", "vbr_default"}}, 2, -1, vbr_mtrh, 1, -1},
      {{{"vbr_mode", "3"}}, 2, -1, vbr_off, 1, -1},
      {{{"reservoir", "1"}}, 2, -1, vbr_off, 0, -1},
      {{{"reservoir", "2"}}, 2, -1, vbr_off, 1, -1},
      {{{"b", "128k"}}, 2, -1, vbr_off, 1, 128},
      {{{"bitrate", "128000"}}, 2, -1, vbr_off, 1, 128},
  };
  test::LoadCodecLibraries();
  for (const Case& c : cases) {
    std::string trace = std::to_string(c.channels) + " channels";
    for (const auto& [key, value] : c.parameters) trace += " " + key + "=" + value;
    SCOPED_TRACE(trace);
    auto writer = std::make_shared<test::RecordingPacketWriter>();
    LameAudioEncoder encoder(writer);
    encoder.SetParameters(c.parameters);
    ASSERT_TRUE(encoder.Write(test::SineFrame(1152, 44100, c.channels, 0, 0, AVRational{1, 44100})));
    ASSERT_TRUE(encoder.IsOpen());
    if (c.mode >= 0) {
      EXPECT_EQ(LameInt(encoder, "lame_get_mode"), c.mode);
    }
    EXPECT_EQ(LameInt(encoder, "lame_get_VBR"), c.vbr);
    EXPECT_EQ(LameInt(encoder, "lame_get_disable_reservoir"), c.disable_reservoir);
    if (c.brate >= 0) {
      EXPECT_EQ(LameInt(encoder, "lame_get_brate"), c.brate);
    }
  }
  ASSERT_EQ(GetLamePresetParam({{"preset", "128"}}, -1), 128);
  ASSERT_EQ(GetLamePresetParam({{"preset", "standard"}}, -1), 1001);
  ASSERT_EQ(GetLamePresetParam({{"preset", "vbr_100"}}, -1), 500);
}

TEST(AudioLameEncoder, OutputShowsTheBitRateChannelModeAndReservoir) {
  struct Case {
    ParameterMap parameters;
    int32_t channels;
    int header_mode;        // every frame's channel mode bits
    int bitrate_index;      // every frame's; -1 unchecked
    bool reservoir_in_use;  // some frame reaches back into earlier bytes
  };
  const Case cases[] = {
      {{{"b", "128k"}}, 2, 0, 9, false},
      {{{"b", "64k"}}, 1, 3, 5, false},
      {{{"reservoir", "1"}, {"b", "128k"}}, 2, 0, 9, true},
  };
  test::LoadCodecLibraries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    auto writer = std::make_shared<test::RecordingPacketWriter>();
    LameAudioEncoder encoder(writer);
    encoder.SetParameters(c.parameters);
    Feed feed;
    feed.channels = c.channels;
    Encode(encoder, writer, feed);
    ASSERT_FALSE(writer->packets.empty());
    bool reaches_back = false;
    for (const test::RecordedPacket& packet : writer->packets) {
      ASSERT_EQ(HeaderMode(packet), c.header_mode);
      if (c.bitrate_index >= 0) {
        ASSERT_EQ(packet.data[2] >> 4, c.bitrate_index);
      }
      reaches_back = reaches_back || MainDataBegin(packet) != 0;
    }
    EXPECT_EQ(reaches_back, c.reservoir_in_use);
  }
}

TEST(AudioLameEncoder, InputFramesOfAnotherSizeKeepTheirTimeStampsAfterTheDelay) {
  test::LoadCodecLibraries();
  auto writer = std::make_shared<test::RecordingPacketWriter>();
  LameAudioEncoder encoder(writer);
  encoder.SetParameters({{"joint_stereo", "1"}});
  Feed feed;
  feed.rate = 48000;
  feed.samples = 960;
  feed.frames = 60;
  Encode(encoder, writer, feed);
  EXPECT_EQ(LameInt(encoder, "lame_get_mode"), JOINT_STEREO);
  // 57600 samples are 50 encoder frames, so at most 50 packets.
  ASSERT_GE(writer->packets.size(), 40u);
  ASSERT_LE(writer->packets.size(), 50u);
  for (size_t i = 0; i < writer->packets.size(); ++i) {
    uint32_t frame_bytes = 0;
    uint32_t duration = 0;
    const test::RecordedPacket& packet = writer->packets[i];
    ASSERT_TRUE(MpegAudioParseFrame(packet.data.data(), static_cast<uint32_t>(packet.data.size()), frame_bytes,
                                    duration));
    ASSERT_EQ(duration, 2160u);  // 1152 samples at 48 kHz in 90 kHz ticks
    ASSERT_EQ(packet.pts, static_cast<int64_t>(i) * 1152) << i;
  }
}
