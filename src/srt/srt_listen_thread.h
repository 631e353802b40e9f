#pragma once
// "srtlisten": the SRT cameras in listen mode. Without a password-path
// parameter one publisher at a time feeds the camera's streams (the
// listener is closed while it publishes); with it, many publishers name
// their app/stream in the SRT stream id and become transient streams.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/server/server_thread.h"
#include "srt/lib/srt_selector.h"
#include "srt/srt_camera.h"

class Mpeg2TsCameraManager;

struct SrtListenRecord {
  UDPCameraInfo settings;
  std::set<int> accepted;
  // False once a single publisher's socket holds the record.
  bool listening = true;
};

class Server;

class SrtListenProcessor final : public OS::ISelectorEventHandler {
 public:
  using CameraPtr = std::shared_ptr<Mpeg2TsSrtCamera>;

  explicit SrtListenProcessor(Mpeg2TsCameraManager* manager, IMpeg2TSTransportListener* publish_listener = nullptr);
  ~SrtListenProcessor() override;

  void GetCameras(std::vector<UDPCameraInfo>& list, std::string& hash);
  void ApplyCameras(const std::vector<UDPCameraInfo>& list, const std::string& hash);
  void OnSocketEvent(int socket, uint32_t events, int64_t now) override;
  void ReportStreamIdBitrates(int64_t now, int64_t interval);
  void Turn(int wait_ms);
  // The server the start-up settings' listeners answer to: one of them that
  // cannot be bound at the first application stops it.
  void SetServer(Server* server) { server_ = server; }

  size_t GetPublisherCount() const { return cameras_.size(); }
  std::set<std::string> GetRegisteredPaths() const { return registered_; }
  const std::string& GetSettingsHash() const { return settings_hash_; }

 private:
  void OnListenerEvent(int socket, SrtListenRecord& record);
  // Drops a publisher: final statistics, its path, the camera.
  void DropCamera(int socket);
  void Relisten(const UDPCameraInfo& settings);
  int Listen(const UDPCameraInfo& settings);

  Mpeg2TsCameraManager* manager_;
  IMpeg2TSTransportListener* publish_listener_;
  OS::SrtBasedSelector selector_;
  std::map<int, CameraPtr> cameras_;
  std::map<int, SrtListenRecord> records_;
  std::set<std::string> registered_;
  std::string settings_hash_;
  std::vector<UDPCameraInfo> list_;
  std::string list_hash_;
  int64_t last_apply_ = 0;
  int64_t last_refresh_ = 0;
  int64_t last_sweep_ = 0;
  int64_t last_status_ = 0;
  int64_t last_stats_ = 0;
  bool started_ = false;
  Server* server_ = nullptr;
  // The application under way is the first (the settings the server
  // started with).
  bool startup_apply_ = false;
  std::set<std::string> reported_failures_;
};

class SrtListenCameraThread final : public ServerThread {
 public:
  // Throws when libsrt gives no epoll.
  SrtListenCameraThread(Server* server, Mpeg2TsCameraManager* manager);
  int Run() override;

 private:
  std::unique_ptr<SrtListenProcessor> processor_;
};
