#include "programs/ndi/ndi_capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "programs/ndi/ndi_console.h"
#include "programs/ndi/ndi_pipe_writer.h"
#include "programs/ndi/ndi_player.h"
#include "workers/pipe_messages.h"

namespace {

constexpr uint32_t kWaitMs = 1000;
constexpr uint32_t kCaptureVersion = 1;
constexpr int64_t kPacingStepMs = 250;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// value × (from) in units of (to), rounded to nearest; 0 for a rational
// that is not positive (the record is outside data).
int64_t Rescale(int64_t value, int32_t from_num, int32_t from_den, int32_t to_num, int32_t to_den) {
  if (from_num <= 0 || from_den <= 0 || to_num <= 0 || to_den <= 0) return 0;
  const __int128 num = static_cast<__int128>(value) * from_num * to_den;
  const __int128 den = static_cast<__int128>(from_den) * to_num;
  const __int128 half = den / 2;
  const __int128 result = num >= 0 ? (num + half) / den : -((-num + half) / den);
  if (result > INT64_MAX || result < INT64_MIN) return 0;
  return static_cast<int64_t>(result);
}

int64_t MediaMs(const std::map<uint32_t, uint64_t>& media) {
  int64_t total = 0;
  for (const auto& [denominator, sum] : media) {
    total += static_cast<int64_t>(static_cast<unsigned __int128>(sum) * 1000 / denominator);
  }
  return total;
}

int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// a - b with the same wrap: a time read from the file may be INT64_MIN,
// whose negation does not exist.
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int32_t I32At(const uint8_t* p) { return static_cast<int32_t>(GetLE(p, 4)); }

class FileInput final : public NdiCaptureInput {
 public:
  explicit FileInput(FILE* file) : file_(file) {}
  ~FileInput() override { std::fclose(file_); }
  bool Read(void* destination, uint64_t n) override { return n == 0 || std::fread(destination, 1, n, file_) == n; }
  bool Rewind() override {
    std::clearerr(file_);
    return std::fseek(file_, 0, SEEK_SET) == 0;
  }

 private:
  FILE* file_;
};

}  // namespace

// --- replay ---

NdiCaptureReplay::NdiCaptureReplay(std::string file, Sink sink, std::function<void(int64_t)> sleep_ms,
                                   std::function<int64_t()> now_ms)
    : file_(std::move(file)), sink_(std::move(sink)), sleep_ms_(std::move(sleep_ms)), now_ms_(std::move(now_ms)) {
  message_.reserve(0x20000);
  last_pacing_ = now_ms_();
}

bool NdiCaptureReplay::Step(NdiCaptureInput& input) {
  const char* file = file_.c_str();
  uint8_t length_field[8];
  if (!input.Read(length_field, sizeof(length_field))) {
    LogError("failed to read msg_size, file=%s", file);
    // A file without a single whole record would loop here for ever.
    if (records_since_rewind_ == 0) {
      LogError("no ndi records in file=%s", file);
      return false;
    }
    if (!input.Rewind()) {
      LogError("failed to rewind ndi file, file=%s", file);
      return false;
    }
    ++rewinds_;
    records_since_rewind_ = 0;
    video_resync_ = audio_resync_ = skip_initial_none_ = true;
    return true;
  }
  const uint64_t length = GetLE(length_field, 8);
  // The length is outside data: nothing is reserved for a record the
  // replay would refuse anyway, and it is never cut to 32 bits.
  if (length > kMaxRecord) {
    LogError("failed to alloc buffer msg_size=%llu, file=%s", static_cast<unsigned long long>(length), file);
    return false;
  }
  if (length == 0) {
    LogError("failed to read msg, file=%s", file);
    return false;
  }
  message_.resize(8 + length);
  std::copy(length_field, length_field + 8, message_.begin());
  if (!input.Read(message_.data() + 8, length)) {
    LogError("failed to read msg, file=%s", file);
    return false;
  }
  ++records_since_rewind_;
  const uint8_t type = message_[8];
  if (type == static_cast<uint8_t>(PipeMessageType::CaptureVersion)) {
    if (length < 1 + 4) {
      LogError("failed to read version, file=%s", file);
      return false;
    }
    const uint32_t version = static_cast<uint32_t>(GetLE(message_.data() + 9, 4));
    if (version != kCaptureVersion) {
      LogError("unsupported version=%u, file=%s", version, file);
      return false;
    }
  }
  if (type == static_cast<uint8_t>(PipeMessageType::NoFrame) && skip_initial_none_) {
    LogDebug("initial ndi none frame ignored, file=%s", file);
    return true;
  }
  skip_initial_none_ = false;
  if (type == static_cast<uint8_t>(PipeMessageType::VideoFrame) && !RewriteVideo()) return false;
  if (type == static_cast<uint8_t>(PipeMessageType::AudioFrame) && !RewriteAudio()) return false;
  if (!sink_(message_.data(), message_.size())) {
    LogError("failed to write raw msg, file=%s", file);
    return false;
  }
  Pace();
  return true;
}

