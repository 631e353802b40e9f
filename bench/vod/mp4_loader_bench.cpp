// The MP4 loader's costs: LoadInit of a 10-second clip and of a 2-hour file
// made of 720 copies of it (moov at the end), with the heap allocations of
// each; a full cursor walk of the long file per sample against a bare loop
// that reads the same stts, stsz and stco bytes with no logic; and, for
// scale, ffprobe listing the same packets.
//
//   bench_vod_mp4_loader_bench [WORKDIR]   (fixtures kept in WORKDIR when given)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/mapped_file.h"
#include "malloc_counter.h"
#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// This thread's CPU time in seconds: the machine is shared, and time spent
// waiting for a core would count against whichever loop it fell on.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Timed {
  double ns = 0;
  uint64_t allocations = 0;
};

// The best of many loads, and the allocations of one.
Timed TimeLoadInit(const MappedFile& file, int rounds) {
  Timed result;
  result.ns = 1e18;
  for (int i = 0; i < rounds; ++i) {
    bench::g_allocations = 0;
    bench::g_counting = true;
    const double start = CpuSeconds();
    {
      MP4Loader loader;
      loader.LoadInit(MemoryMP4Source(file.view, file.size));
    }
    const double elapsed = CpuSeconds() - start;
    bench::g_counting = false;
    result.allocations = bench::g_allocations;
    result.ns = std::min(result.ns, elapsed * 1e9);
  }
  return result;
}

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// A full cursor walk of every track; the sample count. Both sides of the
// ratio are functions of their own, so neither is laid out or optimized
// around the other.
[[gnu::noinline]] uint64_t WalkAll(const MP4Moov<MemoryMP4Source>& moov, uint64_t& check) {
  uint64_t samples = 0;
  for (const auto* list : {&moov.video, &moov.audio}) {
    for (const auto& trak : *list) {
      MP4SampleCursor cursor(*trak);
      Mp4Sample sample;
      while (cursor.Next(sample)) {
        check += sample.position + sample.size + sample.decode_time + sample.sync;
        ++samples;
      }
    }
  }
  return samples;
}

// The same table bytes, read with no logic: every stts, stsz and stco
// entry once.
[[gnu::noinline]] uint64_t ReadTables(const MP4Moov<MemoryMP4Source>& moov, const uint8_t* view) {
  uint64_t bare_check = 0;
  for (const auto* list : {&moov.video, &moov.audio}) {
    for (const auto& trak : *list) {
      const auto& stbl = trak->Stbl();
      const uint8_t* stts = view + stbl.stts.first_entry;
      for (uint32_t i = 0; i < stbl.stts.entry_count; ++i) bare_check += Be32(stts + 8 * i) + Be32(stts + 8 * i + 4);
      const uint8_t* stsz = view + stbl.stsz.first_entry;
      if (stbl.stsz.constant_size == 0) {
        for (uint32_t i = 0; i < stbl.stsz.sample_count; ++i) bare_check += Be32(stsz + 4 * i);
      }
      const uint8_t* stco = view + stbl.chunk_offsets.first_entry;
      for (uint32_t i = 0; i < stbl.chunk_offsets.entry_count; ++i) bare_check += Be32(stco + 4 * i);
    }
  }
  return bare_check;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  std::string dir = argc > 1 ? argv[1] : std::string();
  char made[] = "/tmp/mp4_loader_bench.XXXXXX";
  if (dir.empty()) {
    if (mkdtemp(made) == nullptr) return 1;
    dir = made;
  }
  const std::string clip = dir + "/clip.mp4";
  const std::string longer = dir + "/long.mp4";
  if (!Exists(clip) &&
      !Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 "
             "-t 10 -c:v libx264 -crf 45 -g 50 -c:a aac -b:a 16k '" + clip + "'")) {
    return 1;
  }
  if (!Exists(longer) &&
      !Shell("ffmpeg -nostdin -v error -y -stream_loop 719 -i '" + clip + "' -c copy '" + longer + "'")) {
    return 1;
  }
  MappedFile short_file, long_file;
  if (!MappedFile::OpenReadOnly(clip, short_file) || !MappedFile::OpenReadOnly(longer, long_file)) return 1;

  const Timed short_load = TimeLoadInit(short_file, 2000);
  const Timed long_load = TimeLoadInit(long_file, 2000);
  std::printf("LoadInit: clip %.1f us (%lu allocations), 2-hour file %.1f us (%lu allocations); ratio long/clip %.2f "
              "(target <= 2)\n",
              short_load.ns / 1e3, (unsigned long)short_load.allocations, long_load.ns / 1e3,
              (unsigned long)long_load.allocations, long_load.ns / short_load.ns);

  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(long_file.view, long_file.size));
  const auto& moov = loader.GetMoov();
  uint64_t samples = 0, check = 0;
  uint64_t walk_allocations = 0;
  // Best of many rounds each, so that neither side pays the page faults.
  constexpr int kRounds = 20;
  double walk = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    bench::g_allocations = 0;
    bench::g_counting = true;
    const double start = CpuSeconds();
    samples = WalkAll(moov, check);
    walk = std::min(walk, CpuSeconds() - start);
    bench::g_counting = false;
    walk_allocations = bench::g_allocations;
  }

  uint64_t bare_check = 0;
  double bare = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    const double start = CpuSeconds();
    bare_check += ReadTables(moov, long_file.view);
    bare = std::min(bare, CpuSeconds() - start);
  }
  std::printf("walk of the 2-hour file: %lu samples (%lu video tracks, %lu audio), %.2f ns per sample, "
              "%lu allocations; bare table read %.2f ns per sample; ratio %.2f (target <= 4)  [%lu %lu]\n",
              (unsigned long)samples, (unsigned long)moov.video.size(), (unsigned long)moov.audio.size(),
              walk * 1e9 / samples, (unsigned long)walk_allocations, bare * 1e9 / samples, walk / bare,
              (unsigned long)(check & 0xFF), (unsigned long)(bare_check & 0xFF));

  const auto start = std::chrono::steady_clock::now();
  Shell("ffprobe -v error -show_entries packet=dts,size -of csv '" + longer + "' > /dev/null");
  const double probe = Seconds(std::chrono::steady_clock::now() - start);
  std::printf("ffprobe listing the same packets: %.2f s; the loader's LoadInit + walk: %.3f s; ratio %.0f\n", probe,
              long_load.ns / 1e9 + walk, probe / (long_load.ns / 1e9 + walk));

  MappedFile::Close(short_file);
  MappedFile::Close(long_file);
  if (argc <= 1) Shell("rm -rf '" + dir + "'");
  return 0;
}
