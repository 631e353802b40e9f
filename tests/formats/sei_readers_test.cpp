// The caption and timecode readers on hand-made SEI messages, user data and
// HEVC units, and on what the encoders' own SEI writers produce.
#include "formats/sei_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "formats/codec_bits.h"
#include "formats/nal_forms.h"

namespace {

using Bytes = std::vector<uint8_t>;

// cc triplets: cc_valid/cc_type byte and two data bytes each.
Bytes Triplets(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    out.push_back(0xFC);
    out.push_back(static_cast<uint8_t>(0x20 + i));
    out.push_back(static_cast<uint8_t>(0x40 + i));
  }
  return out;
}

// cc_data(): type code 3, flags with cc_count, em_data, triplets.
Bytes CcData(int count, bool process = true, int claimed = -1) {
  Bytes out = {0x03, static_cast<uint8_t>((process ? 0x40 : 0) | 0x80 | ((claimed < 0 ? count : claimed) & 0x1F)),
               0xFF};
  return test::Concat(out, Triplets(count));
}

// user_data_registered_itu_t_t35 with the ATSC provider code and GA94.
Bytes A53Payload(const Bytes& cc_data) { return test::Concat({0xB5, 0x00, 0x31, 'G', 'A', '9', '4'}, cc_data); }

// One SEI message of the given type behind its ff-coded type and size.
Bytes Message(uint32_t type, const Bytes& payload) {
  Bytes out;
  for (; type >= 255; type -= 255) out.push_back(0xFF);
  out.push_back(static_cast<uint8_t>(type));
  size_t size = payload.size();
  for (; size >= 255; size -= 255) out.push_back(0xFF);
  out.push_back(static_cast<uint8_t>(size));
  return test::Concat(out, payload);
}

// An H.264 SEI unit (header 06) with the messages, trailing bits and
// emulation prevention, behind a 4-byte length.
Bytes H264SeiUnit(const Bytes& messages) {
  const Bytes unit = test::Escape(test::Concat(test::Concat({0x06}, messages), {0x80}), 1);
  const uint32_t n = static_cast<uint32_t>(unit.size());
  return test::Concat({static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)},
                      unit);
}

Bytes LengthPrefixed(const Bytes& unit) {
  const uint32_t n = static_cast<uint32_t>(unit.size());
  return test::Concat({static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)},
                      unit);
}

Bytes CaptionBytes(const CaptionSlot& slot) {
  if (slot == nullptr) return {};
  return Bytes(slot->Data(), slot->Data() + slot->Size());
}

// A pic_timing payload for an SPS without HRD delays or time offset.
Bytes PicTiming(uint32_t pic_struct, bool clock_timestamp, bool full, int h, int m, int s, int frames) {
  test::Bits bits;
  bits.Put(pic_struct, 4).Flag(clock_timestamp);
  if (clock_timestamp) {
    bits.Put(0, 2).Put(0, 1).Put(0, 5).Flag(full).Put(0, 1).Put(0, 1).Put(frames, 8);
    if (full) bits.Put(s, 6).Put(m, 6).Put(h, 5);
  }
  return bits.Trailing().Data();
}

AvcSpsInfo PicStructSps() {
  AvcSpsInfo sps;
  sps.pic_struct_present_flag = true;
  return sps;
}

struct CaptionCase {
  std::string name;
  Bytes payload;  // the type-4 message payload
  bool parse_directv;
  Bytes expected;  // caption bytes found
};

