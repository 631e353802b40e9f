#include "formats/mpeg2ts_mux.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "formats/ts_parse.h"

using namespace Mpeg2tsMux;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kAud = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01};
const Bytes kStart = {0x00, 0x00, 0x00, 0x01};

// A length-prefixed access unit of NAL units of the given sizes; each unit's
// first byte is its type, the rest a counter pattern.
Bytes AccessUnit(const std::vector<std::pair<uint8_t, uint32_t>>& units) {
  Bytes au;
  uint8_t fill = 0;
  for (const auto& [type, size] : units) {
    au.push_back(static_cast<uint8_t>(size >> 24));
    au.push_back(static_cast<uint8_t>(size >> 16));
    au.push_back(static_cast<uint8_t>(size >> 8));
    au.push_back(static_cast<uint8_t>(size));
    for (uint32_t i = 0; i < size; ++i) au.push_back(i == 0 ? type : ++fill);
  }
  return au;
}

// What the elementary stream must look like: the lead, then the kept units
// joined by start codes.
Bytes AnnexB(const Bytes& lead, const Bytes& au, bool drop_delimiters) {
  Bytes out = lead;
  bool first = true;
  for (size_t at = 0; at < au.size();) {
    const uint32_t length = (au[at] << 24) | (au[at + 1] << 16) | (au[at + 2] << 8) | au[at + 3];
    const uint8_t* nal = au.data() + at + 4;
    at += 4 + length;
    if (drop_delimiters && length > 0 && (nal[0] & 0x1F) == 9) continue;
    if (!first) out.insert(out.end(), kStart.begin(), kStart.end());
    first = false;
    out.insert(out.end(), nal, nal + length);
  }
  return out;
}

struct Output {
  Bytes buffer = Bytes(188 * 1000, 0xAB);
  uint32_t position = 0;
  uint8_t counter = 0;
  uint32_t capacity() const { return static_cast<uint32_t>(buffer.size()); }
  tstest::TsStream Parse() const { return tstest::Parse(buffer.data(), position); }
};

TEST(Mpeg2tsMux, SmallAvcUnitFillsExactlyOnePacket) {
  const Bytes au = AccessUnit({{0x41, 20}});
  for (const int64_t composition : {0, 40}) {
    Output out;
    out.counter = 5;
    WriteAvcPes(out.buffer.data(), out.capacity(), out.position, au.data(), static_cast<uint32_t>(au.size()),
                out.counter, kVideoPid, false, 1000, composition, 1000, nullptr, 0);
    ASSERT_EQ(out.position, 188u);
    EXPECT_EQ(out.counter, 6);
    const uint8_t* p = out.buffer.data();
    EXPECT_EQ(p[0], 0x47);
    EXPECT_EQ(p[1], 0x41);
    EXPECT_EQ(p[2], 0x00);
    EXPECT_EQ(p[3], 0x35);
    // 4 + (8 + n) + 14 + 10 + 20 = 188 with PTS only; the DTS takes 5 of n.
    const uint32_t stuffing = composition == 0 ? 132 : 127;
    EXPECT_EQ(p[4], 7 + stuffing);
    EXPECT_EQ(p[5], 0x10);  // PCR, not random access
    const uint8_t* pes = p + 4 + 8 + stuffing;
    EXPECT_EQ(pes[3], 0xE0);
    EXPECT_EQ((pes[4] << 8) | pes[5], composition == 0 ? 38 : 43);
    const auto ts = out.Parse();
    ASSERT_EQ(ts.pes.size(), 1u);
    EXPECT_EQ(ts.packets[0].pcr, 90000u * 300);
    EXPECT_EQ(ts.pes[0].dts, composition == 0 ? ~0ull : 90000u);
    EXPECT_EQ(ts.pes[0].pts, composition == 0 ? 90000u : 93600u);
    EXPECT_EQ(ts.pes[0].payload, AnnexB(kAud, au, true));
  }
}

