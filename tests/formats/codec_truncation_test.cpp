// Every codec helper over every truncation of a valid input, each given an
// exact-size copy so that the sanitizer build catches a read past the size.
// A truncated input must be refused (except where a shorter input is valid
// by definition, listed per helper).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>

#include "formats/aac_frames.h"
#include "formats/annexb.h"
#include "formats/audio_frames.h"
#include "formats/av1_config.h"
#include "formats/avc_config.h"
#include "formats/bit_access.h"
#include "formats/codec_bits.h"
#include "formats/hevc_config.h"
#include "formats/latm_parser.h"
#include "formats/video_headers.h"

namespace {

using Run = std::function<bool(const uint8_t*, uint32_t)>;

struct Entry {
  const char* name;
  std::vector<uint8_t> input;
  Run run;
  // Prefix lengths that are complete inputs of their own.
  std::set<uint32_t> accepted = {};
  // Splitters hand cut data back as a remainder: only the sanitizer checks.
  bool checked = true;
};

std::vector<uint8_t> AvcSps() {
  test::AvcSpsFields f;
  f.profile_idc = 100;
  f.scaling_matrix = true;
  f.poc_type = 1;
  f.poc_cycle = 3;
  f.frame_mbs_only = false;
  f.cropping = true;
  f.crop[3] = 2;
  f.vui = true;
  f.aspect_ratio_255 = true;
  f.colour_description = true;
  f.timing = true;
  f.num_units_in_tick = 1;
  f.time_scale = 50;
  f.nal_hrd = test::AvcHrd{1};
  f.vcl_hrd = test::AvcHrd{0};
  f.restriction = true;
  f.max_num_reorder_frames = 2;
  f.trailing = false;  // the last byte holds the last field read
  return test::Escape(test::BuildAvcSps(f), 1);
}

std::vector<uint8_t> HevcSps() {
  test::HevcSpsFields f;
  f.max_sub_layers_minus1 = 2;
  f.window = true;
  f.offsets[3] = 4;
  f.trailing = false;
  return test::Escape(test::BuildHevcSps(f), 2);
}

std::vector<uint8_t> Av1Obu() {
  test::Av1SequenceFields f;
  f.display_delay_present = true;
  f.points = {{0, 9, 1, 4}, {1, 5, 0, std::nullopt}};
  f.frame_ids = true;
  f.color_description = true;
  f.primaries = 9;
  f.chroma_sample_position = 1;
  f.trailing = false;
  return test::BuildAv1SequenceHeader(f);
}

std::vector<uint8_t> LatmConfig() {
  test::MuxConfigFields f;
  f.audio_mux_version = 1;
  f.asc.channels = 0;
  f.asc.pce_comment_bytes = 1;
  f.asc_fill_bits = 3;
  f.other_data = true;
  f.crc = true;
  test::Bits bits;
  test::PutStreamMuxConfig(bits, f);
  return bits.Data();
}

std::vector<uint8_t> AdtsFrame(uint32_t length) {
  std::vector<uint8_t> frame = {0xFF, 0xF1, 0x4C, static_cast<uint8_t>(0x80 | (length >> 11)),
                                static_cast<uint8_t>(length >> 3), static_cast<uint8_t>((length << 5) | 0x1F), 0xFC};
  frame.resize(length, 0x21);
  return frame;
}

std::vector<uint8_t> Eac3Frame() {
  std::vector<uint8_t> frame(24, 0x5A);
  frame[0] = 0x0B, frame[1] = 0x77, frame[2] = 0x00, frame[3] = 11, frame[4] = 0x3F;
  return frame;
}

std::vector<uint8_t> Ac3Frames() {
  std::vector<uint8_t> frames(320, 0x33);
  for (uint32_t at : {0u, 160u}) {
    frames[at] = 0x0B, frames[at + 1] = 0x77, frames[at + 4] = 0x02, frames[at + 6] = 0xE1;
  }
  return frames;
}

std::vector<Entry> Entries() {
  std::vector<Entry> entries;
  entries.push_back({"ParseAvcSps", AvcSps(), [](const uint8_t* d, uint32_t n) {
                       AvcSpsInfo info;
                       return ParseAvcSps(d, n, info);
                     }});
  {
    const auto sps = test::BuildAvcSps({});
    std::vector<uint8_t> record = {1, 0x42, 0, 0x28, 0xFF, 0xE1, 0, static_cast<uint8_t>(sps.size())};
    entries.push_back({"ParseAvcDecoderConfig", test::Concat(record, sps), [](const uint8_t* d, uint32_t n) {
                         uint32_t w, h;
                         AvcSpsInfo info;
                         return ParseAvcDecoderConfig(d, n, w, h, &info);
                       }});
  }
  entries.push_back({"ParseHevcSps", HevcSps(), [](const uint8_t* d, uint32_t n) {
                       HevcSpsInfo info;
                       return ParseHevcSps(d, n, info);
                     }});
  {
    HevcSpsInfo info;
    SocketBuffer buffer(256, 256);
    const uint8_t unit[] = {0x42, 0x01, 0x01};
    info.WriteHvcC(buffer, {NalUnitBuffer(unit, 2)}, {NalUnitBuffer(unit, 3)}, {NalUnitBuffer(unit, 1)});
    const std::vector<uint8_t> record(buffer.Data(), buffer.Data() + buffer.Size());
    entries.push_back({"ParseHvcCParameterSets", record, [](const uint8_t* d, uint32_t n) {
                         NalUnitList vps, sps, pps;
                         return ParseHvcCParameterSets(d, n, vps, sps, pps);
                       }});
  }
  {
    // The size extension bits end in the third byte after the extension
    // start code.
    auto header = test::Mpeg2SequenceHeader(1920, 1080, true, false, std::make_pair(1u, 1u));
    header.resize(12 + 64 + 4 + 3);
    entries.push_back({"ParseMpeg2VideoSequenceHeader", header, [](const uint8_t* d, uint32_t n) {
                         Mpeg2VideoSize size;
                         return ParseMpeg2VideoSequenceHeader(d, n, size);
                       }});
  }
  entries.push_back({"ParseVp8FrameHeader", {0x00, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0, 0x01},
                     [](const uint8_t* d, uint32_t n) {
                       VpxFrameInfo info;
                       return ParseVp8FrameHeader(d, n, info);
                     }});
  {
    auto frame = test::Vp9KeyFrame(1, 2, 640, 360, std::make_pair(320u, 180u));
    frame.pop_back();  // the byte after the header
    entries.push_back({"ParseVp9FrameHeader", frame, [](const uint8_t* d, uint32_t n) {
                         VpxFrameInfo info;
                         return ParseVp9FrameHeader(d, n, info);
                       }});
  }
  entries.push_back({"ParseAv1SequenceHeaderObu", Av1Obu(), [](const uint8_t* d, uint32_t n) {
                       Av1SequenceHeaderInfo info;
                       BitReader reader(d, n);
                       return ParseAv1SequenceHeaderObu(reader, info);
                     }});
  entries.push_back({"WriteAv1CodecConfigurationRecord", Av1Obu(), [](const uint8_t* d, uint32_t n) {
                       std::vector<uint8_t> record;
                       return WriteAv1CodecConfigurationRecord(record, d, n);
                     }});
  {
    std::vector<uint8_t> record;
    const auto obu = Av1Obu();
    WriteAv1CodecConfigurationRecord(record, obu.data(), static_cast<uint32_t>(obu.size()));
    entries.push_back({"ParseAv1CodecConfigurationRecord", record, [](const uint8_t* d, uint32_t n) {
                         Av1SequenceHeaderInfo info;
                         return ParseAv1CodecConfigurationRecord(d, n, info);
                       }});
  }
  entries.push_back({"AdtsParseFrame", {0xFF, 0xF1, 0x4C, 0x80, 0x25, 0x9F}, [](const uint8_t* d, uint32_t n) {
                       uint32_t length, duration;
                       return AdtsParseFrame(d, n, length, duration);
                     }});
  entries.push_back({"MpegAudioParseFrame", {0xFF, 0xFB, 0x90}, [](const uint8_t* d, uint32_t n) {
                       uint32_t size, duration;
                       return MpegAudioParseFrame(d, n, size, duration);
                     }});
  entries.push_back({"MpegAudioGetSampleRate", {0xFF, 0xFB, 0x90}, [](const uint8_t* d, uint32_t n) {
                       uint32_t rate;
                       return MpegAudioGetSampleRate(d, n, rate);
                     }});
  {
    std::set<uint32_t> whole_header;
    for (uint32_t n = 7; n < 320; ++n) whole_header.insert(n);  // the header reader needs 7 bytes
    entries.push_back({"Ac3ParseFrame", Ac3Frames(),
                       [](const uint8_t* d, uint32_t n) {
                         uint32_t size, duration;
                         return Ac3ParseFrame(d, n, size, duration);
                       },
                       whole_header});
    entries.push_back({"Ac3GetChannelCode", Ac3Frames(),
                       [](const uint8_t* d, uint32_t n) {
                         uint8_t code;
                         return Ac3GetChannelCode(d, n, code);
                       },
                       whole_header});
  }
  entries.push_back({"Eac3ParseFrame", Eac3Frame(), [](const uint8_t* d, uint32_t n) {
                       uint32_t size, duration;
                       return Eac3ParseFrame(d, n, size, duration);
                     }});
  entries.push_back({"Eac3SplitFrames", Eac3Frame(),
                     [](const uint8_t* d, uint32_t n) {
                       Eac3FrameInfo info;
                       Eac3FrameRun run;
                       return Eac3SplitFrames(info, d, n, run, true);
                     },
                     {0, 1, 2, 3, 4}});  // a tail of up to 4 bytes is a remainder
  entries.push_back({"Ac3SplitFrames", Ac3Frames(),
                     [](const uint8_t* d, uint32_t n) {
                       std::vector<Ac3FrameInfo> frames;
                       Ac3FrameInfo remainder;
                       return Ac3SplitFrames(d, n, frames, remainder);
                     },
                     {},
                     false});
  entries.push_back({"SplitAnnexB", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 3},
                     [](const uint8_t* d, uint32_t n) {
                       NalUnitList units;
                       return SplitAnnexB(d, n, units, 16);
                     },
                     {},
                     false});
  entries.push_back({"HasNoEmulationPrevention", {0, 0, 3, 1, 0, 0, 3},
                     [](const uint8_t* d, uint32_t n) { return HasNoEmulationPrevention(d, n); }, {}, false});
  {
    const auto two = test::Concat(AdtsFrame(20), AdtsFrame(30));
    entries.push_back({"AudioFramesDuration", two,
                       [](const uint8_t* d, uint32_t n) {
                         uint64_t total;
                         return AudioFramesDuration(kStreamTypeAdts, d, n, total);
                       },
                       {0, 20}});
    entries.push_back({"ScanAudioFrames", two,
                       [](const uint8_t* d, uint32_t n) {
                         return ScanAudioFrames(kStreamTypeAdts, d, n, 1u << 20) != kBadAudioFrame;
                       },
                       {0, 20}});
  }
  {
    test::MuxConfigFields f;
    f.num_sub_frames = 1;
    f.asc.channels = 0;
    f.crc = true;
    entries.push_back({"LatmParser::ParseAudioMuxElement",
                       test::BuildLatmElement(f, {test::Pattern(300, 1), test::Pattern(2, 9)}),
                       [](const uint8_t* d, uint32_t n) {
                         LatmParser parser;
                         return parser.ParseAudioMuxElement(d, n, true);
                       }});
  }
  // An SDP configuration may end with the AudioSpecificConfig (and its
  // fill), as GStreamer's payloader writes it: that prefix is complete.
  entries.push_back({"LatmParser::ParseStreamMuxConfig", LatmConfig(),
                     [](const uint8_t* d, uint32_t n) {
                       LatmParser parser;
                       return parser.ParseStreamMuxConfig(d, n);
                     },
                     {15}});
  return entries;
}

