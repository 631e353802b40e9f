#include "core/live/rtmp_stream_buffer_registry.h"

#include <utility>

RtmpStreamBufferRegistry& RtmpStreamBufferRegistry::Instance() {
  static RtmpStreamBufferRegistry registry;
  return registry;
}

void RtmpStreamBufferRegistry::AddObserver(LiveStreamObserver* observer) {
  if (observer == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  observers_.insert(observer);
}

RtmpStreamBufferPtr RtmpStreamBufferRegistry::Create(const std::string& app, const std::string& stream,
                                                     const std::string& source, bool transcoder_output) {
  const LiveRingSettings settings = LiveRingSettings::FromConfig();
  RtmpStreamBufferPtr replaced;
  std::lock_guard<std::mutex> guard(lock_);
  auto ring = std::make_shared<RtmpStreamBuffer>(app, stream, source, transcoder_output, next_id_, settings);
  ++next_id_;
  RtmpStreamBufferPtr& slot = rings_[app + "/" + stream];
  replaced = std::exchange(slot, ring);
  for (LiveStreamObserver* observer : observers_) observer->OnStreamAdded(ring);
  return ring;
}

RtmpStreamBufferPtr RtmpStreamBufferRegistry::Find(const std::string& app, const std::string& stream) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = rings_.find(app + "/" + stream);
  return it == rings_.end() ? nullptr : it->second;
}

void RtmpStreamBufferRegistry::Remove(const RtmpStreamBufferPtr& ring) {
  if (!ring) return;
  RtmpStreamBufferPtr erased;
  std::lock_guard<std::mutex> guard(lock_);
  ring->MarkRemoved();
  for (LiveStreamObserver* observer : observers_) observer->OnStreamRemoved(ring);
  auto it = rings_.find(ring->GetApp() + "/" + ring->GetStream());
  if (it != rings_.end() && it->second == ring) {
    erased = std::move(it->second);
    rings_.erase(it);
  }
}