bool NdiCaptureReplay::RewriteVideo() {
  // pts, time base, frame duration after the length and the type byte.
  if (message_.size() < 9 + 8 + 16) {
    LogError("failed to read video frame, file=%s", file_.c_str());
    return false;
  }
  uint8_t* fields = message_.data() + 9;
  const int64_t pts = static_cast<int64_t>(GetLE(fields, 8));
  const int32_t tb_num = I32At(fields + 8), tb_den = I32At(fields + 12);
  const int32_t dur_num = I32At(fields + 16), dur_den = I32At(fields + 20);
  if (video_resync_) {
    video_resync_ = false;
    if (have_next_video_) video_offset_ = WrapSub(next_video_, pts);
    LogDebug("video synced, file=%s", file_.c_str());
  }
  const int64_t rewritten = WrapAdd(pts, video_offset_);
  PutLE(fields, static_cast<uint64_t>(rewritten), 8);
  next_video_ = WrapAdd(rewritten, Rescale(1, dur_num, dur_den, tb_num, tb_den));
  have_next_video_ = true;
  if (dur_num > 0 && dur_den > 0) video_media_[static_cast<uint32_t>(dur_den)] += static_cast<uint64_t>(dur_num);
  LogDebug("video: %lld->%lld fps=%d/%d (%lld ms), file=%s", static_cast<long long>(pts),
           static_cast<long long>(rewritten), dur_den, dur_num, static_cast<long long>(MediaMs(video_media_)),
           file_.c_str());
  return true;
}

bool NdiCaptureReplay::RewriteAudio() {
  if (message_.size() < 9 + 8 + 16) {
    LogError("failed to read audio frame, file=%s", file_.c_str());
    return false;
  }
  uint8_t* fields = message_.data() + 9;
  const int64_t pts = static_cast<int64_t>(GetLE(fields, 8));
  const int32_t tb_num = I32At(fields + 8), tb_den = I32At(fields + 12);
  const int32_t samples = I32At(fields + 16), rate = I32At(fields + 20);
  if (audio_resync_) {
    audio_resync_ = false;
    if (have_next_audio_) audio_offset_ = WrapSub(next_audio_, pts);
    LogDebug("audio synced, file=%s", file_.c_str());
  }
  const int64_t rewritten = WrapAdd(pts, audio_offset_);
  PutLE(fields, static_cast<uint64_t>(rewritten), 8);
  next_audio_ = WrapAdd(rewritten, Rescale(samples, 1, rate, tb_num, tb_den));
  have_next_audio_ = true;
  if (samples > 0 && rate > 0) audio_media_[static_cast<uint32_t>(rate)] += static_cast<uint64_t>(samples);
  LogDebug("audio: %lld->%lld nb_samples=%d sample_rate=%d (%lld ms), file=%s", static_cast<long long>(pts),
           static_cast<long long>(rewritten), samples, rate, static_cast<long long>(MediaMs(audio_media_)),
           file_.c_str());
  return true;
}

