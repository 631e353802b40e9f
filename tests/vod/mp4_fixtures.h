#pragma once
// What the MP4 loader tests share: a file mapped and loaded, ffprobe's view
// of a stream's packets and extradata, and the loader's walk of a track.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/mapped_file.h"
#include "formats/media_fixtures.h"
#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"

namespace vodtest {

// A file mapped read-only and given to one loader.
struct LoadedFile {
  explicit LoadedFile(const std::string& path) {
    mapped = MappedFile::OpenReadOnly(path, file);
    EXPECT_TRUE(mapped) << path;
  }
  ~LoadedFile() { MappedFile::Close(file); }
  MemoryMP4Source Source() const { return MemoryMP4Source(file); }
  bool LoadInit() {
    if (!mapped) return false;
    try {
      loader.LoadInit(Source());
      return true;
    } catch (const BaseMP4LoaderException&) {
      return false;
    }
  }
  bool LoadSegment() {
    if (!mapped) return false;
    try {
      loader.LoadSegment(Source());
      return true;
    } catch (const BaseMP4LoaderException&) {
      return false;
    }
  }

  MappedFile file;
  bool mapped = false;
  MP4Loader loader;
};

struct ProbePacket {
  int64_t pts = 0;
  int64_t dts = 0;
  uint64_t size = 0;
  uint64_t pos = 0;
  bool key = false;
};

// ffprobe's packets of one stream ("v:0", "a:1"), edit lists ignored.
inline std::vector<ProbePacket> Probe(const std::string& path, const std::string& stream) {
  const auto probed = test::Run("/bin/sh", {"-c", "ffprobe -v error -ignore_editlist 1 -select_streams " + stream +
                                                      " -show_entries packet=pts,dts,size,pos,flags -of csv=p=0 " +
                                                      test::Quote(path)},
                                std::chrono::seconds(120));
  EXPECT_EQ(probed.exit_code, 0);
  std::vector<ProbePacket> packets;
  std::istringstream in(probed.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ProbePacket packet;
    char flags[8] = {};
    if (sscanf(line.c_str(), "%ld,%ld,%lu,%lu,%7s", &packet.pts, &packet.dts, &packet.size, &packet.pos, flags) != 5) {
      ADD_FAILURE() << "ffprobe line: " << line;
      continue;
    }
    packet.key = flags[0] == 'K';
    packets.push_back(packet);
  }
  return packets;
}

// The stream's extradata as ffprobe dumps it.
inline std::vector<uint8_t> ProbeExtradata(const std::string& path, const std::string& stream) {
  const auto probed = test::Shell("ffprobe -v error -select_streams " + stream +
                                  " -show_entries stream=extradata -show_data " + test::Quote(path));
  std::vector<uint8_t> bytes;
  std::istringstream in(probed.output);
  std::string line;
  while (std::getline(in, line)) {
    // "00000000: 1208 56e5 00                             ..V.."
    if (line.size() < 10 || line[8] != ':') continue;
    const std::string hex = line.substr(10, 40);
    std::string digits;
    for (char c : hex) {
      if (c != ' ') digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Every sample of a track, walked with the shared cursor.
inline std::vector<Mp4Sample> Walk(const MP4Trak<MemoryMP4Source>& trak) {
  std::vector<Mp4Sample> samples;
  MP4SampleCursor cursor(trak);
  Mp4Sample sample;
  while (cursor.Next(sample)) samples.push_back(sample);
  return samples;
}

// The walk of a track against ffprobe's packets of the same stream.
inline void ExpectMatchesProbe(const std::string& path, const MP4Trak<MemoryMP4Source>& trak,
                               const std::string& stream) {
  const auto packets = Probe(path, stream);
  std::vector<Mp4Sample> samples;
  try {
    samples = Walk(trak);
  } catch (const BaseMP4LoaderException&) {
    ADD_FAILURE() << stream << ": the walk threw";
    return;
  }
  ASSERT_EQ(samples.size(), packets.size()) << stream;
  ASSERT_FALSE(samples.empty()) << stream;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(stream + " sample " + std::to_string(i));
    EXPECT_EQ(int64_t(samples[i].decode_time), packets[i].dts);
    EXPECT_EQ(int64_t(int32_t(samples[i].composition_offset)), packets[i].pts - packets[i].dts);
    EXPECT_EQ(samples[i].size, packets[i].size);
    EXPECT_EQ(samples[i].position, packets[i].pos);
    EXPECT_EQ(samples[i].sync, packets[i].key);
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace vodtest
