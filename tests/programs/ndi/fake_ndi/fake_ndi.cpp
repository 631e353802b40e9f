// A stand-in NDI runtime: the function table of the entries the worker
// calls, behaving as the environment says.
//   FAKE_NDI_NULL_TABLE=1     NDIlib_v4_load returns null
//   FAKE_NDI_INIT_FAIL=1      initialise returns false
//   FAKE_NDI_MISSING=a,b      table positions left null
//   FAKE_NDI_SOURCES          "name|url;name;..." announced sources (no
//                             "|": no URL address)
//   FAKE_NDI_SOURCES_FILE     a file holding that text instead (read when
//                             a finder is created)
//   FAKE_NDI_SOURCES_GONE_MS  the sources vanish this long after the finder
//                             was created
//   FAKE_NDI_VIDEO            uyvy (default), bgra, nv12 or none
//   FAKE_NDI_WIDTH/HEIGHT     320x240 by default
//   FAKE_NDI_FPS              "30000/1001" by default (frames per second)
//   FAKE_NDI_JITTER_MS        timestamps come up to this much late
//   FAKE_NDI_JUMPS            "frame:ms,..." the timestamps move ms ahead
//                             from that video frame on
//   FAKE_NDI_CHANGE_FPS_AT    video frame from which the rate is 30/1
//   FAKE_NDI_AUDIO_CHANNELS   2 by default; 0 sends no audio (FLTp, 48 kHz,
//                             1024 samples a frame)
//   FAKE_NDI_FRAMES           video frames sent before captures go empty
//   FAKE_NDI_EMPTY_MS         how long an empty capture takes (default 50)
//   FAKE_NDI_REALTIME=0       frames as fast as asked for (default paced)
//   FAKE_NDI_SEND_LOG         file each send and sender creation is
//                             appended to, one line each
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "programs/ndi/ndi_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}
long EnvInt(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

void SendLog(const std::string& line) {
  const std::string path = Env("FAKE_NDI_SEND_LOG");
  if (path.empty()) return;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

std::string FourCCText(uint32_t fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += static_cast<char>((fourcc >> (8 * i)) & 0xff);
  return text;
}

// --- finder ---

struct Finder {
  Clock::time_point created = Clock::now();
  std::vector<std::string> names, urls;
  std::vector<bool> has_url;
  std::vector<NdiSource> array;
  bool acknowledged_present = false;
  bool acknowledged = false;
};

bool SourcesPresent(const Finder& finder) {
  const long gone = EnvInt("FAKE_NDI_SOURCES_GONE_MS", -1);
  if (finder.names.empty()) return false;
  return gone < 0 || Clock::now() - finder.created < std::chrono::milliseconds(gone);
}

NdiHandle FindCreate(const NdiFinderSettings*) {
  auto* finder = new Finder;
  std::string list = Env("FAKE_NDI_SOURCES");
  const std::string file = Env("FAKE_NDI_SOURCES_FILE");
  if (!file.empty()) {
    list.clear();
    if (FILE* in = std::fopen(file.c_str(), "r")) {
      char buffer[1024];
      const size_t n = std::fread(buffer, 1, sizeof(buffer), in);
      std::fclose(in);
      list.assign(buffer, n);
      while (!list.empty() && (list.back() == '\n' || list.back() == '\r')) list.pop_back();
    }
  }
  for (const std::string& entry : Split(list, ';')) {
    if (entry.empty()) continue;
    const size_t bar = entry.find('|');
    finder->names.push_back(entry.substr(0, bar));
    finder->urls.push_back(bar == std::string::npos ? "" : entry.substr(bar + 1));
    finder->has_url.push_back(bar != std::string::npos);
  }
  return finder;
}

void FindDestroy(NdiHandle handle) { delete static_cast<Finder*>(handle); }

bool FindWait(NdiHandle handle, uint32_t timeout_ms) {
  auto* finder = static_cast<Finder*>(handle);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const bool present = SourcesPresent(*finder);
    // The first look reports a change only when there is something to see.
    if (!finder->acknowledged ? present : present != finder->acknowledged_present) {
      finder->acknowledged = true;
      finder->acknowledged_present = present;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

const NdiSource* FindGet(NdiHandle handle, uint32_t* count) {
  auto* finder = static_cast<Finder*>(handle);
  finder->array.clear();
  *count = 0;
  if (!SourcesPresent(*finder)) return nullptr;
  for (size_t i = 0; i < finder->names.size(); ++i) {
    finder->array.push_back({finder->names[i].c_str(), finder->has_url[i] ? finder->urls[i].c_str() : nullptr});
  }
  *count = static_cast<uint32_t>(finder->array.size());
  return finder->array.data();
}

// --- receiver ---

struct Receiver {
  std::string source;
  Clock::time_point created = Clock::now();
  int64_t video_index = 0;
  int64_t audio_samples = 0;
  uint32_t noise = 12345;
};

NdiHandle RecvCreate(const NdiReceiverSettings* settings) {
  auto* receiver = new Receiver;
  receiver->source = settings->source_to_connect_to.ndi_name != nullptr ? settings->source_to_connect_to.ndi_name : "";
  SendLog("receiver " + receiver->source);
  return receiver;
}

void RecvDestroy(NdiHandle handle) { delete static_cast<Receiver*>(handle); }

constexpr int64_t kBaseTime = 10000000LL * 1000;  // 1000 s in 100-ns units
constexpr int kAudioSamples = 1024;
constexpr int kAudioRate = 48000;

struct Rate {
  int n = 30000;
  int d = 1001;
};
Rate VideoRate(int64_t index) {
  Rate rate;
  const std::vector<std::string> parts = Split(Env("FAKE_NDI_FPS", "30000/1001"), '/');
  if (parts.size() == 2) {
    rate.n = std::atoi(parts[0].c_str());
    rate.d = std::atoi(parts[1].c_str());
  }
  const long change = EnvInt("FAKE_NDI_CHANGE_FPS_AT", -1);
  if (change >= 0 && index >= change) rate = Rate{30, 1};
  return rate;
}

// Nominal time of video frame index (100 ns), the rate change included.
int64_t VideoTime(int64_t index) {
  int64_t time = 0;
  const long change = EnvInt("FAKE_NDI_CHANGE_FPS_AT", -1);
  const Rate first = VideoRate(0);
  const int64_t before = change >= 0 ? std::min<int64_t>(index, change) : index;
  time = before * 10000000LL * first.d / first.n;
  if (change >= 0 && index > change) time += (index - change) * 10000000LL / 30;
  return time;
}

int64_t JumpOffset(int64_t index) {
  int64_t offset = 0;
  for (const std::string& jump : Split(Env("FAKE_NDI_JUMPS"), ',')) {
    const size_t colon = jump.find(':');
    if (colon == std::string::npos) continue;
    if (index >= std::atol(jump.substr(0, colon).c_str())) offset += std::atol(jump.substr(colon + 1).c_str()) * 10000;
  }
  return offset;
}

bool WaitUntil(const Receiver& receiver, int64_t media_time, uint32_t timeout_ms) {
  if (EnvInt("FAKE_NDI_REALTIME", 1) == 0) return true;
  const auto due = receiver.created + std::chrono::nanoseconds(media_time * 100);
  const auto limit = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (due > limit) {
    std::this_thread::sleep_until(limit);
    return false;
  }
  std::this_thread::sleep_until(due);
  return true;
}

int RecvCapture(NdiHandle handle, NdiVideoFrame* video, NdiAudioFrameReceived* audio, void*, uint32_t timeout_ms) {
  auto* receiver = static_cast<Receiver*>(handle);
  const std::string kind = Env("FAKE_NDI_VIDEO", "uyvy");
  const long frames = EnvInt("FAKE_NDI_FRAMES", -1);
  const bool video_on = kind != "none" && (frames < 0 || receiver->video_index < frames);
  const int channels = static_cast<int>(EnvInt("FAKE_NDI_AUDIO_CHANNELS", 2));
  const bool audio_on = channels > 0 && (frames < 0 || receiver->video_index < frames);
  if (!video_on && !audio_on) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(timeout_ms, EnvInt("FAKE_NDI_EMPTY_MS", 50))));
    return kNdiFrameNone;
  }
  const int64_t video_time = VideoTime(receiver->video_index);
  const int64_t audio_time = receiver->audio_samples * 10000000LL / kAudioRate;
  const bool send_audio = audio_on && (!video_on || audio_time < video_time);
  if (!WaitUntil(*receiver, send_audio ? audio_time : video_time, timeout_ms)) return kNdiFrameNone;
  if (send_audio && audio != nullptr) {
    audio->sample_rate = kAudioRate;
    audio->channels = channels;
    audio->samples = kAudioSamples;
    audio->fourcc = kNdiFourCCFltp;
    audio->channel_stride = kAudioSamples * 4;
    audio->data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(channels) * kAudioSamples, 4));
    auto* samples = reinterpret_cast<float*>(audio->data);
    for (int i = 0; i < kAudioSamples; ++i)
      samples[i] = static_cast<float>((receiver->audio_samples + i) % 100) / 100.f;
    audio->timestamp = kBaseTime + audio_time;
    audio->timecode = audio->timestamp;
    receiver->audio_samples += kAudioSamples;
    return kNdiFrameAudio;
  }
  const int64_t index = receiver->video_index++;
  const Rate rate = VideoRate(index);
  const int width = static_cast<int>(EnvInt("FAKE_NDI_WIDTH", 320));
  const int height = static_cast<int>(EnvInt("FAKE_NDI_HEIGHT", 240));
  video->width = width;
  video->height = height;
  video->frame_rate_n = rate.n;
  video->frame_rate_d = rate.d;
  video->frame_format_type = kNdiProgressive;
  size_t size = 0;
  if (kind == "bgra") {
    video->fourcc = kNdiFourCCBgra;
    video->line_stride = width * 4;
    size = static_cast<size_t>(width) * 4 * height;
  } else if (kind == "nv12") {
    video->fourcc = kNdiFourCCNv12;
    video->line_stride = width;
    size = static_cast<size_t>(width) * height * 3 / 2;
  } else {
    video->fourcc = kNdiFourCCUyvy;
    video->line_stride = width * 2;
    size = static_cast<size_t>(width) * 2 * height;
  }
  video->data = static_cast<uint8_t*>(std::malloc(size));
  // A test pattern: vertical bars that move one step a frame.
  for (size_t i = 0; i < size; ++i) {
    video->data[i] = static_cast<uint8_t>((i % 4 == 1 || i % 4 == 3) ? 32 + ((i / 64 + index) % 160) : 128);
  }
  int64_t jitter = 0;
  const long jitter_ms = EnvInt("FAKE_NDI_JITTER_MS", 0);
  if (jitter_ms > 0) {
    receiver->noise = receiver->noise * 1103515245u + 12345u;
    jitter = static_cast<int64_t>((receiver->noise >> 8) % (jitter_ms * 10000 + 1));
  }
  video->timestamp = kBaseTime + video_time + JumpOffset(index) + jitter;
  video->timecode = video->timestamp;
  return kNdiFrameVideo;
}

