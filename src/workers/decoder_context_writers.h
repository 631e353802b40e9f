#pragma once
// The decoder threads that subscribed to one NDI or Dante reader, by media
// kind. A decoder thread changes its subscription under the reader's mutex;
// the reader thread copies the subscriptions only after such a change (one
// atomic exchange per message tells it) and then distributes each frame
// without any lock: one clone per subscriber, re-timed through that
// subscriber's SourceSwitchSync, written to its frame writers.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "codecs/codec_frames.h"
#include "workers/source_switch_sync.h"

class RtmpStreamBuffer;

class BaseDecoderContextWriters {
 public:
  using WriterList = std::vector<FrameWriterPtr>;
  using ContextMap = std::map<SourceSwitchSyncPtr, WriterList>;

  // mutex: the owning reader's, shared by its registries.
  explicit BaseDecoderContextWriters(std::mutex* mutex) : mutex_(mutex) {}
  virtual ~BaseDecoderContextWriters() = default;
  BaseDecoderContextWriters(const BaseDecoderContextWriters&) = delete;
  BaseDecoderContextWriters& operator=(const BaseDecoderContextWriters&) = delete;

  // Any thread. An empty list ends the subscription of sync; a null sync is
  // ignored. The reader sees the change at its next message.
  void Add(const SourceSwitchSyncPtr& sync, const WriterList& writers);
  // Reader thread, before each message: true when somebody subscribes.
  bool Refresh();

 protected:
  // Reader thread only.
  ContextMap active_;

 private:
  std::mutex* mutex_;
  ContextMap pending_;
  std::atomic<bool> changed_{false};
};

class AudioDecoderContextWriters : public BaseDecoderContextWriters {
 public:
  using BaseDecoderContextWriters::BaseDecoderContextWriters;
  // input: the ring of the live stream the reader registered for its
  // source, the input's identity for source switching. frame stays the
  // caller's.
  void Distribute(const AVFrame* frame, AVRational time_base, const std::shared_ptr<RtmpStreamBuffer>& input);
};

class VideoDecoderContextWriters : public BaseDecoderContextWriters {
 public:
  using BaseDecoderContextWriters::BaseDecoderContextWriters;
  // message: what frame's picture points into; every copy keeps it alive.
  void Distribute(const AVFrame* frame, AVRational time_base, AVRational frame_duration,
                  const std::shared_ptr<RtmpStreamBuffer>& input, const std::shared_ptr<void>& message);
};