TEST(SeiCaptions, RegisteredUserDataForms) {
  const Bytes directv = test::Concat({0xB5, 0x00, 0x2F, 0x03, 8, 0x40 | 2, 0xFF}, Triplets(2));
  const std::vector<CaptionCase> cases = {
      {"a53 two triplets", A53Payload(CcData(2)), true, Triplets(2)},
      {"process flag clear", A53Payload(CcData(2, false)), true, {}},
      {"no GA94", test::Concat({0xB5, 0x00, 0x31, 'D', 'T', 'G', '1'}, CcData(2)), true, {}},
      {"count past the payload", A53Payload(CcData(2, true, 3)), true, {}},
      {"country extension byte", test::Concat({0xFF}, A53Payload(CcData(1))), true, Triplets(1)},
      {"directv block", directv, true, Triplets(2)},
      {"directv form read as a53", directv, false, {}},
      {"directv block lacking process flag", test::Concat({0xB5, 0x00, 0x2F, 0x03, 8, 2, 0xFF}, Triplets(2)), true, {}},
      {"directv other block type skipped",
       test::Concat(test::Concat(test::Concat({0xB5, 0x00, 0x2F, 0x03, 5, 0x40 | 1, 0xFF}, Triplets(1)),
                                 {0x04, 2, 1, 2, 0x03, 5, 0x40 | 1, 0xFF}),
                    Triplets(1)),
       true, test::Concat(Triplets(1), Triplets(1))},
  };
  for (const CaptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptionSlot captions;
    const Bytes messages = Message(4, c.payload);
    EXPECT_TRUE(ParseSeiMessages(messages.data(), static_cast<uint32_t>(messages.size()), &captions, nullptr,
                                 AvcSpsInfo(), c.parse_directv));
    EXPECT_EQ(CaptionBytes(captions), c.expected);
  }
}

TEST(SeiCaptions, LengthsThatRunPastTheirData) {
  CaptionSlot captions;
  // cc_count says 3 triplets, 2 are there.
  const Bytes short_cc = CcData(2, true, 3);
  EXPECT_FALSE(AppendCcData(short_cc.data(), static_cast<uint32_t>(short_cc.size()), &captions));
  EXPECT_EQ(captions, nullptr);
  const Bytes two = {0x03, 0x41};
  EXPECT_FALSE(AppendCcData(two.data(), 2, &captions));
  // A DirecTV block longer than the payload.
  const Bytes directv = {0xB5, 0x00, 0x2F, 0x03, 40, 0x41, 0xFF, 0xFC, 1, 2};
  EXPECT_FALSE(ParseDirectvCaptions(directv.data(), static_cast<uint32_t>(directv.size()), &captions));
  const Bytes block = {0x42, 0xFF, 0xFC, 1, 2};
  EXPECT_FALSE(AppendCcDataBlock(block.data(), static_cast<uint32_t>(block.size()), &captions));
  EXPECT_FALSE(ParseA53Captions(block.data(), static_cast<uint32_t>(block.size()), &captions));
  EXPECT_EQ(captions, nullptr);

  // SEI sizes: 0, and past the end.
  for (const Bytes& messages :
       {Bytes{0x04, 0x00, 0x01, 0x02}, Bytes{0x04, 0x20, 0x01, 0x02}, Bytes{0xFF, 0xFF, 0xFF}}) {
    EXPECT_FALSE(ParseSeiMessages(messages.data(), static_cast<uint32_t>(messages.size()), &captions, nullptr,
                                  AvcSpsInfo(), true));
  }
  const Bytes packet = test::Concat({0, 0, 0, 9, 0x06, 0x04}, {});
  EXPECT_FALSE(
      ParseH264SeiUnits(packet.data(), static_cast<uint32_t>(packet.size()), &captions, nullptr, AvcSpsInfo(), true));
}

TEST(SeiCaptions, OnePacketHoldsAtMostTheCaptionMaximum) {
  // Twelve messages of 31 triplets: 1116 bytes, of which eleven fit.
  Bytes messages;
  for (int i = 0; i < 12; ++i) messages = test::Concat(messages, Message(4, A53Payload(CcData(31))));
  const Bytes packet = H264SeiUnit(messages);
  CaptionSlot captions;
  EXPECT_TRUE(
      ParseH264SeiUnits(packet.data(), static_cast<uint32_t>(packet.size()), &captions, nullptr, AvcSpsInfo(), true));
  ASSERT_NE(captions, nullptr);
  EXPECT_EQ(captions->Size(), 11u * 93u);
  EXPECT_LE(captions->Size(), kCaptionPayloadMax);
}

