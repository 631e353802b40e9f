// ADTS headers, silent AAC frames and the LATM parser: ffmpeg's LATM and
// ADTS muxers give the same AAC stream both ways; crafted elements cover
// the configurations ffmpeg does not write.
#include "formats/aac_frames.h"

#include <gtest/gtest.h>

#include "formats/bit_access.h"
#include "formats/codec_bits.h"
#include "formats/latm_parser.h"
#include "formats/media_fixtures.h"
#include "support/flv_reader.h"
#include "support/main_log.h"

namespace {

using test::AscFields;
using test::BuildLatmElement;
using test::MuxConfigFields;
using test::Pattern;

std::vector<uint8_t> Adts(uint32_t sampling_index, uint32_t frame_length, bool protection_absent = true) {
  return {0xFF, static_cast<uint8_t>(0xF0 | (protection_absent ? 1 : 0)),
          static_cast<uint8_t>(0x40 | (sampling_index << 2)), static_cast<uint8_t>(0x80 | (frame_length >> 11)),
          static_cast<uint8_t>(frame_length >> 3), static_cast<uint8_t>((frame_length << 5) | 0x1F), 0xFC};
}

TEST(Adts, Headers) {
  struct Case {
    std::vector<uint8_t> header;
    bool ok;
    uint32_t length, duration;
  } cases[] = {
      {Adts(3, 300), true, 300, 1920},        // 48000
      {Adts(4, 10), true, 10, 2089},          // 44100
      {Adts(4, 400, false), true, 400, 2089}, // CRC present
      {Adts(12, 8191), true, 8191, 12538},    // 7350
      {Adts(0, 100), true, 100, 960},         // 96000
      {Adts(3, 9), false, 0, 0},
      {Adts(13, 300), false, 0, 0},
      {Adts(15, 300), false, 0, 0},
      {{0xFF, 0xF3, 0x4C, 0x80, 0x25, 0x9F}, false, 0, 0},  // layer 1
      {{0xFE, 0xF1, 0x4C, 0x80, 0x25, 0x9F}, false, 0, 0},
      {{0xFF, 0xE1, 0x4C, 0x80, 0x25, 0x9F}, false, 0, 0},
      {{0xFF, 0xF1, 0x4C, 0x80, 0x25}, false, 0, 0},  // 5 bytes
  };
  for (const Case& c : cases) {
    uint32_t length = 0, duration = 0;
    EXPECT_EQ(AdtsParseFrame(c.header.data(), static_cast<uint32_t>(c.header.size()), length, duration), c.ok);
    if (c.ok) {
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(duration, c.duration);
    }
  }
  EXPECT_EQ(AacSamplingFrequency(3), 48000u);
  EXPECT_EQ(AacSamplingFrequency(13), 0u);
}

TEST(AacSilence, TableAndDecoding) {
  const uint32_t sizes[] = {4, 6, 10, 13, 15, 19, 24};
  for (uint32_t channels = 1; channels <= 7; ++channels) {
    EXPECT_EQ(GetAacSilenceFrame(channels).size(), sizes[channels - 1]);
  }
  EXPECT_EQ(GetAacSilenceFrame(2)[0], 0x21);
  EXPECT_EQ(GetAacSilenceFrame(7)[23], 0x1C);
  for (uint32_t channels : {0u, 8u, 100u}) {
    EXPECT_EQ(GetAacSilenceFrame(channels).data(), nullptr);
    EXPECT_EQ(GetAacSilenceFrame(channels).size(), 0u);
  }
  // Every frame decodes as AAC-LC at 48 kHz without a complaint.
  test::TempDir dir;
  for (uint8_t channels = 1; channels <= 7; ++channels) {
    const auto frame = GetAacSilenceFrame(channels);
    std::string file;
    for (int i = 0; i < 20; ++i) {
      uint8_t header[7];
      test::MakeAdtsHeader({2, 3, channels}, frame.size(), header);
      file.append(reinterpret_cast<const char*>(header), 7);
      file.append(reinterpret_cast<const char*>(frame.data()), frame.size());
    }
    test::WriteFile(dir.File("s.aac"), file);
    const auto decoded = test::Shell("ffmpeg -nostdin -v error -f aac -i " + test::Quote(dir.File("s.aac")) +
                                     " -f s16le -");
    EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
    // 20 frames of 1024 samples, all zero; configuration 7 is 7.1.
    const size_t outputs = channels == 7 ? 8 : channels;
    ASSERT_EQ(decoded.output.size(), 20u * 1024 * 2 * outputs) << int(channels);
    EXPECT_EQ(decoded.output.find_first_not_of('\0'), std::string::npos) << int(channels);
  }
}

// ---------------------------------------------------------------------------
// LATM

struct Parsed {
  bool ok = false;
  std::vector<std::vector<uint8_t>> frames;
};

Parsed ParseElement(LatmParser& parser, const std::vector<uint8_t>& element, bool config_present = true) {
  parser.Reset();
  Parsed result;
  result.ok = parser.ParseAudioMuxElement(element.data(), static_cast<uint32_t>(element.size()), config_present);
  const LatmFrames frames = parser.TakeFrames();
  const uint8_t* at = frames.data;
  for (uint32_t size : frames.sizes) {
    result.frames.emplace_back(at, at + size);
    at += size;
  }
  return result;
}

std::vector<uint8_t> Asc(const LatmParser& parser) {
  std::vector<uint8_t> asc;
  EXPECT_TRUE(parser.GetAudioSpecificConfig(asc));
  return asc;
}

TEST(Latm, FfmpegLatmEqualsAdts) {
  test::TempDir dir;
  const std::string source = "-f lavfi -i sine=r=48000 -ac 2 -t 1 -c:a aac";
  const auto latm = test::MakeFixtureWithFfmpeg(dir, source + " -f latm", "a.latm");
  const auto adts = test::MakeFixtureWithFfmpeg(dir, source + " -f adts", "a.aac");
  const auto elements = test::LoasElements(latm);
  const auto payloads = test::AdtsPayloads(adts);
  ASSERT_EQ(payloads.size(), 48u);
  ASSERT_EQ(elements.size(), payloads.size());
  LatmParser parser;
  std::vector<uint8_t> asc;
  EXPECT_FALSE(parser.GetAudioSpecificConfig(asc));
  for (size_t i = 0; i < elements.size(); ++i) {
    const Parsed parsed = ParseElement(parser, elements[i]);
    ASSERT_TRUE(parsed.ok) << i;
    ASSERT_EQ(parsed.frames.size(), 1u) << i;
    EXPECT_EQ(parsed.frames[0], payloads[i]) << i;
  }
  EXPECT_EQ(Asc(parser), (std::vector<uint8_t>{0x11, 0x90}));
  EXPECT_EQ(parser.GetSamplingFrequencyIndex(), 3);
}

TEST(Latm, CraftedElements) {
  LatmParser parser;
  const auto payload = Pattern(300, 1);

  // AAC-LC, 48 kHz, stereo, one subframe of 300 bytes.
  Parsed parsed = ParseElement(parser, BuildLatmElement(MuxConfigFields(), {payload}));
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.frames.size(), 1u);
  EXPECT_EQ(parsed.frames[0], payload);
  EXPECT_EQ(Asc(parser), (std::vector<uint8_t>{0x11, 0x90}));

