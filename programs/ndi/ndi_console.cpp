#include "programs/ndi/ndi_console.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "core/base/log_pipe.h"
#include "core/base/logger.h"
#include "programs/ndi/ndi_player.h"
#include "workers/log_pipe.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"

namespace {

constexpr uint32_t kWaitMs = 1000;

NdiHandle CreateFinder(const NdiFunctionTable* table) {
  const NdiFinderSettings settings;
  NdiHandle finder = table->find_create(&settings);
  if (finder == nullptr) std::fputs("failed to create NDI finder\n", stderr);
  return finder;
}

}  // namespace

const NdiFunctionTable* StartConsoleNdiRuntime() {
  // Standard error until a log pipe (the listing worker's) is open; no
  // level was asked for, but failures are always told.
  SetLogToStandardError(true);
  if (GetLogLevel() < kLogError) SetLogLevel(kLogError);
  std::string why;
  if (!LoadNDILibraries(&why)) {
    // A listing asked of a machine without the NDI runtime: nothing of the
    // server failed, and no configured NDI input is concerned.
    LogWarning("no NDI source can be listed: the NDI runtime did not load: %s", why.c_str());
    return nullptr;
  }
  const NdiFunctionTable* table = GetNdiFunctionTable();
  if (table == nullptr) {
    LogError("failed to load NDI functions");
    UnloadNDILibraries();
    return nullptr;
  }
  if (!table->initialize()) {
    LogError("failed to init NDI lib");
    table->destroy();
    UnloadNDILibraries();
    return nullptr;
  }
  return table;
}

void StopConsoleNdiRuntime(const NdiFunctionTable* table) {
  table->destroy();
  UnloadNDILibraries();
}

bool WriteNdiSourceList(NamedPipeWriter& pipe, const NdiSource* sources, uint32_t count) {
  std::vector<std::pair<std::string, std::string>> list;
  list.reserve(count);
  for (uint32_t i = 0; sources != nullptr && i < count; ++i) {
    list.emplace_back(sources[i].ndi_name != nullptr ? sources[i].ndi_name : "",
                      sources[i].url_address != nullptr ? sources[i].url_address : "");
  }
  return pipe.WriteNdiSourceList(list);
}

int SendNdiSourceList(int32_t id) {
  // The server relays these lines into its own log: why a listing failed
  // (no NDI library, most often) is found there, not on our stdout.
  SetLogToStandardError(true);
  if (GetLogLevel() < kLogError) SetLogLevel(kLogError);
  if (!OpenLogPipe(NdiListLogPipeName(id))) std::fprintf(stderr, "failed to open ndi list log pipe id=%d\n", id);
  const NdiFunctionTable* table = StartConsoleNdiRuntime();
  if (table == nullptr) return 1;
  NdiHandle finder = CreateFinder(table);
  if (finder == nullptr) {
    StopConsoleNdiRuntime(table);
    return 1;
  }
  NamedPipeWriter pipe(NdiListPipeName(id));
  if (!pipe.Open()) {
    std::fprintf(stderr, "failed to open NDI pipe, id=%d", id);
    table->find_destroy(finder);
    StopConsoleNdiRuntime(table);
    return 1;
  }
  // The list is taken once it stayed the same for a second, or at the first
  // change seen a second or more after the start.
  const auto start = std::chrono::steady_clock::now();
  while (table->find_wait_for_sources(finder, kWaitMs)) {
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kWaitMs)) break;
  }
  uint32_t count = 0;
  const NdiSource* sources = table->find_get_current_sources(finder, &count);
  const bool sent = WriteNdiSourceList(pipe, sources, count);
  if (!sent) std::fprintf(stderr, "failed to send NDI source list, id=%d", id);
  pipe.Close();
  table->find_destroy(finder);
  StopConsoleNdiRuntime(table);
  return sent ? 0 : 1;
}