// Units of many sizes, with delimiters, over key and non-key frames: the
// stream is well formed, ends at a packet end, and carries exactly the
// Annex-B bytes; start codes split over packets wherever they fall.
TEST(Mpeg2tsMux, VideoUnitsOfEverySizeRoundTrip) {
  Bytes prefix = kAud;
  const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC}, pps = {0x68, 0xEE, 0x3C, 0x80};
  prefix.insert(prefix.end(), sps.begin(), sps.end());
  prefix.insert(prefix.end(), kStart.begin(), kStart.end());
  prefix.insert(prefix.end(), pps.begin(), pps.end());
  prefix.insert(prefix.end(), kStart.begin(), kStart.end());

  std::mt19937 random(7);
  int splits = 0;
  for (int round = 0; round < 400; ++round) {
    const bool avc = round % 2 == 0;
    const bool key = round % 3 == 0;
    // A low-latency part's first frame: the prefix without random access.
    const bool with_prefix = !key && round % 4 == 1;
    std::vector<std::pair<uint8_t, uint32_t>> units;
    if (avc && round % 5 == 0) units.push_back({0x09, 2});
    const int count = 1 + random() % 4;
    for (int i = 0; i < count; ++i) {
      const uint32_t size = round < 200 ? 140 + random() % 60 : random() % 1000;
      units.push_back({static_cast<uint8_t>(key && i == 0 ? 0x65 : 0x41), size});
    }
    if (avc && round % 7 == 0) units.push_back({0x09, 2});
    const Bytes au = AccessUnit(units);
    Output out;
    out.counter = static_cast<uint8_t>(round % 16);
    const int64_t composition = round % 4 == 0 ? 0 : 80;
    if (avc) {
      WriteAvcPes(out.buffer.data(), out.capacity(), out.position, au.data(), static_cast<uint32_t>(au.size()),
                  out.counter, kVideoPid, key, 4000 + round, composition, 1000, prefix.data(),
                  static_cast<uint32_t>(prefix.size()), with_prefix);
    } else {
      const Bytes hevc_prefix(prefix.begin() + 10, prefix.end());
      WriteHevcPes(out.buffer.data(), out.capacity(), out.position, au.data(), static_cast<uint32_t>(au.size()),
                   out.counter, kVideoPid, key, 4000 + round, composition, 1000, hevc_prefix.data(),
                   static_cast<uint32_t>(hevc_prefix.size()), with_prefix);
    }
    const auto ts = out.Parse();
    ASSERT_FALSE(HasFailure()) << "round " << round;
    ASSERT_EQ(ts.pes.size(), 1u);
    const Bytes lead = key || with_prefix ? (avc ? prefix : Bytes(prefix.begin() + 10, prefix.end())) : (avc ? kAud : kStart);
    ASSERT_EQ(ts.pes[0].payload, AnnexB(lead, au, avc)) << "round " << round;
    EXPECT_EQ(ts.pes[0].header_size, composition == 0 ? 14u : 19u);
    EXPECT_TRUE(ts.packets[0].has_pcr);
    EXPECT_EQ(ts.packets[0].random_access, key);
    for (size_t i = 1; i < ts.packets.size(); ++i) EXPECT_FALSE(ts.packets[i].has_pcr);
    EXPECT_EQ(out.counter, (round + ts.packets.size()) % 16);
    // Where a packet ends 1 to 3 bytes into a start code, the rest opens the next.
    const Bytes& es = ts.pes[0].payload;
    uint32_t packet_end = 188 - ts.packets[0].payload_offset - ts.pes[0].header_size;
    for (size_t i = 1; i < ts.packets.size(); ++i) {
      for (int k = 1; k <= 3; ++k) {
        if (packet_end >= static_cast<uint32_t>(k) && packet_end + 4 - k <= es.size() &&
            std::equal(kStart.begin(), kStart.end(), es.begin() + packet_end - k) && packet_end > lead.size()) {
          ++splits;
        }
      }
      packet_end += 188 - ts.packets[i].payload_offset;
    }
    // The advance helper counts the same packets (it knows key frames'
    // prefixes only).
    if (with_prefix) continue;
    uint8_t advanced = static_cast<uint8_t>(round % 16);
    if (avc) {
      AdvanceVideoContinuity(au.data(), static_cast<uint32_t>(au.size()), advanced, key, composition != 0,
                             static_cast<uint32_t>(prefix.size()));
    } else {
      AdvanceContinuity(static_cast<uint32_t>(au.size()), advanced, key, composition != 0,
                        static_cast<uint32_t>(prefix.size() - 10));
    }
    EXPECT_EQ(advanced, out.counter) << "round " << round;
  }
  EXPECT_GT(splits, 10);
}

