// AAC through the fdk-aac adapters, against the scripted stand-in library:
// how the decoder opens, lays out channels and times frames, and which
// settings the encoder gives the library and what it announces and writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_test_support.h"
#include "codec_fakes.h"
#include "codecs/create_audio_encoder.h"
#include "codecs/fdk_aac_audio.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "support/main_log.h"

namespace {

AVPacketWrapperPtr Packet(size_t size, int64_t pts) {
  auto packet = std::make_shared<AVPacketWrapper>();
  InitPacket(packet->Get(), static_cast<int>(size));
  for (size_t i = 0; i < size; ++i) packet->Get()->data[i] = static_cast<uint8_t>(i);
  packet->Get()->pts = packet->Get()->dts = pts;
  return packet;
}

struct DecoderRun {
  std::shared_ptr<LibFDK_AudioDecoder> decoder = std::make_shared<LibFDK_AudioDecoder>();
  std::shared_ptr<test::RecordingFrameWriter> frames = std::make_shared<test::RecordingFrameWriter>();
  DecoderRun() {
    decoder->SetName("live/src");
    decoder->SetTimeBase(AVRational{1, 90000});
    decoder->SetOutputs({frames});
  }
};

// A silent frame of the layout, in the planar float format of the filters.
AVFrameWrapperPtr LayoutFrame(uint64_t mask, int32_t rate, int32_t samples, int64_t pts) {
  AVFrame* frame = AllocAudioFrame(samples, AV_SAMPLE_FMT_FLTP, mask, rate);
  EXPECT_NE(frame, nullptr);
  for (int c = 0; c < GetFrameChannels(frame); ++c) {
    memset(frame->extended_data[c], 0, static_cast<size_t>(samples) * sizeof(float));
  }
  frame->pts = pts;
  return std::make_shared<AVFrameWrapper>(frame, AVRational{1, rate});
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

TEST(AudioFdkAac, DecoderOpensRawWithAConfigAndAdtsWithout) {
  test::LoadCodecFakes();
  ASSERT_TRUE(IsFdkAvailable());
  {
    DecoderRun run;
    const uint8_t config[] = {0x11, 0x90};
    ASSERT_TRUE(run.decoder->SetAudioConfig(config, 2));
    test::ResetFdkCalls();
    ASSERT_TRUE(run.decoder->WritePacket(Packet(100, 0)));
    const std::string calls = test::FdkCalls();
    EXPECT_TRUE(Has(calls, "aacDecoder_Open transport=0 layers=1\naacDecoder_ConfigRaw length=2 first=0x11\n")) << calls;
    EXPECT_EQ(run.frames->frames.size(), 1u);
  }
  {
    DecoderRun run;
    test::ResetFdkCalls();
    ASSERT_TRUE(run.decoder->WritePacket(Packet(100, 0)));
    const std::string calls = test::FdkCalls();
    EXPECT_TRUE(Has(calls, "aacDecoder_Open transport=2 layers=1\n")) << calls;
    EXPECT_FALSE(Has(calls, "ConfigRaw")) << calls;
  }
  EXPECT_EQ(test::FdkLiveHandles(), 0);
}

TEST(AudioFdkAac, ChannelLayoutsFromTheStreamChannelTypes) {
  struct Case {
    const char* types;
    uint64_t layout;  // 0: refused
    const char* error;
  };
  const Case cases[] = {
      {"1,1", 0x3, nullptr},
      {"1", 0x4, nullptr},
      {"1,1,1,3,3,4", 0x3F, nullptr},
      {"1,1,1,2,2,3,3,4", 0x63F, nullptr},
      {"1,1,1,3,3,3", 0x137, nullptr},
      {"1,1,17,17", 0, "unsupported channel configuration, channel_count=4 -> channel_layout=3"},
      {"1,1,1,1", 0, "unsupported channel layout, channel_type=1, channel_count=4"},
      {"4,4", 0, "unsupported channel layout, channel_type=4, channel_count=2"},
  };
  test::MainLog log;
  test::LoadCodecFakes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    test::ScopedEnv types("TARVEX_FAKE_FDK_CHANNEL_TYPES", c.types);
    DecoderRun run;
    const bool written = run.decoder->WritePacket(Packet(50, 0));
    if (c.layout == 0) {
      EXPECT_FALSE(written);
      EXPECT_TRUE(run.frames->frames.empty());
      EXPECT_TRUE(Has(log.Text(), c.error)) << log.Text();
      continue;
    }
    ASSERT_TRUE(written);
    ASSERT_EQ(run.frames->frames.size(), 1u);
    const AVFrame* frame = run.frames->frames[0]->frame;
    EXPECT_EQ(GetFrameChannelMask(frame), c.layout);
    EXPECT_EQ(frame->format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(frame->nb_samples, 1024);
    EXPECT_EQ(frame->sample_rate, 48000);
  }
}

TEST(AudioFdkAac, TwoFramesInOnePacketAreOneFrameApartAndAdvanceThePacket) {
  test::LoadCodecFakes();
  test::ScopedEnv bytes("TARVEX_FAKE_FDK_FRAME_BYTES", "100");
  test::ScopedEnv types("TARVEX_FAKE_FDK_CHANNEL_TYPES", "1,1,1,3,3,4");
  DecoderRun run;
  auto packet = Packet(200, 9000);
  ASSERT_TRUE(run.decoder->WritePacket(packet));
  ASSERT_EQ(run.frames->frames.size(), 2u);
  // 1024 samples at 48 kHz are 1920 ticks of 90 kHz.
  EXPECT_EQ(run.frames->frames[0]->frame->pts, 9000);
  EXPECT_EQ(run.frames->frames[1]->frame->pts, 10920);
  EXPECT_EQ(packet->Get()->pts, 12840);
  EXPECT_EQ(run.frames->frames[0]->time_base.den, 90000);
  // The interleaved samples land unchanged: channel c of sample i is c * 1000 + i.
  const auto* samples = reinterpret_cast<const int16_t*>(run.frames->frames[1]->frame->data[0]);
  for (int i : {0, 1, 500, 999}) {
    for (int c = 0; c < 6; ++c) ASSERT_EQ(samples[i * 6 + c], c * 1000 + i) << i << " " << c;
  }

  // Half a frame waits for the next packet.
  auto first = Packet(50, 20000);
  ASSERT_TRUE(run.decoder->WritePacket(first));
  EXPECT_EQ(run.frames->frames.size(), 2u);
  EXPECT_EQ(first->Get()->pts, 20000);
  auto second = Packet(50, 21000);
  ASSERT_TRUE(run.decoder->WritePacket(second));
  EXPECT_EQ(run.frames->frames.size(), 3u);
  EXPECT_EQ(run.frames->frames[2]->frame->pts, 21000);
}

TEST(AudioFdkAac, DecoderFailuresAndAFrameLargerThanItsBuffer) {
  test::MainLog log;
  test::LoadCodecFakes();
  {
    // 4096 samples of 8 channels would be copied from a buffer of 16384.
    test::ScopedEnv types("TARVEX_FAKE_FDK_CHANNEL_TYPES", "1,1,1,2,2,3,3,4");
    test::ScopedEnv size("TARVEX_FAKE_FDK_FRAME_SIZE", "4096");
    DecoderRun run;
    EXPECT_TRUE(run.decoder->WritePacket(Packet(50, 0)));
    EXPECT_TRUE(run.frames->frames.empty());
    EXPECT_TRUE(Has(log.Text(), "decoded frame of 4096 samples x 8 channels exceeds the output buffer of 16384 samples "
                                "[live/src]"))
        << log.Text();
  }
  {
    // 2048 x 8 fills the buffer exactly.
    test::ScopedEnv types("TARVEX_FAKE_FDK_CHANNEL_TYPES", "1,1,1,2,2,3,3,4");
    test::ScopedEnv size("TARVEX_FAKE_FDK_FRAME_SIZE", "2048");
    DecoderRun run;
    EXPECT_TRUE(run.decoder->WritePacket(Packet(50, 0)));
    EXPECT_EQ(run.frames->frames.size(), 1u);
  }
  {
    test::ScopedEnv status("TARVEX_FAKE_FDK_DECODE_STATUS", "0x4002");
    DecoderRun run;
    EXPECT_TRUE(run.decoder->WritePacket(Packet(50, 0)));
    EXPECT_TRUE(Has(log.Text(), "failed to decode frame [live/src] e=4002")) << log.Text();
  }
  {
    test::ScopedEnv status("TARVEX_FAKE_FDK_FILL_STATUS", "0x2003");
    DecoderRun run;
    EXPECT_FALSE(run.decoder->WritePacket(Packet(50, 0)));
    EXPECT_TRUE(Has(log.Text(), "failed to feed libfdk decoder [live/src] e=2003")) << log.Text();
  }
  {
    test::ScopedEnv none("TARVEX_FAKE_FDK_NO_STREAM_INFO", "1");
    DecoderRun run;
    EXPECT_FALSE(run.decoder->WritePacket(Packet(50, 0)));
    EXPECT_TRUE(Has(log.Text(), "failed to get stream info [live/src]")) << log.Text();
  }
  {
    auto refusing = std::make_shared<test::RecordingFrameWriter>();
    refusing->answer = false;
    DecoderRun run;
    run.decoder->SetOutputs({refusing});
    EXPECT_FALSE(run.decoder->WritePacket(Packet(50, 0)));
  }
  EXPECT_EQ(test::FdkLiveHandles(), 0);
}

TEST(AudioFdkAac, FailedDecoderOpensLeaveNoHandle) {
  test::MainLog log;
  test::LoadCodecFakes();
  test::ScopedEnv status("TARVEX_FAKE_FDK_CONFIG_STATUS", "0x2001");
  DecoderRun run;
  const uint8_t config[] = {0x11, 0x90};
  run.decoder->SetAudioConfig(config, 2);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(run.decoder->WritePacket(Packet(50, i)));
  EXPECT_FALSE(run.decoder->IsOpen());
  EXPECT_EQ(test::FdkLiveHandles(), 0);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "failed to set aac config, 2001"), 100u);
}

