#pragma once
// The camera threads: each owns one Mpeg2TSProcessor, which owns the
// thread's selector and cameras, applies changed camera lists, dispatches
// socket events, replaces failed cameras (fallback urls) and reports
// bitrate and programs to the camera manager.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/server/listener_bind_report.h"
#include "core/server/server_thread.h"
#include "mpegts/mpeg2ts_camera.h"
#include "mpegts/mpeg2ts_camera_info.h"
#include "mpegts/mpeg2ts_transport_stream.h"
#include "platform/selector.h"

class ITimeService;
class Mpeg2TsCameraManager;
class MPEG2TSLiveStreamManager;

// Counts what a probing camera delivers; publishes nothing.
class Mpeg2tsProbeListener final : public IMpeg2TSTransportListener {
 public:
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return true; }
  void OnPesPacket(const std::string&, uint16_t, const uint8_t*, uint32_t, int64_t, int64_t, bool) override {
    ++packet_count;
  }
  void OnProgramsUpdated(Mpeg2tsTransportStream&, const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap&,
                         const Mpeg2tsDescriptorMap&, const Mpeg2tsExtraDescriptorMap&,
                         Mpeg2tsPidSet& selected) override {
    for (const auto& [pid, type] : types) selected.insert(pid);
  }
  void OnVideoFrame(const std::string&, uint16_t, const uint8_t*, uint32_t, int64_t, int64_t) override {
    ++packet_count;
  }
  void OnAudioFrame(const std::string&, uint16_t, const uint8_t*, uint32_t, int64_t) override { ++packet_count; }

  uint64_t packet_count = 0;
};

class Mpeg2TSProcessor final : public OS::ISelectorEventHandler {
 public:
  using CameraPtr = std::shared_ptr<Mpeg2TSBaseCamera>;

  struct CameraEntry {
    CameraPtr active;
    CameraPtr probe;
    Mpeg2tsProbeListener probe_listener;
    std::chrono::steady_clock::time_point probe_timer{};

    void StartProbeTimer();
    void ClearProbeTimer();
    void PromoteProbe();
    bool HasProbeTimer() const { return probe_timer != std::chrono::steady_clock::time_point{}; }
    bool IsProbeDue(int interval) const;
  };

  // publish_listener: where the cameras' programs go (null: the process-
  // wide MPEG2TSLiveStreamManager; tests give their own).
  Mpeg2TSProcessor(Mpeg2TsCameraManager* cameras, ITimeService* time,
                   IMpeg2TSTransportListener* publish_listener = nullptr);
  ~Mpeg2TSProcessor() override;
  Mpeg2TSProcessor(const Mpeg2TSProcessor&) = delete;
  Mpeg2TSProcessor& operator=(const Mpeg2TSProcessor&) = delete;

  void ApplyCameras(const std::vector<UDPCameraInfo>& list, const std::string& hash);
  // The server to stop when a UDP camera's port cannot be bound: set for
  // the first list, the one the server starts with; null afterwards.
  void SetStartupServer(Server* server) { startup_server_ = server; }
  // True when a camera was lost without replacement (apply the list again).
  bool CheckInactiveCameras();
  void Process();
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;

  // For tests and the thread.
  const std::string& GetAppliedHash() const { return applied_hash_; }
  size_t GetCameraCount() const { return entries_.size(); }
  CameraPtr FindCamera(const std::string& id) const;
  std::vector<int> GetSockets() const;
  OS::ISelector* GetSelector() const { return selector_.get(); }

 private:
  // The input of a protocol: UDP, or the HTTP and HLS pull players on url
  // (the settings' own url, a fallback url), probing into probe_listener
  // when it is set.
  CameraPtr CreateCamera(const UDPCameraInfo& settings, int protocol, const std::string& url,
                         IMpeg2TSTransportListener* probe_listener = nullptr);
  bool StartFallback(UDPCameraInfo settings);
  void ReportStatus(int64_t now, Mpeg2TSBaseCamera& camera);
  int RemoveCamera(const CameraPtr& camera);
  void RemoveWaitingCamera(const CameraPtr& camera);

  std::unique_ptr<OS::SelectBasedSelector> selector_;
  Mpeg2TsCameraManager* cameras_;
  ITimeService* time_;
  IMpeg2TSTransportListener* publish_listener_;
  std::string applied_hash_;
  std::map<std::string, UDPCameraInfo> settings_;
  std::map<std::string, CameraEntry> entries_;
  std::multimap<int64_t, CameraPtr> waiting_;
  std::map<int, CameraPtr> sockets_;
  int64_t last_expiry_ = 0;
  int64_t last_status_ = 0;
  int64_t last_wait_ = 0;
  int64_t last_probe_ = 0;
  Server* startup_server_ = nullptr;
  ListenerBindReport bind_report_{"UDP camera"};
};

// The timed part of a camera thread's loop before the processor's own
// passes: the inactivity check every mpegts_inactivity_check_interval
// seconds (with the live streams' idle check on thread 0) and the fetch of
// the thread's cameras every 30 s, sooner when a camera was lost.
class Mpeg2TsCameraThreadPasses {
 public:
  Mpeg2TsCameraThreadPasses(Mpeg2TsCameraManager* cameras, int index, int thread_count)
      : cameras_(cameras), index_(index), thread_count_(thread_count) {}
  // streams: whose CheckStreams thread 0 runs (null: the process-wide one).
  void Run(Mpeg2TSProcessor& processor, int64_t now, MPEG2TSLiveStreamManager* streams = nullptr);

 private:
  Mpeg2TsCameraManager* cameras_;
  int index_;
  int thread_count_;
  std::vector<UDPCameraInfo> list_;
  std::string hash_;
  int64_t last_fetch_ = 0;
  int64_t last_inactivity_ = 0;
};

class Mpeg2TsCameraThread final : public ServerThread {
 public:
  // Mask of the protocols these threads serve: udp, http, hls.
  static constexpr int kProtocolMask = 7;
  // Seconds between fetches of the camera list.
  static constexpr int64_t kFetchInterval = 30;

  Mpeg2TsCameraThread(Server* server, Mpeg2TsCameraManager* cameras, ITimeService* time, const std::string& name,
                      int index);
  int Run() override;

 private:
  Mpeg2TsCameraManager* cameras_;
  ITimeService* time_;
  int index_;
};
