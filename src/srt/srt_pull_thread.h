#pragma once
// "srtpull": the SRT cameras in pull (caller) and rendezvous mode, with
// failover to redundancy addresses and probing back to the primary one.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/server/server_thread.h"
#include "mpegts/mpeg2ts_camera_thread.h"
#include "srt/lib/srt_selector.h"
#include "srt/srt_camera.h"

class Mpeg2TsCameraManager;

struct SrtPullEntry {
  std::shared_ptr<Mpeg2TsSrtCamera> active;
  std::shared_ptr<Mpeg2TsSrtCamera> probe;
  Mpeg2tsProbeListener probe_listener;
  std::chrono::steady_clock::time_point probe_timer{};

  void StartProbeTimer();
  void ClearProbeTimer();
  void PromoteProbe();
  bool HasProbeTimer() const { return probe_timer != std::chrono::steady_clock::time_point{}; }
  bool IsProbeDue(int interval) const;
};

// The loop's work without the thread, so that tests drive it directly.
class SrtPullProcessor final : public OS::ISelectorEventHandler {
 public:
  using CameraPtr = std::shared_ptr<Mpeg2TsSrtCamera>;

  // publish_listener: where the cameras' programs go (null: the process-
  // wide MPEG-TS live stream manager).
  explicit SrtPullProcessor(Mpeg2TsCameraManager* manager, IMpeg2TSTransportListener* publish_listener = nullptr);
  ~SrtPullProcessor() override;

  void GetCameras(std::vector<UDPCameraInfo>& list, std::string& hash);
  void ApplyCameras(const std::vector<UDPCameraInfo>& list, const std::string& hash);
  void OnSocketEvent(int socket, uint32_t events, int64_t now) override;
  // The periodic passes of one loop turn, then one wait of up to wait_ms.
  void Turn(int wait_ms);
  void CheckActivity();
  void CheckProbes();
  // Everything closed (the thread's end).
  void CloseAll();

  const std::string& GetSettingsHash() const { return settings_hash_; }
  CameraPtr FindActive(const std::string& id) const;
  CameraPtr FindProbe(const std::string& id) const;
  size_t GetEntryCount() const { return entries_.size(); }

 private:
  CameraPtr MakeCamera(const UDPCameraInfo& settings, IMpeg2TSTransportListener* probe_listener);
  void StartOrStopProbeTimer(SrtPullEntry& entry, const UDPCameraInfo& settings);
  // Moves the entry's active camera along its redundancy list; false when
  // none is left.
  bool FailOver(SrtPullEntry& entry, const CameraPtr& camera);
  void EraseEntry(std::map<std::string, SrtPullEntry>::iterator it);

  Mpeg2TsCameraManager* manager_;
  IMpeg2TSTransportListener* publish_listener_;
  OS::SrtBasedSelector selector_;
  std::map<std::string, UDPCameraInfo> settings_;
  std::map<std::string, SrtPullEntry> entries_;
  std::map<int, CameraPtr> cameras_;
  std::string settings_hash_;
  std::vector<UDPCameraInfo> list_;
  std::string list_hash_;
  int64_t last_apply_ = 0;
  int64_t last_refresh_ = 0;
  int64_t last_status_ = 0;
  int64_t last_stats_ = 0;
  std::chrono::steady_clock::time_point last_activity_check_{};
  std::chrono::steady_clock::time_point last_probe_check_{};
  bool started_ = false;
};

class SrtPullThread final : public ServerThread {
 public:
  // Throws when libsrt gives no epoll.
  SrtPullThread(Server* server, Mpeg2TsCameraManager* manager);
  int Run() override;

 private:
  std::unique_ptr<SrtPullProcessor> processor_;
};