// The encoder's A/53 writer and the reader agree, through the escaping of
// a real SEI unit, and only SEI units are read.
TEST(SeiCaptions, EncoderPayloadsReadBackFromPackets) {
  const Bytes triplets = Triplets(20);
  Bytes payload(triplets.size() + 11);
  ASSERT_EQ(WriteA53CaptionPayload(payload.data(), triplets.data(), static_cast<uint32_t>(triplets.size())),
            payload.size());
  // A slice unit with an SEI-like first byte pattern after the header does
  // not count: only type 6 is read.
  const Bytes slice = LengthPrefixed(test::Concat({0x65}, Message(4, A53Payload(CcData(1)))));
  const Bytes packet = test::Concat(test::Concat(H264SeiUnit(Message(4, payload)), slice),
                                    H264SeiUnit(Message(4, A53Payload(CcData(2)))));
  CaptionSlot captions;
  ASSERT_TRUE(
      ParseH264SeiUnits(packet.data(), static_cast<uint32_t>(packet.size()), &captions, nullptr, AvcSpsInfo(), true));
  EXPECT_EQ(CaptionBytes(captions), test::Concat(triplets, Triplets(2)));

  // The combined walk writes the same units as Annex B and finds the same.
  SocketBuffer annexb(4096, 1 << 20);
  CaptionSlot again;
  ASSERT_TRUE(AppendLengthPrefixedAsAnnexBWithSei(annexb, packet.data(), static_cast<uint32_t>(packet.size()), &again,
                                                  nullptr, AvcSpsInfo(), true));
  EXPECT_EQ(CaptionBytes(again), CaptionBytes(captions));
  SocketBuffer plain(4096, 1 << 20);
  ASSERT_TRUE(AppendLengthPrefixedAsAnnexB(plain, packet.data(), static_cast<uint32_t>(packet.size())));
  EXPECT_EQ(Bytes(annexb.Data(), annexb.Data() + annexb.Size()), Bytes(plain.Data(), plain.Data() + plain.Size()));

  // A refused reserve fails the walk as the plain converter does.
  SocketBuffer tiny(8, 8);
  EXPECT_FALSE(AppendLengthPrefixedAsAnnexBWithSei(tiny, packet.data(), static_cast<uint32_t>(packet.size()), nullptr,
                                                   nullptr, AvcSpsInfo(), true));
}

TEST(SeiCaptions, Mpeg2UserData) {
  const Bytes unit = test::Concat({0x00, 0x00, 0x01, 0xB2, 'G', 'A', '9', '4'}, CcData(3));
  CaptionSlot captions;
  EXPECT_TRUE(ParseMpeg2UserDataCaptions(unit.data(), static_cast<uint32_t>(unit.size()), &captions));
  EXPECT_EQ(CaptionBytes(captions), Triplets(3));
  CaptionSlot none;
  const Bytes other = test::Concat({0x00, 0x00, 0x01, 0xB2, 'D', 'T', 'G', '1'}, CcData(3));
  ParseMpeg2UserDataCaptions(other.data(), static_cast<uint32_t>(other.size()), &none);
  const Bytes cut = {0x00, 0x00, 0x01, 0xB2, 'G', 'A'};
  ParseMpeg2UserDataCaptions(cut.data(), static_cast<uint32_t>(cut.size()), &none);
  EXPECT_EQ(none, nullptr);
}

struct PicTimingCase {
  std::string name;
  Bytes payload;
  AvcSpsInfo sps;
  bool result;
  bool has_timecode;
};