  // The configuration carries over to elements that reuse it.
  parsed = ParseElement(parser, BuildLatmElement(std::nullopt, {Pattern(7, 9)}));
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.frames, (std::vector<std::vector<uint8_t>>{Pattern(7, 9)}));

  // Three subframes; a zero-length one adds no frame.
  MuxConfigFields three;
  three.num_sub_frames = 2;
  three.other_data = true;
  three.crc = true;
  parsed = ParseElement(parser, BuildLatmElement(three, {Pattern(255, 2), {}, Pattern(600, 3)}));
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.frames, (std::vector<std::vector<uint8_t>>{Pattern(255, 2), Pattern(600, 3)}));

  // audioMuxVersion 1: ascLen equal to the config, and with fill bits.
  for (uint32_t extra : {0u, 5u, 16u}) {
    MuxConfigFields v1;
    v1.audio_mux_version = 1;
    v1.asc_fill_bits = extra;
    v1.other_data = extra == 5;
    LatmParser fresh;
    parsed = ParseElement(fresh, BuildLatmElement(v1, {payload}));
    ASSERT_TRUE(parsed.ok) << extra;
    EXPECT_EQ(parsed.frames, (std::vector<std::vector<uint8_t>>{payload})) << extra;
    EXPECT_EQ(Asc(fresh), (std::vector<uint8_t>{0x11, 0x90}));
  }

  // Out-of-band configuration (mux config not present in elements).
  test::Bits config_bits;
  MuxConfigFields mono;
  mono.asc.channels = 1;
  mono.asc.sampling_index = 4;
  test::PutStreamMuxConfig(config_bits, mono);
  const auto config = config_bits.Data();
  LatmParser rtsp;
  ASSERT_TRUE(rtsp.ParseStreamMuxConfig(config.data(), static_cast<uint32_t>(config.size())));
  EXPECT_EQ(Asc(rtsp), (std::vector<uint8_t>{0x12, 0x08}));
  test::Bits element;
  element.Put(3, 8).Bytes({0xA1, 0xA2, 0xA3});
  parsed = ParseElement(rtsp, element.Data(), false);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.frames, (std::vector<std::vector<uint8_t>>{{0xA1, 0xA2, 0xA3}}));
}