int ListNdiSources(std::atomic<bool>* stop) {
  const NdiFunctionTable* table = StartConsoleNdiRuntime();
  if (table == nullptr) return 1;
  NdiHandle finder = CreateFinder(table);
  if (finder == nullptr) {
    StopConsoleNdiRuntime(table);
    return 1;
  }
  bool first = true;
  while (!stop->load()) {
    if (table->find_wait_for_sources(finder, kWaitMs)) {
      first = false;
      uint32_t count = 0;
      const NdiSource* sources = table->find_get_current_sources(finder, &count);
      if (sources != nullptr && count > 0) {
        std::printf("\nFound %d NDI sources:\n", static_cast<int>(count));
        for (uint32_t i = 0; i < count; ++i) {
          std::printf("    %s    %s\n", sources[i].ndi_name != nullptr ? sources[i].ndi_name : "(null)",
                      sources[i].url_address != nullptr ? sources[i].url_address : "(null)");
        }
      } else {
        std::printf("\nFound no NDI sources.\n");
      }
    } else if (first) {
      std::printf("Found no NDI sources.\n");
      first = false;
    }
    std::fflush(stdout);
  }
  table->find_destroy(finder);
  StopConsoleNdiRuntime(table);
  return 0;
}

int ShowNdiFrames(const std::string& ndi_name, std::atomic<bool>* stop) {
  const NdiFunctionTable* table = StartConsoleNdiRuntime();
  if (table == nullptr) return 1;
  const NdiReceiverSettings settings = NdiReceiverFor(ndi_name);
  NdiHandle receiver = table->recv_create(&settings);
  if (receiver == nullptr) {
    std::fprintf(stderr, "failed to create NDI receiver, ndi_name=%s\n", ndi_name.c_str());
    StopConsoleNdiRuntime(table);
    return 1;
  }
  bool seen_video = false;
  bool seen_audio = false;
  int64_t video_timecode = 0, video_timestamp = 0, audio_timecode = 0, audio_timestamp = 0;
  while (!stop->load()) {
    NdiVideoFrame video;
    NdiAudioFrameReceived audio;
    const int type = table->recv_capture(receiver, &video, &audio, nullptr, kWaitMs);
    if (type == kNdiFrameVideo) {
      const int64_t sync = seen_audio ? (audio_timestamp - video.timestamp) * 1000 / 10000000 : 0;
      std::printf("video: timecode=%" PRId64 "(%" PRId64 ") timestamp=%" PRId64 "(%" PRId64 ") av_sync_ms=%" PRId64
                  " fps=%d/%d format_type=%d\n",
                  video.timecode, video.timecode - video_timecode, video.timestamp, video.timestamp - video_timestamp,
                  sync, video.frame_rate_n, video.frame_rate_d, video.frame_format_type);
      video_timecode = video.timecode;
      video_timestamp = video.timestamp;
      seen_video = true;
      table->recv_free_video(receiver, &video);
    } else if (type == kNdiFrameAudio) {
      const int64_t sync = seen_video ? (audio.timestamp - video_timestamp) * 1000 / 10000000 : 0;
      std::printf("audio: timecode=%" PRId64 "(%" PRId64 ") timestamp=%" PRId64 "(%" PRId64 ") av_sync_ms=%" PRId64
                  " no_samples=%d sample_rate=%d\n",
                  audio.timecode, audio.timecode - audio_timecode, audio.timestamp, audio.timestamp - audio_timestamp,
                  sync, audio.samples, audio.sample_rate);
      audio_timecode = audio.timecode;
      audio_timestamp = audio.timestamp;
      seen_audio = true;
      table->recv_free_audio(receiver, &audio);
    } else if (type == kNdiFrameNone) {
      std::printf("No data received.\n");
    } else {
      std::printf("frame_type=%d\n", type);
    }
    std::fflush(stdout);
  }
  table->recv_destroy(receiver);
  StopConsoleNdiRuntime(table);
  return 0;
}