TEST(Mpeg2tsMux, StartCodeSplitAtThePacketEnd) {
  // Non-key AVC, PTS only: the first packet carries 184 - 8 - 14 = 162 bytes:
  // 10 of delimiter and the first unit's bytes; a first unit of 152 - k bytes
  // leaves k bytes of the following start code in the packet.
  for (uint32_t k = 1; k <= 3; ++k) {
    const Bytes au = AccessUnit({{0x41, 152 - k}, {0x41, 300}});
    Output out;
    WriteAvcPes(out.buffer.data(), out.capacity(), out.position, au.data(), static_cast<uint32_t>(au.size()),
                out.counter, kVideoPid, false, 0, 0, 90000, nullptr, 0);
    const uint8_t* first = out.buffer.data();
    for (uint32_t i = 0; i < k; ++i) EXPECT_EQ(first[188 - k + i], i + 1 == 4 ? 1 : 0) << k;
    const uint8_t* second = out.buffer.data() + 188;
    const auto ts = out.Parse();
    const uint32_t at = ts.packets[1].payload_offset;
    const Bytes rest(second + at, second + at + 4 - k);
    Bytes expected(kStart.begin() + k, kStart.end());
    EXPECT_EQ(rest, expected) << k;
    EXPECT_EQ(ts.pes[0].payload, AnnexB(kAud, au, true));
  }
}

TEST(Mpeg2tsMux, PcrEvery40MsAt1000Kbits) {
  const Bytes au = AccessUnit({{0x65, 20000}});
  Output out;
  uint64_t pcr = 27000000;
  WriteAvcPes27MHz(out.buffer.data(), out.capacity(), out.position, au.data(), static_cast<uint32_t>(au.size()),
                   out.counter, kVideoPid, true, 2000, 0, 1000, kAud.data(), static_cast<uint32_t>(kAud.size()),
                   pcr, 1080000, 1000);
  const auto ts = out.Parse();
  ASSERT_FALSE(HasFailure());
  std::vector<size_t> with_pcr;
  for (size_t i = 0; i < ts.packets.size(); ++i) {
    if (ts.packets[i].has_pcr) with_pcr.push_back(i);
  }
  ASSERT_GE(with_pcr.size(), 3u);
  EXPECT_EQ(with_pcr[0], 0u);
  EXPECT_EQ(ts.packets[0].pcr, 27000000u);
  // 188 x 27 = 5076 bytes, the first packet start at least 5000 bytes in.
  EXPECT_EQ(with_pcr[1], 27u);
  EXPECT_EQ(ts.packets[27].pcr, 27000000u + 5076u * 216000 / 1000);
  EXPECT_EQ(with_pcr[2], 54u);
  EXPECT_EQ(pcr, ts.packets[with_pcr.back()].pcr);
  EXPECT_EQ(ts.pes[0].payload, AnnexB(kAud, au, true));

  EXPECT_THROW(WriteAvcPes27MHz(out.buffer.data(), out.capacity(), out.position, au.data(),
                                static_cast<uint32_t>(au.size()), out.counter, kVideoPid, true, 0, 0, 1000,
                                nullptr, 0, pcr, 1080000, 0),
               InvalidMPEG2TSUsageException);
}

TEST(Mpeg2tsMux, LongPesHasLengthZeroAndCountersWrap) {
  const Bytes payload(70000, 0x5A);
  Output out;
  out.buffer.resize(188 * 400);
  out.counter = 15;
  WritePes(out.buffer.data(), out.capacity(), out.position, payload.data(), static_cast<uint32_t>(payload.size()),
           out.counter, kVideoPid, true, true, true, 9000, 9000);
  const auto ts = out.Parse();
  ASSERT_EQ(ts.pes.size(), 1u);
  EXPECT_EQ(ts.pes[0].packet_length, 0u);
  EXPECT_EQ(ts.pes[0].payload, payload);
  EXPECT_EQ(ts.packets[0].counter, 15);
  EXPECT_EQ(ts.packets[1].counter, 0);

  // 65526 payload bytes + 8 = 65534 is still written.
  const Bytes edge(65526, 0x5A);
  Output out2;
  out2.buffer.resize(188 * 400);
  WritePes(out2.buffer.data(), out2.capacity(), out2.position, edge.data(), static_cast<uint32_t>(edge.size()),
           out2.counter, kVideoPid, true, false, false, 9000, 9000);
  EXPECT_EQ(out2.Parse().pes[0].packet_length, 65534u);
}