TEST(Latm, NothingBeforeAConfiguration) {
  LatmParser parser;
  Parsed parsed = ParseElement(parser, BuildLatmElement(std::nullopt, {Pattern(20, 1)}));
  EXPECT_TRUE(parsed.ok);
  EXPECT_TRUE(parsed.frames.empty());
  std::vector<uint8_t> asc;
  EXPECT_FALSE(parser.GetAudioSpecificConfig(asc));
  // Without mux config in the element and none given out of band.
  parsed = ParseElement(parser, {0x05, 1, 2, 3, 4, 5}, false);
  EXPECT_TRUE(parsed.ok);
  EXPECT_TRUE(parsed.frames.empty());
}

TEST(Latm, ProgramConfigElementPrefix) {
  LatmParser parser;
  MuxConfigFields with_pce;
  with_pce.asc.channels = 0;
  with_pce.asc.pce_comment_bytes = 2;
  with_pce.num_sub_frames = 1;
  const auto first = BuildLatmElement(with_pce, {Pattern(40, 5), Pattern(41, 6)});
  Parsed parsed = ParseElement(parser, first);
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.frames.size(), 2u);

  // The prefix: ID_PCE, the element's PCE bits, zero bits to the byte
  // boundary, an empty comment field. The PCE starts at bit 32 of the
  // element: useSameStreamMux, the config fields before the
  // AudioSpecificConfig (15 bits) and the ASC fields before the PCE (16).
  test::Bits pce;
  pce.Put(5, 3);
  BitReader reader(first.data(), static_cast<uint32_t>(first.size()));
  ASSERT_TRUE(reader.SkipBits(32));
  for (uint32_t i = 0; i < test::kTestPceBits; ++i) {
    uint8_t bit;
    ASSERT_TRUE(reader.ReadBit(bit));
    pce.Put(bit, 1);
  }
  pce.AlignZero().Put(0, 8);
  const auto prefix = pce.Data();
  ASSERT_EQ(prefix.size(), (test::kTestPceBits + 11 + 7) / 8);
  EXPECT_EQ(parsed.frames[0], test::Concat(prefix, Pattern(40, 5)));
  EXPECT_EQ(parsed.frames[1], test::Concat(prefix, Pattern(41, 6)));

  // Elements that reuse the configuration carry no prefix.
  parsed = ParseElement(parser, BuildLatmElement(std::nullopt, {Pattern(40, 5), Pattern(3, 6)}));
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.frames, (std::vector<std::vector<uint8_t>>{Pattern(40, 5), Pattern(3, 6)}));

  // This configuration (with its comment field) spans 11 whole bytes, from
  // byte 2 of the element: they are the AudioSpecificConfig.
  EXPECT_EQ(Asc(parser), std::vector<uint8_t>(first.begin() + 2, first.begin() + 13));
}