TEST(CodecTruncation, EveryPrefixIsRefusedWithoutReadingPast) {
  for (const Entry& e : Entries()) {
    ASSERT_FALSE(e.input.empty()) << e.name;
    const uint32_t full = static_cast<uint32_t>(e.input.size());
    {
      std::unique_ptr<uint8_t[]> copy(new uint8_t[full]);
      std::copy(e.input.begin(), e.input.end(), copy.get());
      const bool accepted = e.run(copy.get(), full);
      if (e.checked) {
        EXPECT_TRUE(accepted) << e.name << " over its whole input";
      }
    }
    for (uint32_t n = 0; n < full; ++n) {
      std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
      std::copy(e.input.begin(), e.input.begin() + n, copy.get());
      const bool accepted = e.run(copy.get(), n);
      if (e.checked) {
        EXPECT_EQ(accepted, e.accepted.count(n) != 0) << e.name << " over " << n << " of " << full;
      }
    }
  }
}

// Valid inputs with random bytes changed: whatever each helper answers, it
// stays within its input (checked by the sanitizer build) and returns.
TEST(CodecTruncation, MutatedInputsStayInBounds) {
  std::mt19937 random(12);
  for (const Entry& e : Entries()) {
    for (int round = 0; round < 400; ++round) {
      std::vector<uint8_t> input = e.input;
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) {
        const size_t at = random() % input.size();
        input[at] = (round % 3 == 0) ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(input[at] ^ (1u << (random() % 8)));
      }
      const uint32_t size = static_cast<uint32_t>(random() % (input.size() + 1));
      std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
      std::copy(input.begin(), input.begin() + size, copy.get());
      e.run(copy.get(), size);
    }
  }
}

}  // namespace
