#include "formats/mpeg2ts_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "formats/mpeg2_crc32.h"

using namespace Mpeg2tsMux;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return bytes;
}

// The section of a table packet (pointer_field 0), CRC included.
Bytes Section(const uint8_t* packet) {
  EXPECT_EQ(packet[0], 0x47);
  EXPECT_EQ(packet[4], 0x00);
  const uint32_t length = 3 + (((packet[6] & 0x0F) << 8) | packet[7]);
  return Bytes(packet + 5, packet + 5 + length);
}

// A whole packet: the section, a valid CRC, 0xFF after it.
void ExpectWellFormed(const uint8_t* packet) {
  const Bytes section = Section(packet);
  EXPECT_EQ(Mpeg2Crc32(section.data(), section.size()), 0u) << "CRC";
  for (size_t i = 5 + section.size(); i < kPacketSize; ++i) ASSERT_EQ(packet[i], 0xFF) << i;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(Mpeg2tsTables, CrcOfThePatSection) {
  const Bytes pat = Hex("00 B0 0D 00 01 C1 00 00 00 01 EF FF");
  EXPECT_EQ(Mpeg2Crc32(pat.data(), pat.size()), 0x3690E23Du);
  uint8_t buffer[20] = {};
  std::copy(pat.begin(), pat.end(), buffer + 2);
  AppendCrc32(buffer, 2, 12);
  EXPECT_EQ(Bytes(buffer + 14, buffer + 18), Hex("36 90 E2 3D"));
}

TEST(Mpeg2tsTables, SegmentPatPmtForAvcAndAac) {
  uint8_t out[kPatPmtSize];
  WritePatPmt(0x1B, 0x0F, out, 7, false, nullptr, {}, nullptr, nullptr);
  Bytes pat = Hex("47 40 00 17 00 00 B0 0D 00 01 C1 00 00 00 01 EF FF 36 90 E2 3D");
  Bytes pmt = Hex("47 4F FF 17 00 02 B0 17 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 0F E1 01 F0 00 2F 44 B9 9B");
  pat.resize(kPacketSize, 0xFF);
  pmt.resize(kPacketSize, 0xFF);
  EXPECT_EQ(Bytes(out, out + kPacketSize), pat);
  EXPECT_EQ(Bytes(out + kPacketSize, out + 2 * kPacketSize), pmt);

  // The ready-made pair has the same layout with counter 0.
  const uint8_t* ready = GetPmtTemplate(0x1B, 0x0F);
  WritePatPmt(0x1B, 0x0F, out, 0, false, nullptr, {}, nullptr, nullptr);
  EXPECT_EQ(Bytes(ready, ready + kPatPmtSize), Bytes(out, out + kPatPmtSize));
  EXPECT_THROW(GetPmtTemplate(0x02, 0x0F), InvalidMPEG2TSUsageException);
  EXPECT_THROW(GetPmtTemplate(0x1B, 0x03), InvalidMPEG2TSUsageException);
  EXPECT_THROW(GetPmtTemplate(0, 0), InvalidMPEG2TSUsageException);
  uint8_t small[kPatPmtSize - 1];
  EXPECT_THROW(CopyPatPmtTemplate(small, sizeof(small), 0, 0x81), BufferTooSmallMPEG2TSException);
}

TEST(Mpeg2tsTables, SegmentPmtVariants) {
  struct Case {
    const char* name;
    uint8_t video, audio;
    bool scte35;
    Bytes subtitle;  // empty = none
    std::set<uint16_t> klv;
    Bytes codec, general;
    uint8_t section_length;
    Bytes expected_run;  // bytes that must appear in the section
  } cases[] = {
      {"audio only", 0, 0x0F, false, {}, {}, {}, {}, 18, Hex("E1 01 F0 00 0F E1 01 F0 00")},
      {"video only", 0x24, 0, false, {}, {}, {}, {}, 18, Hex("E1 00 F0 00 24 E1 00 F0 00")},
      {"scte35", 0x1B, 0x0F, true, {}, {}, {}, {}, 34,
       Hex("F0 06 05 04 43 55 45 49 1B E1 00 F0 00 0F E1 01 F0 00 86 E1 02 F0 00")},
      {"opus", 0x1B, kOpusAudioType, false, {}, {}, Hex("7F 02 80 02"), Hex("0A 04 65 6E 67 00"), 39,
       Hex("06 E1 01 F0 10 05 04 4F 70 75 73 7F 02 80 02 0A 04 65 6E 67 00")},
      {"subtitles and klv", 0x1B, 0x0F, false, Hex("59 08 65 6E 67 10 00 01 00 01"), {0x105, 0x104}, {}, {},
       23 + 15 + 22, Hex("06 E1 03 F0 0A 59 08 65 6E 67 10 00 01 00 01 06 E1 04 F0 06 05 04 4B 4C 56 41 06 E1 05 F0 06")},
  };
  for (const auto& c : cases) {
    const Mpeg2tsDescriptor subtitle(c.subtitle.data(), static_cast<uint32_t>(c.subtitle.size()));
    const Mpeg2tsDescriptor codec(c.codec.data(), static_cast<uint32_t>(c.codec.size()));
    const Mpeg2tsDescriptor general(c.general.data(), static_cast<uint32_t>(c.general.size()));
    uint8_t out[kPatPmtSize];
    WritePatPmt(c.video, c.audio, out, 3, c.scte35, c.subtitle.empty() ? nullptr : &subtitle, c.klv,
                c.general.empty() ? nullptr : &general, c.codec.empty() ? nullptr : &codec);
    ExpectWellFormed(out);
    ExpectWellFormed(out + kPacketSize);
    const Bytes section = Section(out + kPacketSize);
    EXPECT_EQ(section[2], c.section_length) << c.name;
    EXPECT_TRUE(Contains(section, c.expected_run)) << c.name;
  }
}

TEST(Mpeg2tsTables, SegmentPmtAboveOnePacketIsRefusedBeforeWriting) {
  // 15 KLV streams take 165 bytes of the section on their own.
  std::set<uint16_t> klv;
  for (uint16_t i = 0; i < 15; ++i) klv.insert(static_cast<uint16_t>(kKlvFirstPid + i));
  uint8_t out[kPatPmtSize];
  std::fill(std::begin(out), std::end(out), 0xAB);
  EXPECT_THROW(WritePatPmt(0x1B, 0x0F, out, 0, true, nullptr, klv, nullptr, nullptr),
               InvalidMPEG2TSUsageException);
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t b) { return b == 0xAB; }));

  // A descriptor block that just fits (section_length 180) is written.
  Bytes block(180 - 23 - 5, 0x42);
  const Mpeg2tsDescriptor subtitle(block.data(), static_cast<uint32_t>(block.size()));
  WritePatPmt(0x1B, 0x0F, out, 0, false, &subtitle, {}, nullptr, nullptr);
  ExpectWellFormed(out + kPacketSize);
  EXPECT_EQ(Section(out + kPacketSize)[2], 180);
  block.push_back(0x42);
  const Mpeg2tsDescriptor too_long(block.data(), static_cast<uint32_t>(block.size()));
  EXPECT_THROW(WritePatPmt(0x1B, 0x0F, out, 0, false, &too_long, {}, nullptr, nullptr),
               InvalidMPEG2TSUsageException);
}

