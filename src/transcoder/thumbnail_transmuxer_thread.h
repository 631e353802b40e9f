#pragma once
// The "thumbtmux" threads: each takes requests from the server's thumbnail
// queue (sleeping on it while it is empty) and turns a request into one JPEG, decoding the first picture of a live key frame
// or of a stored DVR video segment. Every request gets its own decoder,
// encoder and mapped views, released before the next one.
#include <cstddef>
#include <memory>
#include <string>

#include "core/live/live_stream_interfaces.h"
#include "core/server/base_transcoder_thread.h"

class Server;
class ThumbnailRequestsQueue;
struct ThumbnailRequest;

// Live JPEGs larger than this are refused (the stream keeps its last one).
inline constexpr size_t kMaxLiveJpegThumbnail = 64 * 1024 * 1024;

class ThumbnailTransmuxerThread final : public BaseTranscoderThread {
 public:
  // Takes the server's queue now: it must exist already.
  ThumbnailTransmuxerThread(Server* server, std::string name);
  ~ThumbnailTransmuxerThread() override;

  int Run() override;

  // After work the queue is looked at again after 0, 1, ... this many ms;
  // past that an idle thread sleeps until a request, the stop or the exit
  // wakes it (kIdleWaitMs at most).
  static constexpr int kIdleBackoffMs = 10;
  static constexpr int kIdleWaitMs = 1000;
  // Tests: the idle sleep until woken lasts this long. Before Start.
  void SetIdleWaitMs(int milliseconds) { idle_wait_ms_ = milliseconds; }

  // One request each; true when a JPEG was made and handed on. Both log
  // nothing of their own failure: Handle does.
  static bool MakeLiveThumbnail(const ThumbnailRequest& request);
  // The live request's JPEG, stamped with the time it was made; null when
  // none could be made.
  static LiveThumbnail EncodeLiveThumbnail(const ThumbnailRequest& request);
  static bool MakeDvrThumbnail(const ThumbnailRequest& request);
  // Makes the request's thumbnail and logs its failure line.
  static void Handle(const ThumbnailRequest& request);

 protected:
  void OnStopRequested() override;

 private:
  bool ShouldEnd() const { return IsExitRequested() || IsStopRequested(); }

  std::shared_ptr<ThumbnailRequestsQueue> queue_;
  int idle_wait_ms_ = kIdleWaitMs;
};
