#pragma once
// Capture and replay of an NDI source (the frame-pipe stream stored in a
// file) and the console test senders.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "programs/ndi/ndi_runtime.h"

// Console: records every frame of the source into output_file (version
// record first); 1 when it could not start, else 0.
int CaptureNdiFrames(const std::string& ndi_name, const std::string& output_file, std::atomic<bool>* stop);

// Player mode with --ndi-file: plays the file into the NDI frame pipe of id
// in an endless loop, paced to the wall clock.
int ReplayNdiCapture(const NdiFunctionTable* table, int32_t id, const std::string& file, std::atomic<bool>* stop);

struct NdiTestSenderOptions {
  std::string ndi_name;
  int width = 1920;
  int height = 1080;
  int fps_n = 1;
  int fps_d = 30;
};
int RunNdiTestSender(const NdiTestSenderOptions& options, std::atomic<bool>* stop);
int RunNdiTimeSyncedTestSender(const NdiTestSenderOptions& options, std::atomic<bool>* stop);

// The replay's record loop over any byte source, forwarding to any sink.
class NdiCaptureInput {
 public:
  virtual ~NdiCaptureInput() = default;
  // Exactly n bytes, or false.
  virtual bool Read(void* destination, uint64_t n) = 0;
  virtual bool Rewind() = 0;
};

class NdiCaptureReplay {
 public:
  // The largest record replayed; longer (and empty) records end the replay.
  static constexpr uint64_t kMaxRecord = 0x1000000;

  using Sink = std::function<bool(const uint8_t* message, uint64_t size)>;
  // sleep_ms and now_ms pace the replay (tests and the fuzz target pass
  // their own).
  NdiCaptureReplay(std::string file, Sink sink, std::function<void(int64_t)> sleep_ms, std::function<int64_t()> now_ms);

  // Handles one record; false once the replay ends (logged).
  bool Step(NdiCaptureInput& input);
  int rewinds() const { return rewinds_; }

 private:
  bool RewriteVideo();
  bool RewriteAudio();
  void Pace();

  const std::string file_;
  Sink sink_;
  std::function<void(int64_t)> sleep_ms_;
  std::function<int64_t()> now_ms_;
  std::vector<uint8_t> message_;
  bool skip_initial_none_ = true;
  bool video_resync_ = false;
  bool audio_resync_ = false;
  int64_t video_offset_ = 0;
  int64_t audio_offset_ = 0;
  bool have_next_video_ = false;
  bool have_next_audio_ = false;
  int64_t next_video_ = 0;
  int64_t next_audio_ = 0;
  std::map<uint32_t, uint64_t> video_media_;
  std::map<uint32_t, uint64_t> audio_media_;
  int64_t stream_time_ = 1000;
  int64_t last_pacing_ = 0;
  int rewinds_ = 0;
  uint64_t records_since_rewind_ = 0;
};