TEST(SeiTimecodes, PicTimingTable) {
  AvcSpsInfo hrd = PicStructSps();
  hrd.cpb_removal_delay_length = 23;
  hrd.dpb_output_delay_length = 23;
  hrd.time_offset_length = 24;
  test::Bits with_delays;
  with_delays.Put(0x12345, 23).Put(0x54321, 23).Put(0, 4).Flag(true).Put(0, 8).Flag(true).Put(0, 2).Put(12, 8);
  with_delays.Put(30, 6).Put(20, 6).Put(10, 5).Put(0xABCDEF, 24).Trailing();
  const Bytes delays = with_delays.Data();
  const std::vector<PicTimingCase> cases = {
      {"frame picture", PicTiming(0, true, true, 10, 20, 30, 12), PicStructSps(), true, true},
      {"field picture", PicTiming(2, true, true, 10, 20, 30, 12), PicStructSps(), true, true},
      {"two clock timestamps", PicTiming(3, true, true, 10, 20, 30, 12), PicStructSps(), false, false},
      {"pic_struct out of the table", PicTiming(9, true, true, 10, 20, 30, 12), PicStructSps(), false, false},
      {"no clock timestamp", PicTiming(0, false, false, 0, 0, 0, 0), PicStructSps(), true, false},
      {"partial timestamp", PicTiming(0, true, false, 10, 20, 30, 12), PicStructSps(), false, false},
      {"no pic_struct in the SPS", PicTiming(0, true, true, 10, 20, 30, 12), AvcSpsInfo(), true, false},
      {"delays and time offset", delays, hrd, true, true},
      {"time offset missing", Bytes(delays.begin(), delays.end() - 3), hrd, false, false},
      {"cut short", {0x08}, PicStructSps(), false, false},
  };
  for (const PicTimingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TimecodeSlot timecode;
    EXPECT_EQ(ParsePicTimingTimecode(c.payload.data(), static_cast<uint32_t>(c.payload.size()), &timecode, c.sps),
              c.result);
    ASSERT_EQ(timecode != nullptr, c.has_timecode);
    if (timecode != nullptr) {
      EXPECT_EQ(timecode->time_of_day.count(), 10 * 3600 + 20 * 60 + 30);
      EXPECT_EQ(timecode->frames, 12);
    }
  }
}

// The encoder's pic_timing writer and the reader agree, with and without
// HRD delays, and the reader finds the timecode inside a whole SEI unit.
TEST(SeiTimecodes, EncoderPicTimingReadsBack) {
  // 2026-12-15 10:20:30.480 UTC in 100 ns units: frame 12 at 25 fps.
  const int64_t time = (int64_t{1797330030} * 1000 + 480) * 10000;
  AvcSpsInfo hrd = PicStructSps();
  hrd.cpb_removal_delay_length = 20;
  hrd.dpb_output_delay_length = 5;
  hrd.time_offset_length = 7;
  for (const AvcSpsInfo& sps : {PicStructSps(), hrd}) {
    uint8_t payload[32] = {};
    ASSERT_TRUE(WritePicTimingTimecode(payload, sizeof(payload), time, {1, 25}, &sps));
    const Bytes packet = H264SeiUnit(Message(1, Bytes(payload, payload + 16)));
    TimecodeSlot timecode;
    ASSERT_TRUE(ParseH264SeiUnits(packet.data(), static_cast<uint32_t>(packet.size()), nullptr, &timecode, sps, true));
    ASSERT_NE(timecode, nullptr);
    EXPECT_EQ(timecode->time_of_day.count(), 10 * 3600 + 20 * 60 + 30);
    EXPECT_EQ(timecode->frames, 12);
  }
}

// time_code(): num_clock_ts, one clock timestamp.
Bytes HevcTimeCode(uint32_t num_clock_ts, bool full, int h, int m, int s, int frames, uint32_t offset_length = 0) {
  test::Bits bits;
  bits.Put(num_clock_ts, 2).Flag(true).Put(0, 1).Put(0, 5).Flag(full).Put(0, 1).Put(0, 1).Put(frames, 9);
  if (full) bits.Put(s, 6).Put(m, 6).Put(h, 5);
  bits.Put(offset_length, 5).Put(0, offset_length);
  return bits.Trailing().Data();
}

