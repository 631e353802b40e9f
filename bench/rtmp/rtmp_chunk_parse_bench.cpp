// An RTMP publish replayed through an accepted connection: an H.264 + AAC
// stream (made by ffmpeg at the start, as FLV tags) cut into chunks of 128
// and 4096 bytes, fed through the connection's read seam in 64 KiB reads
// after connect, createStream and publish, so every media message goes
// through the chunk layer and the message stream's processor into the
// registered stream's ring (no other output is on). Prints MB/s, the ratio
// to memcpy of the same bytes measured in the same run, and heap
// allocations per media message once the connection is warm (aim: at most
// one, the ring item).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "flv_fixture.h"
#include "live/live_stream_info.h"
#include "malloc_counter.h"
#include "rtmp/amf0/amf0.h"
#include "rtmp/amf0/byte_order.h"
#include "rtmp/rtmp_camera.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Wire {
  Bytes bytes;  // everything after the handshake
  size_t messages = 0;
};

Wire g_wire[2];
double g_memcpy_rate[2] = {0, 0};
double g_parse_rate[2] = {0, 0};
double g_allocations[2] = {0, 0};
const uint32_t kChunkSizes[2] = {128, 4096};

void Append(Bytes& out, uint8_t cs, uint8_t type, uint32_t timestamp, const Bytes& body, uint32_t chunk_size,
            int stream_id = -1) {
  size_t at = 0;
  bool first = true;
  do {
    if (first) {
      uint8_t header[12] = {cs};
      WriteUInt24BE(header + 1, timestamp & 0xFFFFFF);
      WriteUInt24BE(header + 4, static_cast<uint32_t>(body.size()));
      header[7] = type;
      WriteUInt32LE(header + 8, stream_id >= 0 ? static_cast<uint32_t>(stream_id) : cs == 2 ? 0 : 1);
      out.insert(out.end(), header, header + 12);
    } else {
      out.push_back(static_cast<uint8_t>(0xC0 | cs));
    }
    const size_t take = std::min<size_t>(chunk_size, body.size() - at);
    out.insert(out.end(), body.begin() + at, body.begin() + at + take);
    at += take;
    first = false;
  } while (at < body.size());
}

// connect, createStream and publish of live/t.
Bytes g_publish;

Bytes Amf(const std::vector<std::string>& strings, double transaction, bool object_app) {
  Bytes body(512);
  uint8_t* cursor = body.data();
  const uint8_t* end = body.data() + body.size();
  rtmp_write_std_string(cursor, end, strings[0]);
  rtmp_write_number(cursor, end, transaction);
  if (object_app) {
    rtmp_write_object_start(cursor, end);
    rtmp_write_property_name_string(cursor, end, "app");
    rtmp_write_std_string(cursor, end, strings[1]);
    rtmp_write_object_end(cursor, end);
  } else {
    rtmp_write_null(cursor, end);
    if (strings.size() > 1) rtmp_write_std_string(cursor, end, strings[1]);
  }
  body.resize(static_cast<size_t>(cursor - body.data()));
  return body;
}

bool MakeWire() {
  Append(g_publish, 3, 20, 0, Amf({"connect", "live"}, 1, true), 128, 0);
  Append(g_publish, 3, 20, 0, Amf({"createStream"}, 2, false), 128, 0);
  Append(g_publish, 3, 20, 0, Amf({"publish", "t"}, 3, false), 128, 1);
  bench::FlvFrames frames;
  if (!bench::MakeFlvFrames("-f lavfi -i testsrc2=s=1280x720:r=30 -f lavfi -i sine=r=48000 -t 4 "
                            "-c:v libx264 -preset ultrafast -g 60 -b:v 4M -c:a aac",
                            frames)) {
    return false;
  }
  for (int k = 0; k < 2; ++k) {
    Wire& wire = g_wire[k];
    const uint32_t size = kChunkSizes[k];
    Bytes set_chunk_size = {0, 0, 0, 0};
    WriteUInt32BE(set_chunk_size.data(), size);
    Append(wire.bytes, 2, 1, 0, set_chunk_size, 128);
    // The sequence headers open every pass, as a publisher's stream starts.
    Bytes video_header = {0x17, 0, 0, 0, 0};
    video_header.insert(video_header.end(), frames.avcc.begin(), frames.avcc.end());
    Append(wire.bytes, 6, 9, 0, video_header, size);
    Bytes audio_header = {0xAF, 0};
    audio_header.insert(audio_header.end(), frames.asc.begin(), frames.asc.end());
    Append(wire.bytes, 4, 8, 0, audio_header, size);
    for (const bench::FlvFrame& frame : frames.frames) {
      Bytes body;
      if (frame.video) {
        body = {static_cast<uint8_t>(frame.key ? 0x17 : 0x27), 1, 0, 0, 0};
        WriteUInt24BE(body.data() + 2, static_cast<uint32_t>(frame.composition));
      } else {
        body = {0xAF, 1};
      }
      body.insert(body.end(), frame.data.begin(), frame.data.end());
      Append(wire.bytes, frame.video ? 6 : 4, frame.video ? 9 : 8, frame.timestamp, body, size);
      ++wire.messages;
    }
  }
  return true;
}

