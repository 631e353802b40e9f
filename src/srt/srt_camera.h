#pragma once
// One MPEG-TS input over one SRT connection: a caller (pull), a rendezvous
// peer, or a publisher accepted by a listener. The bytes go through the
// base camera's demultiplexer into live streams.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "access/pay_per_publish_manager.h"
#include "mpegts/mpeg2ts_camera.h"

class Mpeg2TsCameraManager;

// Seconds without data before a caller's connection counts as dead: the
// "inactivity_timeout" parameter, 30 when absent or below 1.
int64_t SrtInactivityTimeout(const std::map<std::string, std::string>& parameters);

// True when the settings that decide a connection differ: ip, port,
// receive_mode, rendezvous_ip and _port, parameters, probe_interval.
bool SrtSettingsDiffer(const UDPCameraInfo& a, const UDPCameraInfo& b);

class Mpeg2TsSrtCamera final : public Mpeg2TSBaseCamera, public PayPerPublishAuthInterface {
 public:
  // Bytes one receive takes at most: 100 transport packets.
  static constexpr int kReceiveSize = 18800;
  // Messages read per readiness event at most: a busy publisher gives the
  // other sockets of its thread a turn.
  static constexpr int kMaxMessagesPerEvent = 64;

  // probe_listener: the camera only counts what arrives (a probe of the
  // primary address). socket -1: Open makes one. publish_listener: where
  // the programs go (null: the process-wide MPEG-TS live stream manager).
  Mpeg2TsSrtCamera(const UDPCameraInfo& settings, OS::ISelector* selector, IMpeg2TSTransportListener* probe_listener,
                   int listen_socket, int socket, const std::string& stream_path = "",
                   const std::string& peer_address = "", int peer_port = 0,
                   IMpeg2TSTransportListener* publish_listener = nullptr);
  ~Mpeg2TsSrtCamera() override;

  bool Open() override;
  bool IsChanged(const UDPCameraInfo& settings) const override { return SrtSettingsDiffer(settings_, settings); }
  bool OnSocketEvent(uint32_t events) override;
  bool IsActive() override;
  void Close() override;

  // Reads what is waiting (a bounded number of messages); false when the
  // connection ended.
  bool ReceiveData();
  bool HasRedundancyAddresses() const;
  bool SwitchToNextAddress();
  void ReportSrtStats(Mpeg2TsCameraManager& manager, bool final_report);
  void ReportStatus(Mpeg2TsCameraManager& manager, int64_t now);
  bool CheckUrlAuth(const std::string& stream_id, const std::string& application, const std::string& stream,
                    const std::string& peer_ip, const std::string& publishsign, const std::string& srtauth,
                    bool srtauth_required);

  int GetListenSocket() const { return listen_socket_; }
  const std::string& GetStreamPath() const { return stream_path_; }
  bool IsAuthFailed() const { return auth_failed_.load(); }
  const std::string& GetCurrentAddress() const { return current_address_; }
  int GetCurrentPort() const { return current_port_; }
  std::shared_ptr<PayPerPublishAuthInfo>& AuthHolder() { return auth_holder_; }
  // "addr:port", "peer:port->addr:port" or "ip:port->rendezvous_ip:port".
  std::string Description() const;

  void OnPublishAuthSuccess() override;
  // The info line of a publisher a listener took (its stream id's stream,
  // or the camera it feeds).
  void LogPublishStarted() const;
  std::string PublishName() const;
  void OnPublishAuthFail() override { auth_failed_ = true; }
  void OnPublishAuthRequestFailed() override { auth_failed_ = true; }

 private:
  std::list<CameraRedundancyAddress> redundancy_;
  std::string current_address_;
  int current_port_;
  int listen_socket_;
  std::string stream_path_;
  std::string peer_address_;
  int peer_port_;
  std::shared_ptr<PayPerPublishAuthInfo> auth_holder_;
  std::atomic<bool> auth_failed_{false};

  std::chrono::steady_clock::time_point activity_ = std::chrono::steady_clock::time_point::min();
};