Mpeg2tsSenderProgram Program(uint16_t number, uint16_t pmt_pid) {
  Mpeg2tsSenderProgram program;
  program.program_number = number;
  program.pmt_pid = pmt_pid;
  return program;
}

TEST(Mpeg2tsTables, SenderPatSpansPacketsOf42Programs) {
  std::vector<Mpeg2tsSenderProgram> programs;
  for (uint16_t i = 0; i < 43; ++i) programs.push_back(Program(static_cast<uint16_t>(9000 + i), 0x1000 + i));
  std::vector<uint8_t> out(2 * kPacketSize);
  uint8_t counter = 15, version = 31;

  // Not enough room: nothing is written, nothing moves.
  EXPECT_THROW(WritePat(out.data(), 2 * kPacketSize - 1, counter, 1, version, true, programs),
               BufferTooSmallMPEG2TSException);
  EXPECT_EQ(counter, 15);
  EXPECT_EQ(version, 31);

  ASSERT_EQ(WritePat(out.data(), static_cast<uint32_t>(out.size()), counter, 0x1234, version, true, programs),
            2 * kPacketSize);
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(version, 0);
  const uint8_t* first = out.data();
  const uint8_t* second = out.data() + kPacketSize;
  EXPECT_EQ(first[3] & 0x0F, 15);
  EXPECT_EQ(second[3] & 0x0F, 0);
  ExpectWellFormed(first);
  ExpectWellFormed(second);
  const Bytes s0 = Section(first), s1 = Section(second);
  EXPECT_EQ(s0.size(), 3u + 4 * 42 + 9);
  EXPECT_EQ(s1.size(), 3u + 4 * 1 + 9);
  EXPECT_EQ(Bytes(s0.begin() + 3, s0.begin() + 8), Hex("12 34 FF 00 01"));  // version 31, section 0 of 1
  EXPECT_EQ(s1[6], 1);
  EXPECT_EQ(s1[7], 1);
  // Program numbers above 8191 whole: 9000 = 0x2328, 9042 = 0x2352.
  EXPECT_EQ(Bytes(s0.begin() + 8, s0.begin() + 12), Hex("23 28 F0 00"));
  EXPECT_EQ(Bytes(s1.begin() + 8, s1.begin() + 12), Hex("23 52 F0 2A"));

  EXPECT_EQ(WritePat(out.data(), 0, counter, 1, version, false, {}), 0u);
}

