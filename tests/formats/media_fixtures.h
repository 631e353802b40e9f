#pragma once
// Media fixtures made at test time by Debian's ffmpeg, and small readers of
// what ffmpeg writes (IVF frames, trace_headers fields, MP4 boxes, LOAS and
// ADTS framing). Header-only; nothing here is committed media.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace test {

// Runs a shell command line, standard error folded into the output.
inline RunResult Shell(const std::string& command) {
  return Run("/bin/sh", {"-c", command + " 2>&1"}, std::chrono::seconds(120));
}

inline std::string Quote(const std::string& path) { return "'" + path + "'"; }

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string text = ReadFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// ffmpeg -nostdin -v error -y <arguments> <dir/name>; the file's bytes.
inline std::vector<uint8_t> MakeWithFfmpeg(const TempDir& dir, const std::string& arguments, const std::string& name) {
  const auto made = Shell("ffmpeg -nostdin -v error -y " + arguments + " " + Quote(dir.File(name)));
  EXPECT_EQ(made.exit_code, 0) << made.output;
  return ReadBytes(dir.File(name));
}

#ifdef TARVEX_TOOLS_DIR
// MakeWithFfmpeg for arguments that read no file (lavfi sources, fixed
// options): FfmpegFixture encodes them once for every test process and
// copies the result to dir/name, whose extension picks the container when
// the arguments have no -f.
inline std::vector<uint8_t> MakeFixtureWithFfmpeg(const TempDir& dir, const std::vector<std::string>& arguments,
                                                  const std::string& name) {
  std::vector<std::string> args = {"-v", "error"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::string error;
  EXPECT_TRUE(FfmpegFixtureAt(args, dir.File(name), &error)) << error;
  return ReadBytes(dir.File(name));
}

inline std::vector<uint8_t> MakeFixtureWithFfmpeg(const TempDir& dir, const std::string& arguments,
                                                  const std::string& name) {
  return MakeFixtureWithFfmpeg(dir, SplitArguments(arguments), name);
}
#endif

// ffmpeg's trace_headers output read whole: each element of each header titled title, in
// stream order, with its bit position (counted from the NAL header byte
// over the unescaped payload) and its coded width.
struct TraceEntry {
  int64_t position = 0;
  std::string name;
  int64_t bits = 0;
  int64_t value = 0;
};
inline std::vector<std::vector<TraceEntry>> TraceHeaderEntries(const std::string& path, const std::string& title) {
  const auto traced = Shell("ffmpeg -nostdin -i " + Quote(path) + " -c copy -bsf:v trace_headers -f null -");
  EXPECT_EQ(traced.exit_code, 0) << traced.output;
  std::vector<std::vector<TraceEntry>> headers;
  std::istringstream in(traced.output);
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    const size_t tag = line.find("[trace_headers @ ");
    if (tag == std::string::npos) continue;
    std::string text = line.substr(line.find("] ", tag) + 2);
    if (text == title) {
      headers.emplace_back();
      open = true;
      continue;
    }
    std::istringstream fields(text);
    std::string position, name, bits, equals;
    int64_t value;
    if (!(fields >> position >> name >> bits >> equals >> value) || equals != "=" ||
        position.find_first_not_of("0123456789") != std::string::npos) {
      open = false;
      continue;
    }
    if (open) headers.back().push_back({std::stoll(position), name, static_cast<int64_t>(bits.size()), value});
  }
  return headers;
}

// The fields of each header that ffmpeg's trace_headers prints under title
// ("Sequence Parameter Set", ...), by name, in stream order. A name printed
// twice in one header keeps its last value.
using TraceFields = std::map<std::string, int64_t>;
inline std::vector<TraceFields> TraceHeaders(const std::string& path, const std::string& title) {
  std::vector<TraceFields> headers;
  for (const auto& entries : TraceHeaderEntries(path, title)) {
    TraceFields& fields = headers.emplace_back();
    for (const auto& entry : entries) fields[entry.name] = entry.value;
  }
  return headers;
}

// A traced position (unescaped bits from the first NAL header byte) as
// stored payload bits after the header_bytes NAL header bytes: 8 more per
// emulation-prevention byte among the bytes up to that position.
inline int64_t StoredPayloadBits(const std::vector<uint8_t>& unit, int64_t end, int64_t header_bytes) {
  const int64_t last_byte = (end - 1) / 8;
  int64_t unescaped = 0, escapes = 0, zeros = 0;
  for (size_t i = 0; i < unit.size() && unescaped <= last_byte; ++i) {
    if (zeros >= 2 && unit[i] == 3) {
      ++escapes;
      zeros = 0;
      continue;
    }
    zeros = unit[i] == 0 ? zeros + 1 : 0;
    ++unescaped;
  }
  return end - 8 * header_bytes + 8 * escapes;
}