TEST(AudioFdkAac, EncoderSettingsGivenToTheLibrary) {
  struct Case {
    const char* name;
    int32_t rate;
    uint64_t layout;
    ParameterMap parameters;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"defaults 48k stereo", 48000, AV_CH_LAYOUT_STEREO, {},
       {"aacEncOpen modules=0 channels=2\naacEncoder_SetParam 0x0300=0\naacEncoder_SetParam 0x0100=2\n"
        "aacEncoder_SetParam 0x0101=209454\naacEncoder_SetParam 0x0103=48000\naacEncoder_SetParam 0x0106=2\n"
        "aacEncoder_SetParam 0x0107=1\naacEncoder_SetParam 0x0200=0\naacEncoder_SetParam 0x0203=0\n"
        "aacEncoder_SetParam 0x0302=0\naacEncEncode init\naacEncInfo\n"},
       {"0x0102", "0x0104"}},
      {"he", 48000, AV_CH_LAYOUT_STEREO, {{"profile", "aac_he"}}, {"0x0100=5\n", "0x0101=104727\n"}, {}},
      {"he v2", 48000, AV_CH_LAYOUT_STEREO, {{"profile", "aac_he_v2"}}, {"0x0100=29\n", "0x0101=104727\n"}, {}},
      {"44.1k", 44100, AV_CH_LAYOUT_STEREO, {}, {"0x0101=192436\n", "0x0103=44100\n"}, {}},
      {"eld with sbr", 48000, AV_CH_LAYOUT_STEREO, {{"profile", "aac_eld"}, {"eld_sbr", "1"}},
       {"0x0100=39\n", "0x0104=1\n", "0x0101=104727\n"}, {}},
      {"sbr without eld", 48000, AV_CH_LAYOUT_STEREO, {{"eld_sbr", "1"}}, {"0x0100=2\n", "0x0101=104727\n"},
       {"0x0104"}},
      {"unknown profile", 48000, AV_CH_LAYOUT_STEREO, {{"profile", "AAC_HE"}}, {"0x0100=2\n"}, {}},
      {"bit rate", 48000, AV_CH_LAYOUT_STEREO, {{"b", "128k"}}, {"0x0101=128000\n"}, {"0x0102"}},
      {"vbr", 48000, AV_CH_LAYOUT_STEREO, {{"vbr", "4"}, {"bitrate", "128000"}}, {"0x0102=4\n"}, {"0x0101"}},
      {"vbr out of range", 48000, AV_CH_LAYOUT_STEREO, {{"vbr", "6"}}, {"0x0101=209454\n"}, {"0x0102"}},
      {"others", 48000, AV_CH_LAYOUT_MONO, {{"afterburner", "1"}, {"bw", "16000"}, {"signaling", "2"}},
       {"channels=1\n", "0x0106=1\n", "0x0200=1\n", "0x0203=16000\n", "0x0302=2\n", "0x0101=104727\n"}, {}},
      {"bandwidth over half the rate", 48000, AV_CH_LAYOUT_STEREO, {{"bw", "24001"}}, {"0x0203=0\n"}, {}},
      {"7.1", 48000, 0x63F, {}, {"0x0106=33\n"}, {}},
      {"8 channels otherwise", 48000, 0xFF, {}, {"0x0106=34\n"}, {}},
      {"5.1", 48000, AV_CH_LAYOUT_5POINT1, {}, {"0x0106=6\n"}, {}},
  };
  test::LoadCodecFakes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = std::make_shared<test::RecordingPacketWriter>();
    LibFDK_AudioEncoder encoder(writer);
    encoder.SetParameters(c.parameters);
    test::ResetFdkCalls();
    ASSERT_TRUE(encoder.Write(LayoutFrame(c.layout, c.rate, 1024, 0)));
    ASSERT_TRUE(encoder.IsOpen());
    const std::string calls = test::FdkCalls();
    for (const std::string& text : c.present) EXPECT_TRUE(Has(calls, text)) << text << " in\n" << calls;
    for (const std::string& text : c.absent) EXPECT_FALSE(Has(calls, text)) << text << " in\n" << calls;
  }
  EXPECT_EQ(test::FdkLiveHandles(), 0);
}