TEST(Mpeg2tsTables, SenderPmtLayoutAndLimit) {
  Mpeg2tsSenderProgram program = Program(40000, 0x1FF0);
  program.max_bitrate = 500000;
  program.video.push_back({0x1B, 0x100, 250000});
  Mpeg2tsSenderAudioStream opus;
  opus.stream_type = kOpusAudioType;
  opus.pid = 0x101;
  const Bytes opus_block = Hex("7F 02 80 02");
  opus.opus_descriptor = std::make_shared<Mpeg2tsDescriptor>(opus_block.data(), 4);
  program.audio.push_back(opus);
  program.scte35.push_back({kScte35StreamType, 0x102, {}});
  program.private_data.push_back({0x06, 0x103, {}});  // empty block: left out
  program.klv.push_back({0x15, 0x104, {}});

  uint8_t out[kPacketSize];
  ASSERT_EQ(WritePmts(out, sizeof(out), 9, 2, program), kPacketSize);
  ExpectWellFormed(out);
  EXPECT_EQ(Bytes(out, out + 4), Hex("47 5F F0 19"));
  const Bytes expected = Hex(
      "02 B0 41 9C 40 C5 00 00 E1 00 F0 0B 0E 03 C0 27 10 05 04 43 55 45 49"
      " 1B E1 00 F0 05 0E 03 C0 13 88"
      " 06 E1 01 F0 0A 05 04 4F 70 75 73 7F 02 80 02"
      " 86 E1 02 F0 00"
      " 15 E1 04 F0 06 05 04 4B 4C 56 41");
  const Bytes section = Section(out);
  EXPECT_EQ(Bytes(section.begin(), section.end() - 4), expected);

  // A section of more than 183 bytes is not written.
  Mpeg2tsSenderProgram big = Program(1, 0x1000);
  const Bytes block(150, 0x11);
  big.private_data.push_back({0x06, 0x103, std::make_shared<Mpeg2tsDescriptor>(block.data(), 150)});
  big.audio.push_back({0x0F, 0x101, {}, 0, std::make_shared<Mpeg2tsDescriptor>(block.data(), 7)});
  EXPECT_EQ(WritePmts(out, sizeof(out), 0, 0, big), kPacketSize);  // 5 x 2 + 157 + 16 = 183
  ExpectWellFormed(out);
  big.audio[0].general_descriptor = std::make_shared<Mpeg2tsDescriptor>(block.data(), 8);
  std::fill(std::begin(out), std::end(out), 0xAB);
  EXPECT_EQ(WritePmts(out, sizeof(out), 0, 0, big), 0u);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_THROW(WritePmts(out, kPacketSize - 1, 0, 0, program), BufferTooSmallMPEG2TSException);
}

TEST(Mpeg2tsTables, SdtOnePacketPerServiceWithConsecutiveCounters) {
  Mpeg2tsSdtServices services;
  services[2] = {0x01, "Tarvex", "s2"};
  services[1] = {0x01, "Tarvex", "s1"};
  services[3] = {0x01, std::string(100, 'p'), std::string(59, 'n')};  // 159 bytes: left out
  std::vector<uint8_t> out(3 * kPacketSize, 0xAB);
  uint8_t counter = 15, version = 4;
  ASSERT_EQ(WriteSdt(out.data(), static_cast<uint32_t>(out.size()), counter, 1, version, true, 0x2000, services),
            2 * kPacketSize);
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(version, 5);
  EXPECT_EQ(out[2 * kPacketSize], 0xAB);
  const uint8_t* first = out.data();
  const uint8_t* second = out.data() + kPacketSize;
  EXPECT_EQ(Bytes(first, first + 4), Hex("47 40 11 1F"));
  EXPECT_EQ(Bytes(second, second + 4), Hex("47 40 11 10"));
  ExpectWellFormed(first);
  ExpectWellFormed(second);
  const Bytes s = Section(first);
  const Bytes expected = Hex(
      "42 80 1E 00 01 09 00 01 20 00 00"
      " 00 01 00 90 0D"
      " 48 0B 01 06 54 61 72 76 65 78 02 73 31");
  EXPECT_EQ(Bytes(s.begin(), s.end() - 4), expected);
  EXPECT_EQ(Section(second)[12], 0x02);  // service_id 2 second, section 1 of 1
  EXPECT_EQ(Section(second)[6], 1);

  // 158 bytes of names still fit in the packet.
  Mpeg2tsSdtServices edge;
  edge[7] = {0x01, std::string(100, 'p'), std::string(58, 'n')};
  EXPECT_EQ(WriteSdt(out.data(), kPacketSize, counter, 1, version, false, 1, edge), kPacketSize);
  ExpectWellFormed(out.data());
  EXPECT_THROW(WriteSdt(out.data(), 2 * kPacketSize - 1, counter, 1, version, false, 1, services),
               BufferTooSmallMPEG2TSException);
}

}  // namespace
