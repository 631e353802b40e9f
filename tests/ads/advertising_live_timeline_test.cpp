// MPEG-TS ad chunks placed on the live timeline: every PTS and DTS (as
// ffprobe reads them) and every PCR moves by one amount, the earliest PTS
// lands on the start asked for, across the 33-bit wrap too; bytes that are
// no whole transport stream, or carry no PTS, are left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ads/advertising_live_timeline.h"
#include "support/test_support.h"

namespace {

constexpr int64_t kWrap = int64_t{1} << 33;

struct Packet {
  int stream;
  int64_t pts;
  int64_t dts;
};

std::vector<Packet> Probe(const std::string& file) {
  const test::RunResult run = test::Run(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "packet=stream_index,pts,dts", "-of", "csv=p=0", file}, std::chrono::seconds(30));
  std::vector<Packet> packets;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    Packet p{};
    if (std::sscanf(line.c_str(), "%d,%lld,%lld", &p.stream, reinterpret_cast<long long*>(&p.pts),
                    reinterpret_cast<long long*>(&p.dts)) == 3) {
      packets.push_back(p);
    }
  }
  return packets;
}

// The PCR bases of the chunk, in packet order.
std::vector<int64_t> Pcrs(const std::string& bytes) {
  std::vector<int64_t> pcrs;
  for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) continue;
    pcrs.push_back((int64_t{p[6]} << 25) | (int64_t{p[7]} << 17) | (int64_t{p[8]} << 9) | (int64_t{p[9]} << 1) |
                   (p[10] >> 7));
  }
  return pcrs;
}

int64_t Mod(int64_t v) { return ((v % kWrap) + kWrap) % kWrap; }

TEST(AdLiveTimeline, EveryTimestampMovesByOneAmountToTheStart) {
  test::TempDir dir;
  const std::string source = dir.File("ad.ts");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixtureAt({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                                     "-f", "lavfi", "-i", "sine=duration=2", "-c:v", "libx264", "-bf", "2", "-g", "25",
                                     "-c:a", "aac", "-f", "mpegts"},
                                    source, &error))
      << error;
  const std::string original = test::ReadFile(source);
  const std::vector<Packet> before = Probe(source);
  ASSERT_GT(before.size(), 50u);
  int64_t earliest = before[0].pts;
  for (const Packet& p : before) earliest = std::min(earliest, p.pts);
  const std::vector<int64_t> pcr_before = Pcrs(original);
  ASSERT_FALSE(pcr_before.empty());

  const struct {
    const char* what;
    uint64_t start;
  } cases[] = {
      {"at the live stream's 966.032 s", 966032 * 90},
      {"at 0", 0},
      {"half a second before the clock wraps", static_cast<uint64_t>(kWrap - 45000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = original;
    ASSERT_TRUE(ShiftMpegtsChunkTimestamps(reinterpret_cast<uint8_t*>(bytes.data()),
                                           static_cast<uint32_t>(bytes.size()), c.start));
    const std::string shifted = dir.File("shifted.ts");
    test::WriteFile(shifted, bytes);
    const std::vector<Packet> after = Probe(shifted);
    ASSERT_EQ(after.size(), before.size());
    const int64_t shift = Mod(static_cast<int64_t>(c.start) - earliest);
    // ffprobe times the audio frames after the first of a PES from its PTS,
    // rounded: those may move by a tick more or less.
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].stream, before[i].stream) << i;
      EXPECT_LE(std::llabs(Mod(after[i].pts - before[i].pts - shift + 1) - 1), 1) << i;
      EXPECT_LE(std::llabs(Mod(after[i].dts - before[i].dts - shift + 1) - 1), 1) << i;
    }
    const std::vector<int64_t> pcr_after = Pcrs(bytes);
    ASSERT_EQ(pcr_after.size(), pcr_before.size());
    for (size_t i = 0; i < pcr_after.size(); ++i) EXPECT_EQ(Mod(pcr_after[i] - pcr_before[i]), shift) << i;
  }

  // Not whole packets, or packets without a PTS: unchanged.
  std::string cut = original.substr(0, 187);
  EXPECT_FALSE(ShiftMpegtsChunkTimestamps(reinterpret_cast<uint8_t*>(cut.data()), 187, 90000));
  EXPECT_EQ(cut, original.substr(0, 187));
  std::string tables = original.substr(0, 2 * 188);  // PAT and PMT
  EXPECT_FALSE(ShiftMpegtsChunkTimestamps(reinterpret_cast<uint8_t*>(tables.data()), 2 * 188, 90000));
  EXPECT_EQ(tables, original.substr(0, 2 * 188));
  EXPECT_FALSE(ShiftMpegtsChunkTimestamps(nullptr, 0, 0));
}

}  // namespace
