#include "live/live_stream_info.h"

#include <ctime>
#include <utility>

#include "core/base/random_ids.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "formats/scte35.h"

LiveStreamInfo::LiveStreamInfo(const LiveStreamInfoParams& params)
    : params_(params), publish_time_(static_cast<int64_t>(time(nullptr))) {
  // A failed random source leaves the preset id, as every id holder does.
  dash_stream_id_ = 0xdeadbeef;
  Utils::RandomUint32(&dash_stream_id_);
  ring_ = RtmpStreamBufferRegistry::Instance().Create(params_.app, params_.stream, params_.publish_query,
                                                     params_.protocol == kLiveProtocolEncoder);
}

LiveStreamInfo::~LiveStreamInfo() { RtmpStreamBufferRegistry::Instance().Remove(ring_); }

void LiveStreamInfo::Stop() { stopped_.store(true, std::memory_order_release); }

void LiveStreamInfo::SetInterleavingSettings(const InterleavedCompensation& settings) {
  std::lock_guard<std::mutex> guard(mutex_);
  interleaving_ = settings;
}

InterleavedCompensation LiveStreamInfo::GetInterleavingSettings() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return interleaving_;
}

void LiveStreamInfo::QueueSpliceCommand(std::shared_ptr<SpliceCommand> command) {
  if (!command) return;
  std::lock_guard<std::mutex> guard(mutex_);
  splice_commands_.push_back(std::move(command));
}

std::vector<std::shared_ptr<SpliceCommand>> LiveStreamInfo::TakeSpliceCommands() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::exchange(splice_commands_, {});
}

void LiveStreamInfo::FillIcecastMetadata(const std::string& title, const std::string& url) {
  std::lock_guard<std::mutex> guard(mutex_);
  icecast_title_ = title;
  icecast_url_ = url;
  icecast_metadata_pending_ = true;
}

bool LiveStreamInfo::GetIcecastMetadata(std::string& title, std::string& url) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!icecast_metadata_pending_) return false;
  title = icecast_title_;
  url = icecast_url_;
  return true;
}

void LiveStreamInfo::GetStreamDescription(LiveStreamDescription& description) {
  std::lock_guard<std::mutex> guard(mutex_);
  description.app = params_.app;
  description.stream = params_.stream;
  description.audio_codec.clear();
  description.video_codec.clear();
  description.resolution.clear();
  description.bandwidth.clear();
  description.publish_time = publish_time_;
  description.protocol = params_.protocol;
  description.publisher_ip = params_.publisher_ip;
  description.source_url = params_.source_url;
}

LiveStreamInfoPtr MakeLiveStreamInfo(const LiveStreamInfoParams& params) {
  return std::make_shared<LiveStreamInfo>(params);
}

std::shared_ptr<LiveStreamInfo> AsLiveStreamInfo(const LiveStreamInfoPtr& info) {
  // Every stream of the server is made by MakeLiveStreamInfo; the check
  // keeps a stream of another maker from being taken for one.
  ILiveStreamInfo* raw = info.get();
  auto* stream = raw == nullptr ? nullptr : dynamic_cast<LiveStreamInfo*>(raw);
  return stream == nullptr ? nullptr : std::shared_ptr<LiveStreamInfo>(info, stream);
}