TEST(Mpeg2tsMux, BufferOneByteShortThrowsWithCapacityAndNeed) {
  const Bytes au = AccessUnit({{0x41, 400}});  // three packets
  Output out;
  out.position = 188;
  out.counter = 3;
  try {
    WriteAvcPes(out.buffer.data(), 188 * 4 - 1, out.position, au.data(), static_cast<uint32_t>(au.size()),
                out.counter, kVideoPid, false, 0, 0, 1000, nullptr, 0);
    FAIL() << "no exception";
  } catch (const BufferTooSmallMPEG2TSException& e) {
    EXPECT_EQ(e.available, 188u * 4 - 1);
    EXPECT_EQ(e.needed, 188u * 4);
  }
  EXPECT_EQ(out.position, 188u);  // the caller's position is not moved
  EXPECT_EQ(out.counter, 5);      // the two packets written keep their advance

  uint32_t position = 0;
  uint8_t counter = 0;
  const Bytes frame(10, 1);
  EXPECT_THROW(WriteAudioPes(out.buffer.data(), 187, position, frame.data(), 10, counter, kAudioPid, false, 0, 0,
                             1000, nullptr, 0, nullptr),
               BufferTooSmallMPEG2TSException);
  EXPECT_EQ(counter, 0);
}

TEST(Mpeg2tsMux, UnitsWithNothingToWriteOrBadLengths) {
  struct Case {
    const char* name;
    Bytes au;
    bool avc;
    bool invalid;  // else buffer too small
  } cases[] = {
      {"empty", {}, true, true},
      {"empty hevc", {}, false, true},
      {"delimiters only", AccessUnit({{0x09, 2}, {0x09, 2}}), true, true},
      {"length past the end", {0, 0, 0, 9, 0x41, 1, 2}, true, false},
      {"short length field", {0, 0, 0, 1, 0x41, 0, 0}, false, false},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x41}, true, false},
  };
  for (const auto& c : cases) {
    Output out;
    out.counter = 9;
    const uint8_t* data = c.au.empty() ? nullptr : c.au.data();
    auto write = [&] {
      if (c.avc) {
        WriteAvcPes(out.buffer.data(), out.capacity(), out.position, data, static_cast<uint32_t>(c.au.size()),
                    out.counter, kVideoPid, false, 0, 0, 1000, nullptr, 0);
      } else {
        WriteHevcPes(out.buffer.data(), out.capacity(), out.position, data, static_cast<uint32_t>(c.au.size()),
                     out.counter, kVideoPid, false, 0, 0, 1000, nullptr, 0);
      }
    };
    if (c.invalid) {
      EXPECT_THROW(write(), InvalidMPEG2TSUsageException) << c.name;
    } else {
      EXPECT_THROW(write(), BufferTooSmallMPEG2TSException) << c.name;
    }
    EXPECT_EQ(out.counter, 9) << c.name;
    EXPECT_EQ(out.position, 0u) << c.name;
    EXPECT_EQ(out.buffer[0], 0xAB) << c.name;
  }
  uint8_t counter = 4;
  const Bytes auds = AccessUnit({{0x09, 2}});
  AdvanceVideoContinuity(auds.data(), static_cast<uint32_t>(auds.size()), counter, false, false, 0);
  EXPECT_EQ(counter, 4);
}