void NdiCaptureReplay::Pace() {
  if (MediaMs(video_media_) < stream_time_ && MediaMs(audio_media_) < stream_time_) return;
  sleep_ms_(kPacingStepMs);
  const int64_t now = now_ms_();
  stream_time_ += now - last_pacing_;
  last_pacing_ = now;
  LogDebug("stream_time=%lld, file=%s", static_cast<long long>(stream_time_), file_.c_str());
}

int ReplayNdiCapture(const NdiFunctionTable* /*table*/, int32_t id, const std::string& file, std::atomic<bool>* stop) {
  NDIPipeWriter writer(id);
  if (!writer.Open()) {
    LogError("failed to open ndi pipe id=%d", id);
    return 1;
  }
  if (!writer.WriteNoneFrame()) {
    LogError("failed to write initial ndi none frame, id=%d", id);
    return 1;
  }
  FILE* handle = std::fopen(file.c_str(), "rb");
  if (handle == nullptr) {
    LogError("failed to open ndi file %s", file.c_str());
    return 1;
  }
  FileInput input(handle);
  NdiCaptureReplay replay(
      file, [&writer](const uint8_t* message, uint64_t size) { return writer.WriteRawMessage(message, size); },
      [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, &SteadyMs);
  while (!stop->load()) {
    if (!replay.Step(input)) break;
  }
  return 0;
}

// --- capture ---

int CaptureNdiFrames(const std::string& ndi_name, const std::string& output_file, std::atomic<bool>* stop) {
  if (!InitTranscoding()) {
    std::fputs("failed to load FFmpeg library\n", stderr);
    return 1;
  }
  const NdiFunctionTable* table = StartConsoleNdiRuntime();
  if (table == nullptr) return 1;
  const NdiReceiverSettings settings = NdiReceiverFor(ndi_name);
  NdiHandle receiver = table->recv_create(&settings);
  if (receiver == nullptr) {
    std::fprintf(stderr, "failed to create NDI receiver, ndi_name=%s\n", ndi_name.c_str());
    StopConsoleNdiRuntime(table);
    return 1;
  }
  NDIPipeWriter writer(output_file);
  if (!writer.OpenFile()) {
    std::fprintf(stderr, "failed to create NDI capture file %s, ndi_name=%s\n", output_file.c_str(), ndi_name.c_str());
    table->recv_destroy(receiver);
    StopConsoleNdiRuntime(table);
    return 1;
  }
  std::printf("ndi capture file created ndi_name=%s\n", ndi_name.c_str());
  std::printf("Press CTRL+C to stop capturing\n");
  std::fflush(stdout);
  const int64_t start = SteadyMs();
  int audio_frames = 0;
  int video_frames = 0;
  bool writing = writer.WriteCaptureVersion(kCaptureVersion);
  if (!writing) std::fputs("failed to write ndi capture version\n", stderr);
  while (writing && !stop->load()) {
    NdiVideoFrame video;
    NdiAudioFrameReceived audio;
    const int type = table->recv_capture(receiver, &video, &audio, nullptr, kWaitMs);
    if (type == kNdiFrameVideo) {
      const bool written = writer.WriteVideoFrame(video);
      table->recv_free_video(receiver, &video);
      if (!written) {
        std::fputs("failed to write ndi video frame\n", stderr);
        break;
      }
      ++video_frames;
    } else if (type == kNdiFrameAudio) {
      const bool written = writer.WriteAudioFrame(audio);
      table->recv_free_audio(receiver, &audio);
      if (!written) {
        std::fputs("failed to write ndi audio frame\n", stderr);
        break;
      }
      ++audio_frames;
    } else if (type == kNdiFrameNone) {
      if (!writer.WriteNoneFrame()) {
        std::fputs("failed to write ndi none frame\n", stderr);
        break;
      }
    }
  }
  writer.Close();
  std::printf("ndi capture complete.\n");
  std::printf("audio frames=%d, video frames=%d\n", audio_frames, video_frames);
  std::printf("capture time = %ld(ms)\n", static_cast<long>(SteadyMs() - start));
  std::fflush(stdout);
  table->recv_destroy(receiver);
  StopConsoleNdiRuntime(table);
  UnloadTranscodingLibraries();
  return 0;
}

// --- test senders ---

namespace {

int RunTestSender(const NdiTestSenderOptions& options, std::atomic<bool>* stop, bool time_synced) {
  if (!InitTranscoding()) {
    std::fputs("failed to load FFmpeg library\n", stderr);
    return 1;
  }
  const NdiFunctionTable* table = StartConsoleNdiRuntime();
  if (table == nullptr) return 1;
  NdiSenderSettings settings;
  settings.ndi_name = options.ndi_name.c_str();
  settings.clock_video = !time_synced;
  settings.clock_audio = !time_synced;
  NdiHandle sender = table->send_create(&settings);
  if (sender == nullptr) {
    std::fputs("failed to create NDI sender\n", stderr);
    StopConsoleNdiRuntime(table);
    return 1;
  }
  const NdiSource* source = table->send_get_source_name(sender);
  const std::string display = source != nullptr && source->ndi_name != nullptr ? source->ndi_name : options.ndi_name;
  // NV12: the luma plane, then the interleaved chroma.
  const int width = options.width > 0 ? options.width : 0;
  const int height = options.height > 0 ? options.height : 0;
  const size_t frame_size = static_cast<size_t>(width) * height + static_cast<size_t>(width) * height / 2;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  std::vector<std::vector<uint8_t>> buffers(10, std::vector<uint8_t>(frame_size));
  for (auto& buffer : buffers) {
    for (uint8_t& byte : buffer) byte = static_cast<uint8_t>(std::rand() & 0xff);
  }
  std::printf(time_synced ? "sender start with time sync: ndi_name=\"%s\", width=%d, height=%d, fps=%d/%d\n"
                          : "sender start: ndi_name=\"%s\", width=%d, height=%d, fps=%d/%d\n",
              display.c_str(), options.width, options.height, options.fps_n, options.fps_d);
  std::fflush(stdout);
  int64_t first_sent = 0;
  for (int64_t k = 0; !stop->load(); ++k) {
    if (time_synced && k > 0 && options.fps_d != 0) {
      const int64_t due = (k * options.fps_n * 1000 + options.fps_d / 2) / options.fps_d;
      const int64_t passed = SteadyMs() - first_sent;
      if (passed < due) std::this_thread::sleep_for(std::chrono::milliseconds(due - passed));
    }
    NdiVideoFrame video;
    video.width = options.width;
    video.height = options.height;
    video.fourcc = kNdiFourCCNv12;
    video.frame_rate_n = options.fps_d;
    video.frame_rate_d = options.fps_n;
    video.picture_aspect_ratio = 0;
    video.frame_format_type = kNdiProgressive;
    video.timecode = k;
    video.data = buffers[static_cast<size_t>(std::rand()) % buffers.size()].data();
    video.line_stride = options.width;
    table->send_video(sender, &video);
    if (k == 0) first_sent = SteadyMs();
  }
  std::printf("sender stop\n");
  std::printf("free buffers\n");
  std::fflush(stdout);
  buffers.clear();
  table->send_destroy(sender);
  StopConsoleNdiRuntime(table);
  UnloadTranscodingLibraries();
  return 0;
}

}  // namespace

int RunNdiTestSender(const NdiTestSenderOptions& options, std::atomic<bool>* stop) {
  return RunTestSender(options, stop, false);
}

int RunNdiTimeSyncedTestSender(const NdiTestSenderOptions& options, std::atomic<bool>* stop) {
  return RunTestSender(options, stop, true);
}