TEST(AudioFdkAac, EncoderOpenFailuresLogAndLeaveNoHandle) {
  struct Case {
    uint64_t layout;
    const char* fail_param;
    const char* error;
  };
  const Case cases[] = {
      {0x70F, "", "unsupported channel_layout=70f"},
      {AV_CH_LAYOUT_STEREO, "0x0101", "failed to set bitrate=209454, status=35"},
      {AV_CH_LAYOUT_STEREO, "0x0107", "failed to set wav channel order, status=35"},
  };
  test::MainLog log;
  test::LoadCodecFakes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    test::ScopedEnv fail("TARVEX_FAKE_FDK_FAIL_PARAM", c.fail_param);
    auto writer = std::make_shared<test::RecordingPacketWriter>();
    LibFDK_AudioEncoder encoder(writer);
    // Every frame tries again from a fresh handle.
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(encoder.Write(LayoutFrame(c.layout, 48000, 1024, i * 1024)));
    EXPECT_FALSE(encoder.IsOpen());
    EXPECT_EQ(test::FdkLiveHandles(), 0);
    EXPECT_EQ(test::CountOccurrences(log.Text(), c.error), 100u) << log.Text();
    EXPECT_TRUE(writer->calls.empty());
  }
  {
    test::ScopedEnv fail("TARVEX_FAKE_FDK_OPEN_STATUS", "33");
    LibFDK_AudioEncoder encoder(std::make_shared<test::RecordingPacketWriter>());
    EXPECT_FALSE(encoder.Write(LayoutFrame(AV_CH_LAYOUT_STEREO, 48000, 1024, 0)));
    EXPECT_TRUE(Has(log.Text(), "failed to open libfdk audio encoder, status=33")) << log.Text();
  }
  {
    auto writer = std::make_shared<test::RecordingPacketWriter>();
    writer->accept_config = false;
    LibFDK_AudioEncoder encoder(writer);
    EXPECT_FALSE(encoder.Write(LayoutFrame(AV_CH_LAYOUT_STEREO, 48000, 1024, 0)));
    EXPECT_EQ(test::FdkLiveHandles(), 0);
  }
}