TEST(Mpeg2tsMux, AudioAndOtherPayloads) {
  const Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
  std::mt19937 random(3);
  for (int round = 0; round < 200; ++round) {
    const Bytes frame(random() % 900, static_cast<uint8_t>(round));
    const bool with_prefix = round % 2 == 0;
    const bool with_pcr = round % 3 == 0;
    const bool pcr27 = round % 6 == 3;
    const int64_t composition = round % 5 == 0 ? 10 : 0;
    Output out;
    out.counter = static_cast<uint8_t>(round % 16);
    const uint64_t pcr_value = 123456789;
    WriteAudioPes(out.buffer.data(), out.capacity(), out.position, frame.data(),
                  static_cast<uint32_t>(frame.size()), out.counter, kAudioPid, with_pcr, 48000 + round,
                  composition, 48000, with_prefix ? adts.data() : nullptr, with_prefix ? 7 : 0,
                  pcr27 ? &pcr_value : nullptr);
    const auto ts = out.Parse();
    ASSERT_FALSE(HasFailure()) << round;
    ASSERT_EQ(ts.pes.size(), 1u);
    Bytes expected = with_prefix ? adts : Bytes();
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(ts.pes[0].payload, expected);
    EXPECT_EQ(ts.pes[0].stream_id, 0xC0);
    EXPECT_EQ(ts.pes[0].pts, (48000u + round + composition) * 90000 / 48000);
    EXPECT_TRUE(ts.packets[0].random_access);
    EXPECT_EQ(ts.packets[0].has_pcr, with_pcr);
    if (with_pcr) {
      EXPECT_EQ(ts.packets[0].pcr, pcr27 ? pcr_value : (48000ull + round) * 90000 / 48000 * 300);
    }
    uint8_t advanced = static_cast<uint8_t>(round % 16);
    AdvanceAudioContinuity(static_cast<uint32_t>(frame.size()), advanced, with_pcr, composition != 0, with_prefix);
    EXPECT_EQ(advanced, out.counter) << round;
  }

  // WritePes: no timestamps, then MPEG-2 video style with a PCR; the advance
  // helper agrees with the latter.
  for (uint32_t size : {0u, 100u, 167u, 168u, 175u, 176u, 500u}) {
    const Bytes payload(size, 0x33);
    Output out;
    WritePes(out.buffer.data(), out.capacity(), out.position, payload.data(), size, out.counter, kAudioPid, false,
             false, false, kNoTimestamp, kNoTimestamp);
    auto ts = out.Parse();
    ASSERT_EQ(ts.pes.size(), 1u);
    EXPECT_EQ(ts.pes[0].header_size, 9u);
    EXPECT_EQ(ts.pes[0].payload, payload);
    EXPECT_EQ(ts.packets[0].has_adaptation, size < 175) << size;

    Output video;
    WritePes(video.buffer.data(), video.capacity(), video.position, payload.data(), size, video.counter, kVideoPid,
             true, true, true, kNoTimestamp, 7000);
    ts = video.Parse();
    EXPECT_EQ(ts.pes[0].stream_id, 0xE0);
    EXPECT_TRUE(ts.packets[0].has_pcr);
    EXPECT_EQ(ts.packets[0].pcr, 7000u * 300);
    uint8_t advanced = 0;
    AdvanceMpeg2VideoContinuity(size, advanced, kNoTimestamp, false);
    EXPECT_EQ(advanced, video.counter) << size;
  }

  const Bytes subtitle(40, 0x20), klv(300, 0x06);
  Output out;
  WriteSubtitlePes(out.buffer.data(), out.capacity(), out.position, subtitle.data(), 40, out.counter, kSubtitlePid,
                   900, 900);
  uint8_t klv_counter = 0;
  WriteKlvPes(out.buffer.data(), out.capacity(), out.position, klv.data(), 300, klv_counter, kKlvFirstPid, 900,
              450);
  uint8_t bare_counter = 0;
  WriteKlvPes(out.buffer.data(), out.capacity(), out.position, klv.data(), 10, bare_counter, 0x105, kNoTimestamp,
              kNoTimestamp);
  const auto ts = out.Parse();
  ASSERT_EQ(ts.pes.size(), 3u);
  for (const auto& pes : ts.pes) {
    EXPECT_TRUE(ts.packets[pes.packets[0]].random_access);
    if (pes.pid == kSubtitlePid) {
      EXPECT_EQ(pes.stream_id, 0xBD);
      EXPECT_EQ(pes.payload, subtitle);
    } else if (pes.pid == kKlvFirstPid) {
      EXPECT_EQ(pes.stream_id, 0xFC);
      EXPECT_EQ(pes.header_size, 19u);
      EXPECT_EQ(pes.payload, klv);
    } else {
      EXPECT_EQ(pes.header_size, 9u);
      EXPECT_EQ(pes.payload, Bytes(klv.begin(), klv.begin() + 10));
    }
  }
}