class ReplaySeam : public RtmpIoSeam {
 public:
  explicit ReplaySeam(const Bytes& bytes) : bytes_(bytes) {}
  Result Read(uint8_t* out, size_t room, size_t& got) override {
    if (at_ >= bytes_.size()) return kWouldBlock;
    got = std::min({room, bytes_.size() - at_, size_t{65536}});
    std::memcpy(out, bytes_.data() + at_, got);
    at_ += got;
    return kData;
  }
  Result Write(const uint8_t*, size_t length, size_t& sent) override {
    sent = length;
    return kData;
  }
  bool Done() const { return at_ >= bytes_.size(); }
  void Rewind() { at_ = 0; }

 private:
  const Bytes& bytes_;
  size_t at_ = 0;
};

void BM_ChunkParse(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const Bytes& bytes = g_wire[k].bytes;
  ReplaySeam seam(bytes);
  RTMPCamera camera(nullptr, 1000, 1);
  ReplaySeam publish(g_publish);
  camera.SetIoSeam(&publish);
  camera.SetState(RtmpConnectionState::Established);
  while (!publish.Done() && !camera.IsClosed()) camera.ReceiveChunks();
  for (int i = 0; i < 4 && camera.GetState() == RtmpConnectionState::Sending; ++i) camera.OnWritable();
  if (!LiveStreamManager::GetInstance().FindStream("live/t")) {
    state.SkipWithError("publish not registered");
    return;
  }
  camera.SetIoSeam(&seam);
  uint64_t allocations = 0, messages = 0;
  bool warm = false;
  for (auto _ : state) {
    seam.Rewind();
    const uint64_t before = bench::g_allocations.load();
    bench::g_counting = warm;
    while (!seam.Done() && !camera.IsClosed()) camera.ReceiveChunks();
    bench::g_counting = false;
    if (warm) {
      allocations += bench::g_allocations.load() - before;
      messages += g_wire[k].messages;
    }
    warm = true;
  }
  // The stream goes with its publisher (the camera's end), before the next
  // run registers it again.
  if (camera.IsClosed()) state.SkipWithError("connection closed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  g_allocations[k] = messages > 0 ? double(allocations) / double(messages) : 0;
  state.counters["MBps"] = benchmark::Counter(double(bytes.size()) / 1048576.0, benchmark::Counter::kIsIterationInvariantRate);
}

// The reference: the same bytes copied once, in reads of the same size,
// into a buffer as large as the stream (the parser copies each byte into
// its receive buffer and again into a message body).
void BM_Memcpy(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const Bytes& bytes = g_wire[k].bytes;
  Bytes target(bytes.size());
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, bytes.size() - at);
      std::memcpy(target.data() + at, bytes.data() + at, n);
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.counters["MBps"] = benchmark::Counter(double(bytes.size()) / 1048576.0, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_ChunkParse)->Arg(0)->Arg(1);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("MBps");
      if (it == run.counters.end()) continue;
      const int k = run.benchmark_name().back() == '1' ? 1 : 0;
      if (run.benchmark_name().rfind("BM_Memcpy", 0) == 0) g_memcpy_rate[k] = it->second.value;
      else g_parse_rate[k] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SetLogLevel(kLogError);
  // Streams with the ring only: the processor and the ring item are what
  // is measured.
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  registry.SetRtmpSettings("bench", RtmpInterfaceList(), LiveStreamSettings(), {}, AbrSettings());
  if (!MakeWire()) {
    std::fprintf(stderr, "cannot make the FLV fixture with ffmpeg\n");
    return 1;
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int k = 0; k < 2; ++k) {
    if (g_parse_rate[k] <= 0) continue;
    std::printf("chunk size %u: %.1f MB of chunks, %zu messages; parse %.0f MB/s, memcpy %.0f MB/s, "
                "memcpy/parse %.2f (chunks, processor and ring item); heap allocations per media message when warm: %.4f (aim: at most 1; the sequence headers opening each pass add their own)\n",
                kChunkSizes[k], g_wire[k].bytes.size() / 1048576.0, g_wire[k].messages, g_parse_rate[k],
                g_memcpy_rate[k], g_memcpy_rate[k] / g_parse_rate[k], g_allocations[k]);
  }
  benchmark::Shutdown();
  return 0;
}
