// Slice header reading speed: every slice NAL unit of a 1080p libx264 clip
// (CABAC, B frames, weighted P, 4 slices per picture) and of a CAVLC
// Baseline clip, read with AvcSyntaxParser::ReadSliceHeader, and every
// slice segment of a 1080p libx265 clip (4 slices per picture, B frames,
// wavefront entry points) read with HevcSyntaxParser::ReadSliceSegmentHeader;
// all made by ffmpeg at start. The reference, measured in the same run, is
// a bare loop that reads the same header_bit_size bits of the same stored
// bytes one bit at a time, skipping emulation-prevention bytes and deciding
// nothing. Prints ns per slice for both and the ratio (ours over the loop;
// target 3 or less), and heap allocations per call (target 0).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/avc_syntax_parser.h"
#include "formats/hevc_syntax_parser.h"
#include "formats/nal_unit_stream_reader.h"
#include "malloc_counter.h"

namespace {

struct Clip {
  std::vector<uint8_t> stream;
  std::unique_ptr<AvcSyntaxParser> parser;        // H.264
  std::unique_ptr<HevcSyntaxParser> hevc_parser;  // H.265
  std::vector<NalUnit> slices;
  std::vector<uint64_t> header_bits;
};

std::map<std::string, Clip> g_clips;
struct Result {
  double parser_ns = 0;
  double loop_ns = 0;
  double allocations_per_call = -1;
};
std::map<std::string, Result> g_results;

bool ReadHevcClip(const std::string& name, Clip clip) {
  clip.hevc_parser = std::make_unique<HevcSyntaxParser>();
  NalUnitStreamReader reader(NalUnitCodec::H265, 0, clip.stream.data(), clip.stream.size());
  NalUnit nalu;
  int32_t id = 0;
  while (reader.ReadNext(&nalu) == NalReadStatus::Ok) {
    if (nalu.type() == 33) clip.hevc_parser->ReadSeqParameterSet(nalu, &id);
    if (nalu.type() == 34) clip.hevc_parser->ReadPicParameterSet(nalu, &id);
    if (!nalu.is_vcl_unit()) continue;
    HevcSliceSegmentHeader header;
    if (clip.hevc_parser->ReadSliceSegmentHeader(nalu, &header) != SyntaxParseStatus::Ok) return false;
    clip.slices.push_back(nalu);
    clip.header_bits.push_back(static_cast<uint64_t>(header.header_bit_size));
  }
  if (clip.slices.empty()) return false;
  g_clips[name] = std::move(clip);
  return true;
}

bool MakeClip(const std::string& name, const std::string& arguments, bool hevc = false) {
  char pattern[] = "/tmp/tarvex-slice-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  const std::string path = std::string(pattern) + (hevc ? "/clip.hevc" : "/clip.h264");
  const std::string command = "ffmpeg -nostdin -v error -y " + arguments + (hevc ? " -c:v libx265" : " -c:v libx264") +
                              " -pix_fmt yuv420p " + path + " 2>/dev/null";
  const bool made = std::system(command.c_str()) == 0;
  std::ifstream in(path, std::ios::binary);
  Clip clip;
  clip.stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::system(("rm -rf " + std::string(pattern)).c_str());
  if (!made || clip.stream.empty()) return false;
  if (hevc) return ReadHevcClip(name, std::move(clip));
  clip.parser = std::make_unique<AvcSyntaxParser>();
  NalUnitStreamReader reader(NalUnitCodec::H264, 0, clip.stream.data(), clip.stream.size());
  NalUnit nalu;
  int32_t id = 0;
  while (reader.ReadNext(&nalu) == NalReadStatus::Ok) {
    if (nalu.type() == 7) clip.parser->ReadSeqParameterSet(nalu, &id);
    if (nalu.type() == 8) clip.parser->ReadPicParameterSet(nalu, &id);
    if (!nalu.is_coded_slice()) continue;
    AvcSliceHeader header;
    if (clip.parser->ReadSliceHeader(nalu, &header) != SyntaxParseStatus::Ok) return false;
    clip.slices.push_back(nalu);
    clip.header_bits.push_back(header.header_bit_size);
  }
  if (clip.slices.empty()) return false;
  g_clips[name] = std::move(clip);
  return true;
}

// The same bits, one at a time, emulation prevention skipped.
inline uint32_t ReadBitsBare(const uint8_t* p, uint64_t size, uint64_t bits) {
  uint32_t sink = 0;
  int zeros = 0;
  uint64_t i = 0;
  while (bits > 0 && i < size) {
    uint8_t byte = p[i++];
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      bits = bits > 8 ? bits - 8 : 0;  // counted in stored bits, as the parser counts
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    for (int b = 7; b >= 0 && bits > 0; --b, --bits) sink = (sink << 1) ^ ((byte >> b) & 1);
  }
  return sink;
}

double NsPerSlice(std::chrono::steady_clock::duration elapsed, uint64_t slices) {
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(slices);
}

void BM_ReadSliceHeader(benchmark::State& state, const char* name) {
  const Clip& clip = g_clips.at(name);
  uint64_t calls = 0;
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (clip.hevc_parser) {
      // As the sample encryption reads them: a header on the stack per unit.
      for (const NalUnit& nalu : clip.slices) {
        HevcSliceSegmentHeader header;
        benchmark::DoNotOptimize(clip.hevc_parser->ReadSliceSegmentHeader(nalu, &header));
        benchmark::DoNotOptimize(header.header_bit_size);
      }
    } else {
      for (const NalUnit& nalu : clip.slices) {
        AvcSliceHeader header;
        benchmark::DoNotOptimize(clip.parser->ReadSliceHeader(nalu, &header));
        benchmark::DoNotOptimize(header.header_bit_size);
      }
    }
    calls += clip.slices.size();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  bench::g_counting = false;
  Result& result = g_results[name];
  result.parser_ns = NsPerSlice(elapsed, calls);
  result.allocations_per_call = static_cast<double>(bench::g_allocations.load()) / static_cast<double>(calls);
}

void BM_BareBitLoop(benchmark::State& state, const char* name) {
  const Clip& clip = g_clips.at(name);
  uint64_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < clip.slices.size(); ++i) {
      const NalUnit& nalu = clip.slices[i];
      benchmark::DoNotOptimize(ReadBitsBare(nalu.payload(), nalu.payload_size(), clip.header_bits[i]));
    }
    calls += clip.slices.size();
  }
  g_results[name].loop_ns = NsPerSlice(std::chrono::steady_clock::now() - start, calls);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!MakeClip("1080p-cabac-b-weighted-4slices",
                "-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 25 -x264-params slices=4:weightp=2:bframes=3") ||
      !MakeClip("cavlc-baseline", "-f lavfi -i testsrc=size=640x360:rate=25 -frames:v 50 -profile:v baseline") ||
      !MakeClip("hevc-1080p-b-4slices",
                "-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 12 -x265-params "
                "log-level=error:slices=4:bframes=3:ref=4:weightp=1:weightb=1",
                true)) {
    std::fprintf(stderr, "could not make or read the libx264 / libx265 clips (is ffmpeg installed?)\n");
    return 1;
  }
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  for (const auto& [name, clip] : g_clips) {
    const char* label = name.c_str();
    benchmark::RegisterBenchmark(("BareBitLoop/" + name).c_str(), BM_BareBitLoop, label);
    benchmark::RegisterBenchmark(("ReadSliceHeader/" + name).c_str(), BM_ReadSliceHeader, label);
    std::printf("%s: %zu slices\n", label, clip.slices.size());
  }
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [name, r] : g_results) {
    if (r.parser_ns <= 0 || r.loop_ns <= 0) continue;
    std::printf("%s: ReadSliceHeader %.1f ns/slice, bare bit loop %.1f ns/slice, ratio %.2f (target <= 3); "
                "heap allocations per call: %g\n",
                name.c_str(), r.parser_ns, r.loop_ns, r.parser_ns / r.loop_ns, r.allocations_per_call);
  }
  benchmark::Shutdown();
  return 0;
}
