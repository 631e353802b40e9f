// DASH VOD costs on the loader bench's 2-hour file (720 copies of a
// 10-second clip): the index build against a bare loop over the same stts
// and stsz entries; every segment of every track made back to back into
// one reused 64 MiB buffer, against memcpy of the same sample bytes, with
// the heap allocations per segment; and, for scale, ffmpeg cutting the
// same file into DASH with stream copy.
//
//   bench_vod_dash_vod_bench [WORKDIR]   (fixtures kept in WORKDIR when given)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/mapped_file.h"
#include "malloc_counter.h"
#include "vod/dash_vod_index.h"
#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// This thread's CPU time: the machine is shared.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

}  // namespace

int main(int argc, char** argv) {
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  std::string dir = argc > 1 ? argv[1] : std::string();
  char made[] = "/tmp/dash_vod_bench.XXXXXX";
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
  MappedFile file;
  if (!MappedFile::OpenReadOnly(longer, file)) return 1;
  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(file.view, file.size));
  const auto& moov = loader.GetMoov();

  // The index, best of several builds.
  // Best of many: the machine is shared, and a round is about a millisecond.
  constexpr int kRounds = 30;
  double build = 1e18;
  DashVodTrackIndex index;
  for (int round = 0; round < kRounds; ++round) {
    const double start = CpuSeconds();
    loader.BuildDashTrackIndex(index, 6, 6);
    build = std::min(build, CpuSeconds() - start);
  }
  uint64_t bare_check = 0;
  double bare = 1e18;
  uint64_t samples = 0;
  for (int round = 0; round < kRounds; ++round) {
    samples = 0;
    const double start = CpuSeconds();
    for (const auto* list : {&moov.video, &moov.audio}) {
      for (const auto& trak : *list) {
        const auto& stbl = trak->Stbl();
        const uint8_t* stts = file.view + stbl.stts.first_entry;
        for (uint32_t i = 0; i < stbl.stts.entry_count; ++i) bare_check += Be32(stts + 8 * i) + Be32(stts + 8 * i + 4);
        const uint8_t* stsz = file.view + stbl.stsz.first_entry;
        if (stbl.stsz.constant_size == 0) {
          for (uint32_t i = 0; i < stbl.stsz.sample_count; ++i) bare_check += Be32(stsz + 4 * i);
        }
        samples += stbl.stsz.sample_count;
      }
    }
    bare = std::min(bare, CpuSeconds() - start);
  }
  size_t spans = 0;
  for (const auto& v : index.video) spans += v ? v->segments.size() : 0;
  for (const auto& a : index.audio) spans += a ? a->segments.size() : 0;
  std::printf("index of the 2-hour file: %lu samples, %lu segments, %.2f ms; bare stts/stsz loop %.2f ms; ratio %.2f "
              "(target <= 3)  [%lu]\n",
              (unsigned long)samples, (unsigned long)spans, build * 1e3, bare * 1e3, build / bare,
              (unsigned long)(bare_check & 0xFF));

  // Every segment back to back into one buffer.
  const uint32_t capacity = 64u << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  std::memset(buffer.get(), 0, capacity);
  // The reference: the same sample bytes, each segment's copied to the
  // buffer's start.
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>> copies;
  for (bool video : {true, false}) {
    const auto& list = video ? moov.video : moov.audio;
    for (size_t i = 0; i < list.size(); ++i) {
      const DashVodTrack* record = video ? static_cast<const DashVodTrack*>(index.video[i].get())
                                         : static_cast<const DashVodTrack*>(index.audio[i].get());
      if (record == nullptr) continue;
      for (const Mp4SegmentSpan& span : record->segments) {
        MP4SampleCursor cursor(*list[i], span.cursor, span.first_sample, span.start_time);
        std::vector<std::pair<uint64_t, uint32_t>> samples_of;
        Mp4Sample sample;
        for (uint32_t k = 0; k < span.sample_count && cursor.Next(sample); ++k) {
          samples_of.emplace_back(sample.position, sample.size);
        }
        copies.push_back(std::move(samples_of));
      }
    }
  }
  uint64_t bytes = 0;
  uint64_t allocations = 0;
  double make = 1e18;
  uint64_t made_segments = 0;
  for (int round = 0; round < 3; ++round) {
    bytes = 0;
    made_segments = 0;
    bench::g_allocations = 0;
    bench::g_counting = true;
    const double start = CpuSeconds();
    for (bool video : {true, false}) {
      const size_t count = video ? index.video.size() : index.audio.size();
      for (size_t i = 0; i < count; ++i) {
        const DashVodTrack* record = video ? static_cast<const DashVodTrack*>(index.video[i].get())
                                           : static_cast<const DashVodTrack*>(index.audio[i].get());
        if (record == nullptr) continue;
        for (const Mp4SegmentSpan& span : record->segments) {
          uint32_t size = 0;
          if (video) {
            loader.MakeDashVideoSegment(i, index, span.start_time, buffer.get(), capacity, size, false);
          } else {
            loader.MakeDashAudioSegment(i, index, span.start_time, buffer.get(), capacity, size, false);
          }
          bytes += span.size;
          ++made_segments;
        }
      }
    }
    make = std::min(make, CpuSeconds() - start);
    bench::g_counting = false;
    allocations = bench::g_allocations;
  }
  double copy = 1e18;
  uint64_t copy_check = 0;
  for (int round = 0; round < 3; ++round) {
    const double start = CpuSeconds();
    for (const auto& segment : copies) {
      uint8_t* out = buffer.get();
      for (const auto& [position, size] : segment) {
        std::memcpy(out, file.view + position, size);
        out += size;
      }
      copy_check += buffer[0];
    }
    copy = std::min(copy, CpuSeconds() - start);
  }
  std::printf("segments of the 2-hour file: %lu, %.1f MB of samples; made at %.0f MB/s, memcpy of the same bytes at "
              "%.0f MB/s; ratio %.2f (target >= 0.5); allocations per segment %.2f (target 0)  [%lu]\n",
              (unsigned long)made_segments, bytes / 1e6, bytes / 1e6 / make, bytes / 1e6 / copy, copy / make,
              double(allocations) / double(made_segments ? made_segments : 1), (unsigned long)(copy_check & 0xFF));

  const auto start = std::chrono::steady_clock::now();
  Shell("mkdir -p '" + dir + "/ffdash' && ffmpeg -nostdin -v error -y -i '" + longer +
        "' -c copy -f dash '" + dir + "/ffdash/manifest.mpd'");
  const double ffmpeg = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("ffmpeg -c copy -f dash of the same file: %.2f s wall; index + every segment here: %.3f s CPU\n", ffmpeg,
              build + make);

  MappedFile::Close(file);
  if (argc <= 1) Shell("rm -rf '" + dir + "'");
  return 0;
}