TEST(AudioFdkAac, EncoderWritesTheLibraryFramesWithInputTimeStamps) {
  test::LoadCodecFakes();
  test::TempDir dir;
  test::MakeFixture({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=0.5", "-ac", "2", "-c:a",
                     "aac", "-f", "adts", dir.File("fixture.aac")});
  test::ScopedEnv fixture("TARVEX_FAKE_FDK_AAC", dir.File("fixture.aac"));
  const std::string adts = test::ReadFile(dir.File("fixture.aac"));
  ASSERT_GT(adts.size(), 7u);
  const size_t first_length = ((static_cast<uint8_t>(adts[3]) & 3) << 11) | (static_cast<uint8_t>(adts[4]) << 3) |
                              (static_cast<uint8_t>(adts[5]) >> 5);

  auto writer = std::make_shared<test::RecordingPacketWriter>();
  LibFDK_AudioEncoder encoder(writer);
  encoder.SetName("live/out");
  test::ResetFdkCalls();
  // 10 input frames of 1536 samples are 15 encoder frames of 1024.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(encoder.Write(test::SineFrame(1536, 48000, 2, 5000 + i * 1536, i * 1536, AVRational{1, 48000})));
  }
  EXPECT_EQ(writer->calls[0], "time_base");
  EXPECT_EQ(writer->calls[1], "config");
  EXPECT_EQ(writer->calls[2], "format");
  EXPECT_EQ(writer->format, kAudioFormatAac);
  EXPECT_EQ(writer->time_base.den, 48000);
  EXPECT_EQ(writer->sample_rate, -1);
  EXPECT_EQ(writer->channels, -1);
  // AAC-LC, 48 kHz (index 3), two channels.
  EXPECT_EQ(writer->config, (std::vector<uint8_t>{0x11, 0x90}));

  // The stand-in holds back one frame like the library's delay.
  ASSERT_EQ(writer->packets.size(), 14u);
  for (size_t i = 0; i < writer->packets.size(); ++i) {
    EXPECT_EQ(writer->packets[i].pts, 5000 + static_cast<int64_t>(i) * 1024) << i;
    EXPECT_EQ(writer->packets[i].dts, writer->packets[i].pts) << i;
  }
  EXPECT_EQ(std::string(writer->packets[0].data.begin(), writer->packets[0].data.end()),
            adts.substr(7, first_length - 7));
  const std::string calls = test::FdkCalls();
  EXPECT_TRUE(Has(calls, "aacEncEncode samples=2048 in_bytes=4096 element=2 id=0 out_bytes=8192 out_id=3\n")) << calls;
}

TEST(AudioFdkAac, EncoderChosenByNameOnlyWithTheLibrary) {
  test::MainLog log;
  test::LoadCodecFakes();
  auto made = CreateAudioEncoder("libfdk_aac", "AAC", std::make_shared<test::RecordingPacketWriter>(), "live/out");
  EXPECT_NE(dynamic_cast<LibFDK_AudioEncoder*>(made.get()), nullptr);

  ResetTranscodingLibrariesForTesting();
  test::TranscoderDir without(true);
  ASSERT_TRUE(without.Init());
  ASSERT_FALSE(IsFdkAvailable());
  EXPECT_EQ(CreateAudioEncoder("libfdk_aac", "AAC", std::make_shared<test::RecordingPacketWriter>(), "live/out"),
            nullptr);
  EXPECT_TRUE(Has(log.Text(), "libfdk_aac encoder is unavailable for live/out")) << log.Text();
}
