// Small format helpers of the live packagers: AVC codec strings, the Opus
// extension descriptor, the packed-audio ID3 timestamp tag and MPEG audio
// frame samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/audio_frames.h"
#include "formats/avc_config.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_descriptor.h"

namespace {

// RFC 6381's form for every profile and level, Baseline and Main at 3.0
// included.
TEST(AvcCodecString, ProfileConstraintsAndLevelInHex) {
  struct Case {
    uint8_t profile, constraints, level;
    const char* text;
  } cases[] = {
      {66, 0, 30, "avc1.42001e"},  {77, 64, 30, "avc1.4d401e"}, {100, 0, 31, "avc1.64001f"},
      {100, 0, 40, "avc1.640028"}, {66, 0xC0, 31, "avc1.42c01f"}, {88, 0, 30, "avc1.58001e"},
  };
  for (const Case& c : cases) EXPECT_EQ(AvcCodecString(c.profile, c.constraints, c.level), c.text);
}

std::vector<uint8_t> OpusHead(uint8_t channels, uint8_t family, size_t size) {
  std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels, 0, 0, 0, 0, 0, 0, 0, 0, family};
  head.resize(size);
  return head;
}

TEST(MakeOpusMpeg2tsDescriptor, ChannelConfigurationCode) {
  struct Case {
    std::vector<uint8_t> head;
    uint8_t code;
  } cases[] = {
      {OpusHead(2, 0, 9), 0xFF},   {OpusHead(6, 1, 18), 6},  {OpusHead(2, 0, 19), 2},
      {OpusHead(1, 0, 19), 1},     {OpusHead(2, 1, 19), 0xFF}, {OpusHead(3, 0, 19), 0xFF},
      {OpusHead(6, 1, 21), 0xFF},  {{}, 0xFF},
  };
  for (const Case& c : cases) {
    auto descriptor = MakeOpusMpeg2tsDescriptor(c.head.empty() ? nullptr : c.head.data(),
                                                static_cast<uint32_t>(c.head.size()));
    ASSERT_TRUE(descriptor);
    const uint8_t expected[4] = {0x7F, 0x02, 0x80, c.code};
    EXPECT_TRUE(descriptor->Equals(expected, 4)) << c.head.size();
    // The same bytes with another length are another descriptor.
    EXPECT_FALSE(descriptor->Equals(expected, 3));
    const uint8_t longer[5] = {0x7F, 0x02, 0x80, c.code, 0};
    EXPECT_FALSE(descriptor->Equals(longer, 5));
  }
}

TEST(Id3TimestampTag, TemplateAndTimestamp) {
  uint8_t tag[kId3TimestampTagSize] = {};
  ASSERT_EQ(WriteId3TimestampTag(tag), kId3TimestampTemplateSize);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tag), 3), "ID3");
  EXPECT_EQ(tag[9], 0x3F);  // 63 bytes after the 10-byte header: 73 in all
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tag + 10), 4), "PRIV");
  EXPECT_EQ(tag[17], 0x35);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tag + 20)), "com.apple.streaming.transportStreamTimestamp");

  struct Case {
    uint64_t time;
    std::vector<uint8_t> bytes;
    uint64_t read_back;
  } cases[] = {
      {(1ull << 33) - 1, {0x01, 0xFF, 0xFF, 0xFF, 0xFF}, (1ull << 33) - 1},
      {1ull << 33, {0, 0, 0, 0, 0}, 0},
      {5760, {0, 0, 0, 0x16, 0x80}, 5760},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(WriteId3TransportStreamTimestamp(tag + kId3TimestampTemplateSize, c.time), 5u);
    EXPECT_EQ(std::vector<uint8_t>(tag + kId3TimestampTemplateSize, tag + kId3TimestampTagSize), c.bytes);
    uint64_t value = 7;
    EXPECT_EQ(ReadId3TransportStreamTimestamp(tag + kId3TimestampTemplateSize, 5, value), 5);
    EXPECT_EQ(value, c.read_back);
  }
  uint64_t untouched = 7;
  EXPECT_EQ(ReadId3TransportStreamTimestamp(tag + kId3TimestampTemplateSize, 4, untouched), -1);
  EXPECT_EQ(untouched, 7u);
}

TEST(MpegAudioFrameSamples, RateAndSamplesPerVersionAndLayer) {
  struct Case {
    uint8_t header[3];
    bool valid;
    uint32_t rate, samples;
  } cases[] = {
      {{0xFF, 0xFB, 0x94}, true, 48000, 1152},  // MPEG-1 Layer III
      {{0xFF, 0xFD, 0x94}, true, 48000, 1152},  // MPEG-1 Layer II
      {{0xFF, 0xFF, 0x94}, true, 48000, 384},   // MPEG-1 Layer I
      {{0xFF, 0xF3, 0x94}, true, 24000, 576},   // MPEG-2 Layer III
      {{0xFF, 0xE3, 0x94}, true, 12000, 576},   // MPEG-2.5 Layer III
      {{0xFF, 0xEB, 0x94}, true, 12000, 576},   // reserved version reads as 2.5
      {{0xFF, 0xFB, 0x9C}, false, 0, 0},        // sampling index 3
      {{0xFF, 0xF9, 0x94}, false, 0, 0},        // layer 0
  };
  for (const Case& c : cases) {
    uint32_t rate = 0;
    uint32_t samples = 0;
    EXPECT_EQ(MpegAudioFrameSamples(c.header, 3, rate, samples), c.valid);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(samples, c.samples);
  }
  uint32_t rate = 0;
  uint32_t samples = 0;
  EXPECT_FALSE(MpegAudioFrameSamples(cases[0].header, 2, rate, samples));
}

}  // namespace