void FreeVideo(NdiHandle, const NdiVideoFrame* video) { std::free(video->data); }
void FreeAudio(NdiHandle, const NdiAudioFrameReceived* audio) { std::free(audio->data); }

// --- sender ---

struct Sender {
  std::string name;
  std::string full;
  NdiSource source{nullptr, nullptr};
};

NdiHandle SendCreate(const NdiSenderSettings* settings) {
  auto* sender = new Sender;
  sender->name = settings->ndi_name != nullptr ? settings->ndi_name : "";
  sender->full = "FAKE-HOST (" + sender->name + ")";
  sender->source.ndi_name = sender->full.c_str();
  SendLog("sender " + sender->name + " clock_video=" + std::to_string(settings->clock_video));
  return sender;
}
void SendDestroy(NdiHandle handle) {
  SendLog("sender destroyed");
  delete static_cast<Sender*>(handle);
}
const NdiSource* SendSource(NdiHandle handle) { return &static_cast<Sender*>(handle)->source; }

uint64_t Touch(const uint8_t* data, size_t size) {
  uint64_t sum = 0;
  for (size_t i = 0; data != nullptr && i < size; i += 61) sum += data[i];
  if (data != nullptr && size > 0) sum += data[size - 1];
  return sum;
}

void SendVideo(NdiHandle, const NdiVideoFrame* video) {
  size_t size = static_cast<size_t>(video->line_stride) * static_cast<size_t>(video->height);
  if (video->fourcc == kNdiFourCCI420 || video->fourcc == kNdiFourCCNv12) size = size * 3 / 2;
  const uint64_t sum = Touch(video->data, size);
  char line[256];
  std::snprintf(line, sizeof(line), "video %s %dx%d size=%zu timecode=%lld steady=%lld format=%d rate=%d/%d sum=%llu",
                FourCCText(video->fourcc).c_str(), video->width, video->height, size,
                static_cast<long long>(video->timecode), static_cast<long long>(SteadyNs()), video->frame_format_type,
                video->frame_rate_n, video->frame_rate_d, static_cast<unsigned long long>(sum));
  SendLog(line);
}