// A prefix SEI unit (type 39) holding the messages, escaped, behind its
// length.
Bytes HevcSeiUnit(const Bytes& messages) {
  return LengthPrefixed(test::Escape(test::Concat(test::Concat({0x4E, 0x01}, messages), {0x80}), 2));
}

struct HevcCase {
  std::string name;
  Bytes packet;
  bool result;
  bool has_timecode;
};

TEST(SeiTimecodes, HevcTimeCodeTable) {
  const Bytes slice = LengthPrefixed({0x26, 0x01, 0xAF, 0x00, 0x00, 0x01});
  uint8_t written[6] = {};
  // 10:20:30 frame 12 at 25 fps, 12 frames = 480 ms
  const int64_t time = (int64_t{1797330030} * 1000 + 480) * 10000;
  ASSERT_TRUE(WriteHevcTimeCode(written, sizeof(written), time, {1, 25}));
  const std::vector<HevcCase> cases = {
      {"hand-made 10:20:30 frame 12", HevcSeiUnit(Message(136, HevcTimeCode(1, true, 10, 20, 30, 12))), true, true},
      {"after a slice and another message type",
       test::Concat(test::Concat(slice, HevcSeiUnit(Message(5, Bytes(20, 0)))),
                    HevcSeiUnit(Message(136, HevcTimeCode(1, true, 10, 20, 30, 12, 10)))),
       true, true},
      {"escaped zeros in the payload", HevcSeiUnit(Message(136, HevcTimeCode(1, true, 0, 0, 0, 12, 31))), true, true},
      {"the encoder's own payload", HevcSeiUnit(Message(136, Bytes(written, written + 6))), true, true},
      {"two clock timestamps", HevcSeiUnit(Message(136, HevcTimeCode(2, true, 10, 20, 30, 12))), false, false},
      {"partial timestamp", HevcSeiUnit(Message(136, HevcTimeCode(1, false, 10, 20, 30, 12))), false, false},
      {"message size past the unit", HevcSeiUnit({0x88, 0x40, 0x50}), false, false},
      {"unit length past the packet", {0, 0, 0, 40, 0x4E, 0x01, 0x88}, false, false},
      {"forbidden bit", LengthPrefixed({0xCE, 0x01, 0x88, 0x01, 0x50}), false, false},
      {"one-byte unit", LengthPrefixed({0x4E}), false, false},
      {"no SEI", slice, true, false},
  };
  for (const HevcCase& c : cases) {
    SCOPED_TRACE(c.name);
    TimecodeSlot timecode;
    EXPECT_EQ(ParseHevcTimecodeSei(c.packet.data(), static_cast<uint32_t>(c.packet.size()), &timecode), c.result);
    if (c.name == "escaped zeros in the payload") {
      const Bytes escape = {0, 0, 3};
      EXPECT_NE(std::search(c.packet.begin(), c.packet.end(), escape.begin(), escape.end()), c.packet.end());
      ASSERT_NE(timecode, nullptr);
      EXPECT_EQ(timecode->time_of_day.count(), 0);
      EXPECT_EQ(timecode->frames, 12);
      continue;
    }
    ASSERT_EQ(timecode != nullptr, c.has_timecode);
    if (timecode != nullptr) {
      EXPECT_EQ(timecode->time_of_day.count(), 10 * 3600 + 20 * 60 + 30);
      EXPECT_EQ(timecode->frames, 12);
    }
  }
}

TEST(SeiTimecodes, HevcNalType) {
  uint32_t type = 0;
  const uint8_t sei[] = {0x4E, 0x01};
  EXPECT_TRUE(ReadHevcNalType(sei, 2, type));
  EXPECT_EQ(type, 39u);
  const uint8_t vps[] = {0x40, 0x01};
  EXPECT_TRUE(ReadHevcNalType(vps, 2, type));
  EXPECT_EQ(type, 32u);
  EXPECT_FALSE(ReadHevcNalType(sei, 1, type));
  const uint8_t forbidden[] = {0x80, 0x01};
  EXPECT_FALSE(ReadHevcNalType(forbidden, 2, type));
}

}  // namespace
