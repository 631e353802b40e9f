#pragma once
// The process-wide directory of the item rings of all live streams, keyed by
// <app>/<stream>, and the one place that tells the stream-driven services
// (re-publishers, MPEG-TS senders, DVR, transcoder) when a live stream comes
// or goes.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/live/rtmp_stream_buffer.h"

// Told of every ring created or removed after it registered. Called with the
// registry lock held: it must not call back into the registry and may only
// take locks that are never held while calling into the registry.
class LiveStreamObserver {
 public:
  virtual void OnStreamAdded(const RtmpStreamBufferPtr& ring) = 0;
  // The ring is already marked removed.
  virtual void OnStreamRemoved(const RtmpStreamBufferPtr& ring) = 0;

 protected:
  ~LiveStreamObserver() = default;
};

class RtmpStreamBufferRegistry {
 public:
  static RtmpStreamBufferRegistry& Instance();

  // Observers live as long as the process; there is no removal.
  void AddObserver(LiveStreamObserver* observer);

  // A new ring for a newly registered stream, replacing the registry's
  // entry of that name (the replaced ring is announced as removed only when
  // its own Remove comes).
  RtmpStreamBufferPtr Create(const std::string& app, const std::string& stream, const std::string& source,
                             bool transcoder_output);
  RtmpStreamBufferPtr Find(const std::string& app, const std::string& stream) const;
  // Marks the ring removed and tells the observers; the entry goes only
  // when it still holds this very ring.
  void Remove(const RtmpStreamBufferPtr& ring);

 private:
  RtmpStreamBufferRegistry() = default;

  mutable std::mutex lock_;
  std::set<LiveStreamObserver*> observers_;
  std::map<std::string, RtmpStreamBufferPtr> rings_;
  uint64_t next_id_ = 0;
};