void SendAudio(NdiHandle, const NdiAudioFrameSent* audio) {
  const size_t size = static_cast<size_t>(audio->channel_stride) * static_cast<size_t>(audio->channels);
  const uint64_t sum = Touch(reinterpret_cast<const uint8_t*>(audio->data), size);
  char line[256];
  std::snprintf(line, sizeof(line), "audio FLTp %dx%d rate=%d size=%zu timecode=%lld steady=%lld sum=%llu",
                audio->channels, audio->samples, audio->sample_rate, size, static_cast<long long>(audio->timecode),
                static_cast<long long>(SteadyNs()), static_cast<unsigned long long>(sum));
  SendLog(line);
}

bool Initialize() { return EnvInt("FAKE_NDI_INIT_FAIL", 0) == 0; }
void Destroy() {}

NdiFunctionTable g_table;

}  // namespace

// The variant without the loader exports the table under another name.
#ifndef FAKE_NDI_WITHOUT_LOAD
#define FAKE_NDI_LOAD NDIlib_v4_load
#else
#define FAKE_NDI_LOAD NDIlib_other_load
#endif
extern "C" __attribute__((visibility("default"))) const NdiFunctionTable* FAKE_NDI_LOAD() {
  if (EnvInt("FAKE_NDI_NULL_TABLE", 0) != 0) return nullptr;
  std::memset(&g_table, 0, sizeof(g_table));
  g_table.initialize = &Initialize;
  g_table.destroy = &Destroy;
  g_table.find_create = &FindCreate;
  g_table.find_destroy = &FindDestroy;
  g_table.send_create = &SendCreate;
  g_table.send_destroy = &SendDestroy;
  g_table.recv_destroy = &RecvDestroy;
  g_table.find_wait_for_sources = &FindWait;
  g_table.find_get_current_sources = &FindGet;
  g_table.recv_free_video = &FreeVideo;
  g_table.send_video = &SendVideo;
  g_table.send_audio = &SendAudio;
  g_table.recv_create = &RecvCreate;
  g_table.send_get_source_name = &SendSource;
  g_table.recv_capture = &RecvCapture;
  g_table.recv_free_audio = &FreeAudio;
  for (const std::string& position : Split(Env("FAKE_NDI_MISSING"), ',')) {
    if (position.empty()) continue;
    const long slot = std::strtol(position.c_str(), nullptr, 10);
    if (slot >= 0 && slot < static_cast<long>(sizeof(g_table) / sizeof(void*))) {
      reinterpret_cast<void**>(&g_table)[slot] = nullptr;
    }
  }
  return &g_table;
}