TEST(Latm, AudioSpecificConfigForms) {
  // HE-AAC signalled with object type 5: 25 bits, so the 2-byte core form.
  MuxConfigFields he;
  he.asc.object_type = 5;
  he.asc.sbr_core_type = 2;
  he.asc.sampling_index = 6;  // 24000 core
  he.asc.sbr_index = 3;
  ASSERT_EQ(test::AscBits(he.asc), 25u);
  LatmParser parser;
  ASSERT_TRUE(ParseElement(parser, BuildLatmElement(he, {Pattern(10, 1)})).ok);
  EXPECT_EQ(Asc(parser), (std::vector<uint8_t>{0x13, 0x10}));
  EXPECT_EQ(parser.GetSamplingFrequencyIndex(), 6);

  // A whole-byte configuration, then one that is not: the bytes of the
  // first are not kept for the second.
  MuxConfigFields lc;
  lc.asc.sampling_index = 4;
  ASSERT_TRUE(ParseElement(parser, BuildLatmElement(lc, {Pattern(10, 1)})).ok);
  EXPECT_EQ(Asc(parser), (std::vector<uint8_t>{0x12, 0x10}));
  ASSERT_TRUE(ParseElement(parser, BuildLatmElement(he, {Pattern(10, 1)})).ok);
  EXPECT_EQ(Asc(parser), (std::vector<uint8_t>{0x13, 0x10}));

  // An escaped object type (32 and up) is not general audio.
  MuxConfigFields escaped;
  escaped.asc.object_type = 31;
  LatmParser refused;
  EXPECT_FALSE(ParseElement(refused, BuildLatmElement(escaped, {Pattern(10, 1)})).ok);
}

TEST(Latm, LatmGetValue) {
  test::Bits bits;
  bits.Put(1, 2).Put(0x01, 8).Put(0x02, 8);
  const auto bytes = bits.Data();
  BitReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  uint32_t value = 0;
  ASSERT_TRUE(LatmGetValue(reader, value));
  EXPECT_EQ(value, 258u);
  BitReader cut(bytes.data(), 2);
  EXPECT_FALSE(LatmGetValue(cut, value));
}

