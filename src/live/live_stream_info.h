#pragma once
// The packager state of one registered live stream, as far as the registry
// needs it: the stream's ring (created with the stream, removed with it),
// its registration flags, the stop mark, its DASH id, the interleaving
// settings, pending SCTE-35 commands and Icecast metadata, and its
// description. Codec setup, frame entry and packaging come on top of it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/live_stream_interfaces.h"
#include "core/live/rtmp_stream_buffer.h"

class LiveStreamInfo final : public ILiveStreamInfo {
 public:
  explicit LiveStreamInfo(const LiveStreamInfoParams& params);
  // Removes the ring from the ring registry: only now do the stream
  // observers hear that the stream is gone.
  ~LiveStreamInfo();
  LiveStreamInfo(const LiveStreamInfo&) = delete;
  LiveStreamInfo& operator=(const LiveStreamInfo&) = delete;

  void Stop() override;
  bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }
  bool IsNotRemovable() const override { return params_.not_removable; }
  bool IsPulled() const override { return params_.pulled; }
  uint32_t GetProtocol() const override { return params_.protocol; }
  uint32_t GetDashStreamId() const override { return dash_stream_id_; }
  void SetInterleavingSettings(const InterleavedCompensation& settings) override;
  InterleavedCompensation GetInterleavingSettings() const;
  void QueueSpliceCommand(std::shared_ptr<SpliceCommand> command) override;
  // The pending commands, handed over (the list is emptied).
  std::vector<std::shared_ptr<SpliceCommand>> TakeSpliceCommands();
  void FillIcecastMetadata(const std::string& title, const std::string& url) override;
  // The pending Icecast title and URL; false when none is pending.
  bool GetIcecastMetadata(std::string& title, std::string& url) const;
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  void GetStreamDescription(LiveStreamDescription& description) override;

  const LiveStreamInfoParams& GetParams() const { return params_; }
  const std::string& GetApp() const { return params_.app; }
  const std::string& GetStream() const { return params_.stream; }
  const RtmpStreamBufferPtr& GetRing() const { return ring_; }

 private:
  const LiveStreamInfoParams params_;
  mutable std::mutex mutex_;
  std::atomic<bool> stopped_{false};
  uint32_t dash_stream_id_ = 0;
  int64_t publish_time_ = 0;
  InterleavedCompensation interleaving_;
  std::vector<std::shared_ptr<SpliceCommand>> splice_commands_;
  bool icecast_metadata_pending_ = false;
  std::string icecast_title_;
  std::string icecast_url_;
  RtmpStreamBufferPtr ring_;
};

// The factory the top-level program gives the registry.
LiveStreamInfoPtr MakeLiveStreamInfo(const LiveStreamInfoParams& params);
// The stream behind a registration (empty when it is not a LiveStreamInfo).
std::shared_ptr<LiveStreamInfo> AsLiveStreamInfo(const LiveStreamInfoPtr& info);