TEST(Mpeg2tsMux, PesOver27MHzKeepsPcrsMonotonic) {
  const Bytes payload(30000, 0x44);
  Output out;
  uint64_t pcr = 1000;
  WritePes27MHz(out.buffer.data(), out.capacity(), out.position, payload.data(), 30000, out.counter, kAudioPid,
                false, true, 9000, 9000, pcr, 270000, 2000);
  const auto ts = out.Parse();
  ASSERT_EQ(ts.pes[0].payload, payload);
  uint64_t last = 0;
  int count = 0;
  for (const auto& packet : ts.packets) {
    if (!packet.has_pcr) continue;
    EXPECT_GE(packet.pcr, last);
    if (count > 0) {
      EXPECT_GE(packet.pcr - last, 270000u);
    }
    last = packet.pcr;
    ++count;
  }
  EXPECT_GT(count, 5);
  EXPECT_EQ(pcr, last);
}

TEST(Mpeg2tsMux, SpliceInfoPacket) {
  const Bytes section = {0xFC, 0x30, 0x11, 1, 2, 3};
  Output out;
  out.counter = 15;
  WriteSpliceInfo(out.buffer.data(), out.capacity(), out.position, section.data(), 6, out.counter, kScte35Pid);
  ASSERT_EQ(out.position, 188u);
  EXPECT_EQ(out.counter, 0);
  const Bytes head(out.buffer.begin(), out.buffer.begin() + 11);
  EXPECT_EQ(head, (Bytes{0x47, 0x41, 0x02, 0x1F, 0x00, 0xFC, 0x30, 0x11, 1, 2, 3}));
  EXPECT_TRUE(std::all_of(out.buffer.begin() + 11, out.buffer.begin() + 188, [](uint8_t b) { return b == 0xFF; }));

  // 184 bytes do not fit with the pointer field: logged, nothing written.
  const Bytes too_long(184, 0xFC);
  WriteSpliceInfo(out.buffer.data(), out.capacity(), out.position, too_long.data(), 184, out.counter, kScte35Pid);
  EXPECT_EQ(out.position, 188u);
  EXPECT_EQ(out.counter, 0);
  EXPECT_EQ(out.buffer[188], 0xAB);
  const Bytes longest(183, 0xFC);
  WriteSpliceInfo(out.buffer.data(), out.capacity(), out.position, longest.data(), 183, out.counter, kScte35Pid);
  EXPECT_EQ(out.position, 376u);
  EXPECT_THROW(WriteSpliceInfo(out.buffer.data(), 376 + 187, out.position, section.data(), 6, out.counter,
                               kScte35Pid),
               BufferTooSmallMPEG2TSException);
}

TEST(Mpeg2tsMux, TimestampConversions) {
  EXPECT_EQ(ToTicks90k(12345, 90000), 12345u);
  EXPECT_EQ(ToTicks90k(1000, 1000), 90000u);
  EXPECT_EQ(ToTicks90k(44100, 44100), 90000u);
  EXPECT_EQ(ToTicks90k(1, 48000), 1u);
  EXPECT_EQ(ToTicks90k(5, 0), 0u);
  EXPECT_TRUE(IsEarlier(1000, 1000, 89999, 90000));
  EXPECT_FALSE(IsEarlier(1000, 1000, 90000, 90000));

  // A negative composition offset at timescale 1000 still gives the right
  // 33-bit PTS.
  const Bytes au = AccessUnit({{0x41, 10}});
  Output out;
  WriteAvcPes(out.buffer.data(), out.capacity(), out.position, au.data(), static_cast<uint32_t>(au.size()),
              out.counter, kVideoPid, false, 1000, -40, 1000, nullptr, 0);
  const auto ts = out.Parse();
  EXPECT_EQ(ts.pes[0].pts, 960u * 90);
  EXPECT_EQ(ts.pes[0].dts, 1000u * 90);

  uint8_t bytes[5] = {0x21, 0, 0, 0, 0};
  WriteTimestamp(bytes, 0x1FFFFFFFFull);
  EXPECT_EQ(tstest::ReadTimestamp(bytes), 0x1FFFFFFFFull);
  EXPECT_EQ(bytes[0], 0x2F);
  EXPECT_EQ(bytes[4], 0xFF);
}

}  // namespace