TEST(Latm, RefusalsAreLogged) {
  test::MainLog log;
  struct Case {
    const char* name;
    std::vector<uint8_t> element;
    const char* lines;
  };
  auto config = [](auto change) {
    MuxConfigFields f;
    change(f);
    return BuildLatmElement(f, {Pattern(30, 1)});
  };
  std::vector<Case> cases = {
      {"numProgram", config([](MuxConfigFields& f) { f.num_program = 1; }),
       "unsupported numProgram=1 numLayer=0\nfailed to process StreamMuxConfig"},
      {"numLayer", config([](MuxConfigFields& f) { f.num_layer = 2; }),
       "unsupported numProgram=0 numLayer=2\nfailed to process StreamMuxConfig"},
      {"audioMuxVersionA", config([](MuxConfigFields& f) { f.audio_mux_version = 1, f.audio_mux_version_a = 1; }),
       "unsupported audioMuxVersionA=1\nfailed to process StreamMuxConfig"},
      {"allStreamsSameTimeFraming", config([](MuxConfigFields& f) { f.all_streams_same_time_framing = 0; }),
       "unsupported allStreamsSameTimeFraming=0\nfailed to process StreamMuxConfig"},
      {"frameLengthType", config([](MuxConfigFields& f) { f.frame_length_type = 3; }),
       "unsupported frameLengthType=3\nfailed to process StreamMuxConfig"},
      {"ascLen short of the config",
       config([](MuxConfigFields& f) { f.audio_mux_version = 1, f.asc_length = 8; }),
       "failed to process StreamMuxConfig"},
      {"960-sample frames", [] {
         test::Bits b;
         b.Flag(false).Put(0, 1).Put(1, 1).Put(0, 6).Put(0, 4).Put(0, 3);
         b.Put(2, 5).Put(3, 4).Put(2, 4).Flag(true);  // frameLengthFlag 1
         return b.Data();
       }(),
       "failed to process StreamMuxConfig"},
      {"payload cut", [] {
         auto e = BuildLatmElement(MuxConfigFields(), {Pattern(30, 1)});
         e.resize(e.size() - 1);
         return e;
       }(),
       "failed to process PayloadMux"},
      {"length info cut", [] {
         // 45 bits up to the lengths 255, 255, 90; cut inside the second.
         auto e = BuildLatmElement(MuxConfigFields(), {Pattern(600, 1)});
         e.resize(7);
         return e;
       }(),
       "failed to process PayloadLengthInfo"},
      {"empty", {}, "failed to process StreamMuxConfig"},
  };
  for (const Case& c : cases) {
    LatmParser parser;
    const std::string before = log.Text();
    const Parsed parsed = ParseElement(parser, c.element);
    EXPECT_FALSE(parsed.ok) << c.name;
    EXPECT_TRUE(parsed.frames.empty()) << c.name;
    const std::string added = log.Text().substr(before.size());
    std::string expected = c.lines;
    size_t from = 0;
    for (size_t at = 0; from != std::string::npos; from = at) {
      at = expected.find('\n', from);
      const std::string line = expected.substr(from, at == std::string::npos ? std::string::npos : at - from);
      EXPECT_NE(added.find(line + "\n"), std::string::npos) << c.name << ": " << line << " in\n" << added;
      if (at != std::string::npos) ++at;
    }
  }
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Latm, OutOfBandConfigurationsOfThePayloaders) {
  // The SDP "config" of MP4A-LATM as real payloaders write it. GStreamer's
  // ends with the AudioSpecificConfig's last byte (no frameLengthType and
  // the rest); avenc_aac's config carries the sync extension (0x2B7, SBR
  // signalled absent), which is kept with its signalling.
  test::Bits he_v2;  // audioMuxVersion 1, HE-AAC v2 signalled explicitly
  he_v2.Put(1, 1).Put(0, 1).Put(0, 2).Put(0xFF, 8).Put(1, 1).Put(0, 6).Put(0, 4).Put(0, 3);
  he_v2.Put(0, 2).Put(49, 8);                            // ascLen 49 bits
  he_v2.Put(2, 5).Put(6, 4).Put(1, 4).Put(0, 3);         // LC, 24000, mono
  he_v2.Put(0x2B7, 11).Put(5, 5).Put(1, 1).Put(3, 4);    // SBR present, 48000
  he_v2.Put(0x548, 11).Put(1, 1);                        // PS present
  he_v2.Put(0, 3).Put(0xFF, 8).Put(0, 1).Put(0, 1);      // frameLengthType 0, ...
  test::Bits he_v2_asc;
  he_v2_asc.Put(2, 5).Put(6, 4).Put(1, 4).Put(0, 3).Put(0x2B7, 11).Put(5, 5).Put(1, 1).Put(3, 4).Put(0x548, 11).Put(1, 1);
  test::Bits cut;  // the sync extension ends before its sampling index
  cut.Put(0, 1).Put(1, 1).Put(0, 6).Put(0, 4).Put(0, 3).Put(2, 5).Put(4, 4).Put(2, 4).Put(0, 3);
  cut.Put(0x2B7, 11).Put(5, 5).Put(1, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> config;
    bool ok;
    std::vector<uint8_t> asc;
    uint8_t sampling_index;
  };
  const Case cases[] = {
      {"voaacenc through rtpmp4apay", FromHex("40002420"), true, {0x12, 0x10}, 4},
      {"avenc_aac through rtpmp4apay", FromHex("40002420adca00"), true, {0x12, 0x10, 0x56, 0xE5, 0x00}, 4},
      {"ffmpeg's MP4A-LATM", FromHex("400024203fc0"), true, {0x12, 0x10}, 4},
      {"HE-AAC v2 in ascLen", he_v2.Data(), true, he_v2_asc.Data(), 6},
      {"sync extension cut", cut.Data(), false, {}, 0},
      {"header only", FromHex("4000"), false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatmParser parser;
    ASSERT_EQ(parser.ParseStreamMuxConfig(c.config.data(), static_cast<uint32_t>(c.config.size())), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(Asc(parser), c.asc);
    EXPECT_EQ(parser.GetSamplingFrequencyIndex(), c.sampling_index);
    // The payload of an RTP packet (cpresent=0): length info, then the frame.
    test::Bits element;
    element.Put(4, 8).Bytes({0xB1, 0xB2, 0xB3, 0xB4});
    const Parsed parsed = ParseElement(parser, element.Data(), false);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.frames, (std::vector<std::vector<uint8_t>>{{0xB1, 0xB2, 0xB3, 0xB4}}));
  }
}

TEST(Latm, FixedFrameLength) {
  // frameLengthType 1: every subframe is frameLength + 20 bytes and no
  // length info precedes it.
  test::Bits element;
  element.Flag(false);                                                 // useSameStreamMux 0
  element.Put(0, 1).Put(1, 1).Put(1, 6).Put(0, 4).Put(0, 3);           // two subframes
  element.Put(2, 5).Put(3, 4).Put(2, 4).Put(0, 3);                     // LC 48000 stereo
  element.Put(1, 3).Put(4, 9).Put(0, 1).Put(0, 1);                     // frameLength 4: 24 bytes
  element.Bytes(Pattern(24, 3)).Bytes(Pattern(24, 9));
  LatmParser parser;
  Parsed parsed = ParseElement(parser, element.Data());
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.frames, (std::vector<std::vector<uint8_t>>{Pattern(24, 3), Pattern(24, 9)}));
  // One byte short of the second subframe.
  auto short_element = element.Data();
  short_element.pop_back();
  test::MainLog log;
  parsed = ParseElement(parser, short_element);
  EXPECT_FALSE(parsed.ok);
  EXPECT_NE(log.Text().find("failed to process PayloadMux"), std::string::npos);
}

TEST(Latm, FrameBufferLimit) {
  test::MainLog log;
  LatmParser parser;
  const auto element = BuildLatmElement(MuxConfigFields(), {Pattern(600000, 1)});
  ASSERT_TRUE(parser.ParseAudioMuxElement(element.data(), static_cast<uint32_t>(element.size()), true));
  // Without a Reset the next element would pass 1 MiB of frames.
  EXPECT_FALSE(parser.ParseAudioMuxElement(element.data(), static_cast<uint32_t>(element.size()), true));
  EXPECT_NE(log.Text().find("failed to process PayloadMux"), std::string::npos);
  LatmFrames frames = parser.TakeFrames();
  ASSERT_EQ(frames.sizes.size(), 1u);  // the first element's frame stays
  EXPECT_EQ(frames.sizes[0], 600000u);
  EXPECT_EQ(frames.data[599999], Pattern(600000, 1)[599999]);
  EXPECT_TRUE(parser.TakeFrames().sizes.empty());
  parser.Reset();
  EXPECT_TRUE(parser.ParseAudioMuxElement(element.data(), static_cast<uint32_t>(element.size()), true));
}

}  // namespace