// The slice header size in stored payload bits (after the NAL header byte)
// that a traced "Slice Header" gives for the escaped unit it was read from:
// the position after the last element (where any cabac_alignment_one_bit
// starts).
inline int64_t TracedSliceHeaderBits(const std::vector<uint8_t>& unit, const std::vector<TraceEntry>& traced) {
  int64_t end = 0;
  for (const auto& entry : traced) {
    if (entry.name != "cabac_alignment_one_bit") end = entry.position + entry.bits;
  }
  return StoredPayloadBits(unit, end, 1);
}

// The same for a traced H.265 "Slice Segment Header" (two NAL header
// bytes): the header ends with byte_alignment(), after its last
// alignment_bit_equal_to_zero, or after alignment_bit_equal_to_one when no
// zero bit follows it.
inline int64_t TracedSliceSegmentHeaderBits(const std::vector<uint8_t>& unit, const std::vector<TraceEntry>& traced) {
  int64_t end = 0;
  for (const auto& entry : traced) {
    if (entry.name == "alignment_bit_equal_to_one" || entry.name == "alignment_bit_equal_to_zero") {
      end = entry.position + entry.bits;
    }
  }
  return StoredPayloadBits(unit, end, 2);
}

// The NAL units of an Annex B stream (start codes and the zero bytes
// before them removed), split independently of the readers under test.
inline std::vector<std::vector<uint8_t>> AnnexBUnits(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> units;
  size_t start = std::string::npos;
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && stream[end - 1] == 0) --end;
        units.emplace_back(stream.begin() + start, stream.begin() + end);
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != std::string::npos) units.emplace_back(stream.begin() + start, stream.end());
  return units;
}

// The frames of an IVF file.
inline std::vector<std::vector<uint8_t>> IvfFrames(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> frames;
  if (file.size() < 32) return frames;
  size_t pos = 32;
  while (pos + 12 <= file.size()) {
    const uint32_t size = file[pos] | (file[pos + 1] << 8) | (file[pos + 2] << 16) | (uint32_t(file[pos + 3]) << 24);
    pos += 12;
    if (pos + size > file.size()) break;
    frames.emplace_back(file.begin() + pos, file.begin() + pos + size);
    pos += size;
  }
  return frames;
}

// The payload of the first box of a four-character type anywhere in an MP4
// file (found by its type bytes; fine for files made by the tests).
inline std::vector<uint8_t> FindBoxPayload(const std::vector<uint8_t>& file, const std::string& type) {
  for (size_t i = 4; i + 4 <= file.size(); ++i) {
    if (std::equal(type.begin(), type.end(), file.begin() + i)) {
      const uint32_t size = (uint32_t(file[i - 4]) << 24) | (file[i - 3] << 16) | (file[i - 2] << 8) | file[i - 1];
      if (size >= 8 && i - 4 + size <= file.size()) {
        return std::vector<uint8_t>(file.begin() + i + 4, file.begin() + i - 4 + size);
      }
    }
  }
  return {};
}

// The AudioMuxElements of a LOAS stream (sync word 0x2B7, 13-bit length).
inline std::vector<std::vector<uint8_t>> LoasElements(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> elements;
  size_t pos = 0;
  while (pos + 3 <= file.size()) {
    if (file[pos] != 0x56 || (file[pos + 1] & 0xE0) != 0xE0) {
      ADD_FAILURE() << "no LOAS sync at " << pos;
      break;
    }
    const size_t length = ((file[pos + 1] & 0x1F) << 8) | file[pos + 2];
    if (pos + 3 + length > file.size()) break;
    elements.emplace_back(file.begin() + pos + 3, file.begin() + pos + 3 + length);
    pos += 3 + length;
  }
  return elements;
}

// The raw frames of an ADTS stream (headers, with or without CRC, removed).
inline std::vector<std::vector<uint8_t>> AdtsPayloads(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> frames;
  size_t pos = 0;
  while (pos + 7 <= file.size()) {
    const size_t length = ((file[pos + 3] & 3) << 11) | (file[pos + 4] << 3) | (file[pos + 5] >> 5);
    const size_t header = (file[pos + 1] & 1) ? 7 : 9;
    if (length < header || pos + length > file.size()) break;
    frames.emplace_back(file.begin() + pos + header, file.begin() + pos + length);
    pos += length;
  }
  return frames;
}

}  // namespace test
