// Pacing of a playlist playing a file, where its packets enter the live
// stream: a playlist thread plays a 1080p H.264 + AAC file into live/out
// while a reader polls the output's ring every millisecond and notes, for
// every audio and video item, its arrival on the monotonic clock against
// its decode time. The largest deviation is the spread of arrival - DTS
// over the play (a constant delay does not count); target <= 50 ms.
//
// What RTMP players see adds the sender pool's own pacing (a pass when the
// ring stores the audio frame after a video frame), the same for every
// ingest: bench/playlists/vod_playout.sh shows that end to end, beside
// ffmpeg's own -re ingest.
//
// Reference in the same run: a thread that only sleeps until each due time
// of the same cadence (video 25/s, audio 48000/1024 per s) and notes how
// late it woke, which is what the machine's scheduler allows any thread.
//
// Run by hand:  bench_playlists_playout_pacing_bench [file.mp4 ...]
// (BENCH_MEDIA names the file too; without one a 20-s file is made).
// Several files play one after the other as the entries of one block, so
// the switches between files count as well: the output's clock runs on
// across them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "playlists/server_playlist_status.h"
#include "playlists/server_playlist_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

struct Spread {
  double low = 1e300;
  double high = -1e300;
  // Decode times (ms) of the items at either end, to tell where it lies.
  double low_at = 0;
  double high_at = 0;
  size_t count = 0;
  void Add(double value, double at = 0) {
    if (value < low) {
      low = value;
      low_at = at;
    }
    if (value > high) {
      high = value;
      high_at = at;
    }
    ++count;
  }
  double Get() const { return count != 0 ? high - low : 0; }
};

bool IsMedia(RtmpBufferItemType type) {
  return type == RtmpBufferItemType::AvcKeyFrame || type == RtmpBufferItemType::AvcInterFrame ||
         type == RtmpBufferItemType::AudioFrame;
}

RtmpStreamBufferPtr OutputRing(const std::string& name) {
  LiveStreamInfoPtr info = LiveStreamManager::GetInstance().FindStream(name);
  auto* live = dynamic_cast<LiveStreamInfo*>(info.get());
  return live != nullptr ? live->GetRing() : nullptr;
}

// Sleeps until every due time of the media's cadence until stopped and
// returns the spread of its wake-up delays (ms).
Spread IdealSleeper(const std::atomic<bool>& stop, double skip_ms) {
  Spread spread;
  const Clock::time_point start = Clock::now();
  int64_t video = 0;
  int64_t audio = 0;
  while (!stop.load()) {
    const double video_ms = video * 40.0;
    const double audio_ms = audio * 1024.0 * 1000.0 / 48000.0;
    const bool is_video = video_ms <= audio_ms;
    const double due_ms = is_video ? video_ms : audio_ms;
    (is_video ? video : audio) += 1;
    std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(due_ms * 1000)));
    if (due_ms >= skip_ms) spread.Add(MsSince(start, Clock::now()) - due_ms);
  }
  return spread;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + std::min(argc, 1), argv + argc);
  std::string media = files.empty() ? "" : files.front();
  if (media.empty() && std::getenv("BENCH_MEDIA") != nullptr) media = std::getenv("BENCH_MEDIA");
  char work[] = "/tmp/playout_pacing.XXXXXX";
  const bool made_dir = media.empty() && ::mkdtemp(work) != nullptr;
  if (media.empty()) {
    if (!made_dir) return 1;
    media = std::string(work) + "/media.mp4";
    std::printf("making a 20-s 1080p file...\n");
    std::fflush(stdout);
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=20 -f lavfi -i "
        "sine=r=48000:d=20 -c:v libx264 -preset veryfast -g 50 -b:v 6M -c:a aac -shortest " +
        media;
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "ffmpeg could not make the file\n");
      return 1;
    }
  }
  if (!InitTranscoding()) {
    std::fprintf(stderr, "the codec libraries did not load\n");
    return 1;
  }
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  registry.SetRtmpSettings("h", RtmpInterfaceList(), LiveStreamSettings(), {}, AbrSettings());

  ServerPlaylistTask task;
  task.Stream = "live/out";
  task.InactivityTimeout = 1;
  ServerPlaylistBlock block;
  block.Id = "bench";
  block.Start = ParsePlaylistStartTime("2020-01-01 00:00:00");
  block.MaxIterations = 1;
  if (files.empty()) files.push_back(media);
  for (const std::string& file : files) {
    ServerPlaylistStream entry;
    entry.Type = kPlaylistStreamVod;
    entry.Source = file;
    entry.MaxIterations = 1;
    block.Streams.push_back(entry);
  }
  task.blocks.push_back(block);

  ServerPlaylistStatus status;
  ServerPlaylistThread thread(task, nullptr, nullptr, &status);
  if (!thread.Start()) return 1;

  // The output appears once the file is open.
  RtmpStreamBufferPtr ring;
  for (int i = 0; i < 10000 && !ring; ++i) {
    ring = OutputRing("live/out");
    if (!ring) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ring) {
    std::fprintf(stderr, "no output\n");
    return 1;
  }

  // The reference sleeps beside the play, under the same load.
  constexpr double kSkipMs = 1000;  // the start: opening the file, first chunk
  Spread reference;
  std::atomic<bool> stop_sleeper{false};
  std::thread sleeper([&reference, &stop_sleeper] { reference = IdealSleeper(stop_sleeper, kSkipMs); });

  Spread video;
  Spread audio;
  const Clock::time_point start = Clock::now();
  int64_t position = -1;
  RtmpBufferItemPtr item;
  bool first = true;
  double first_ms = 0;
  // Bounded: three seconds without a new item (the play ended), or half an
  // hour.
  Clock::time_point last_item = Clock::now();
  while (Clock::now() - last_item < std::chrono::seconds(3) && Clock::now() - start < std::chrono::minutes(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double now_ms = MsSince(start, Clock::now());
    int result;
    while ((result = ring->NextChecked(position, item)) == kRingItem) {
      last_item = Clock::now();
      if (!IsMedia(item->GetType())) continue;
      const double dts = static_cast<double>(item->GetTimestampMs64());
      if (first) {
        first = false;
        first_ms = now_ms;
      }
      if (now_ms - first_ms < kSkipMs) continue;
      (item->GetType() == RtmpBufferItemType::AudioFrame ? audio : video).Add(now_ms - dts, dts);
    }
    if (result == kRingOverrun) {
      std::fprintf(stderr, "the reader fell behind the ring\n");
      break;
    }
  }
  stop_sleeper = true;
  sleeper.join();
  thread.RequestStop();
  thread.Join();
  ring.reset();

  Spread all = video;
  if (audio.count != 0) {
    all.Add(audio.low, audio.low_at);
    all.Add(audio.high, audio.high_at);
  }
  std::printf("%zu video and %zu audio items; output DTS against the clock where they enter the stream, largest "
              "deviation: %.1f ms (video %.1f, audio %.1f; target <= 50); a thread only sleeping to the same "
              "cadence in the same run: %.1f ms; ratio %.2f\n",
              video.count, audio.count, all.Get(), video.Get(), audio.Get(), reference.Get(),
              reference.Get() > 0 ? all.Get() / reference.Get() : 0.0);
  std::printf("earliest item at DTS %.0f ms, latest at DTS %.0f ms; files played: %zu\n", all.low_at, all.high_at,
              files.size());
  if (made_dir) {
    std::remove(media.c_str());
    ::rmdir(work);
  }
  return video.count + audio.count > 0 ? 0 : 1;
}
