// Converter speed on every video packet: the access units of a 1080p
// libx264 stream made by ffmpeg at start (one packet per access unit, split
// at the access unit delimiters), turned from Annex B into length-prefixed
// units with AppendAnnexBAsLengthPrefixed and back with
// AppendLengthPrefixedAsAnnexB, each into an output buffer reused across
// packets as the encoders and decoders keep theirs. The reference, measured
// in the same run, is memcpy of the same packet bytes into a reused buffer.
// Prints ns per packet for each, the ratios (target 4 or less) and heap
// allocations per packet once the output has grown (target 0).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/nal_forms.h"
#include "malloc_counter.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_annexb;  // one access unit each
std::vector<Bytes> g_length_prefixed;
size_t g_largest = 0;

struct Result {
  double ns = 0;
  double allocations_per_packet = -1;
};
std::map<std::string, Result> g_results;

bool MakePackets() {
  char pattern[] = "/tmp/tarvex-nal-forms-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  const std::string path = std::string(pattern) + "/clip.h264";
  const std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 50 -c:v libx264 "
      "-preset veryfast -b:v 6M -pix_fmt yuv420p -x264-params aud=1:slices=4 " + path + " 2>/dev/null";
  const bool made = std::system(command.c_str()) == 0;
  std::ifstream in(path, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::system(("rm -rf " + std::string(pattern)).c_str());
  if (!made || stream.size() < 8) return false;
  // Packet boundaries: each 00 00 00 01 09 (an access unit delimiter).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 && (stream[i + 4] & 0x1F) == 9) {
      starts.push_back(i);
    }
  }
  starts.push_back(stream.size());
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    g_annexb.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                          stream.begin() + static_cast<std::ptrdiff_t>(starts[k + 1]));
    SocketBuffer lp(1 << 16, 1 << 26);
    if (!AppendAnnexBAsLengthPrefixed(lp, g_annexb.back().data(), static_cast<uint32_t>(g_annexb.back().size()))) {
      return false;
    }
    g_length_prefixed.emplace_back(lp.Data(), lp.Data() + lp.Size());
    g_largest = std::max(g_largest, g_annexb.back().size());
  }
  return g_annexb.size() > 10;
}

template <typename Convert>
void Measure(benchmark::State& state, const char* name, const std::vector<Bytes>& packets, Convert convert) {
  SocketBuffer output(1 << 16, 1 << 26);
  // The first pass grows the buffer; from then on no packet may allocate.
  for (const Bytes& packet : packets) {
    output.Clear();
    convert(output, packet);
  }
  uint64_t count = 0;
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const Bytes& packet : packets) {
      output.Clear();
      benchmark::DoNotOptimize(convert(output, packet));
      benchmark::DoNotOptimize(output.Data());
    }
    count += packets.size();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  bench::g_counting = false;
  Result& result = g_results[name];
  result.ns = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(count);
  result.allocations_per_packet = static_cast<double>(bench::g_allocations.load()) / static_cast<double>(count);
}

void BM_Memcpy(benchmark::State& state) {
  Measure(state, "memcpy", g_annexb, [](SocketBuffer& out, const Bytes& packet) {
    if (!out.Reserve(packet.size())) return false;
    std::memcpy(out.Data(), packet.data(), packet.size());
    out.SetSize(static_cast<uint32_t>(packet.size()));
    return true;
  });
}

void BM_AnnexBToLengthPrefixed(benchmark::State& state) {
  Measure(state, "annexb->length-prefixed", g_annexb, [](SocketBuffer& out, const Bytes& packet) {
    return AppendAnnexBAsLengthPrefixed(out, packet.data(), static_cast<uint32_t>(packet.size()));
  });
}

void BM_LengthPrefixedToAnnexB(benchmark::State& state) {
  Measure(state, "length-prefixed->annexb", g_length_prefixed, [](SocketBuffer& out, const Bytes& packet) {
    return AppendLengthPrefixedAsAnnexB(out, packet.data(), static_cast<uint32_t>(packet.size()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!MakePackets()) {
    std::fprintf(stderr, "could not make or split the libx264 clip (is ffmpeg installed?)\n");
    return 1;
  }
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  size_t bytes = 0;
  for (const Bytes& packet : g_annexb) bytes += packet.size();
  std::printf("%zu packets, %zu bytes, largest %zu\n", g_annexb.size(), bytes, g_largest);
  benchmark::RegisterBenchmark("Memcpy", BM_Memcpy);
  benchmark::RegisterBenchmark("AnnexBToLengthPrefixed", BM_AnnexBToLengthPrefixed);
  benchmark::RegisterBenchmark("LengthPrefixedToAnnexB", BM_LengthPrefixedToAnnexB);
  benchmark::RunSpecifiedBenchmarks();
  const double reference = g_results["memcpy"].ns;
  for (const char* name : {"annexb->length-prefixed", "length-prefixed->annexb"}) {
    const Result& r = g_results[name];
    if (r.ns <= 0 || reference <= 0) continue;
    std::printf("%s: %.1f ns/packet, memcpy %.1f ns/packet, ratio %.2f (target <= 4); heap allocations per packet: %g "
                "(target 0)\n",
                name, r.ns, reference, r.ns / reference, r.allocations_per_packet);
  }
  benchmark::Shutdown();
  return 0;
}
