#pragma once
// "m2ts_srt_server": with srt_multipoint_listener_enabled, the listen-mode
// SRT outputs listen here on one socket each and every caller gets a
// sender of its own, so any number of callers are served at once. A
// "{STREAM_ID}" output sends each caller the stream its stream id names.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/server/server_thread.h"
#include "mpegts/mpeg2ts_srt_sender.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "platform/selector.h"

// One listening socket of a listen-mode output.
class Mpeg2tsBaseSrtServer {
 public:
  using StreamMap = Mpeg2tsUDPSenderManager::StreamMap;

  Mpeg2tsBaseSrtServer(OS::ISelector* selector, const Mpeg2tsOutputSettings& settings, const StreamMap& streams,
                       Mpeg2tsUDPSenderManager* manager, Server* server = nullptr);
  ~Mpeg2tsBaseSrtServer();
  Mpeg2tsBaseSrtServer(const Mpeg2tsBaseSrtServer&) = delete;
  Mpeg2tsBaseSrtServer& operator=(const Mpeg2tsBaseSrtServer&) = delete;

  // No template, no camera and none of its streams registered.
  bool HasNoSource() const;
  bool Listen();
  // False when the listening socket must be replaced (address, TTL,
  // camera, parameters or template mode changed).
  bool ApplySettings(const Mpeg2tsOutputSettings& settings, const StreamMap& streams);
  std::shared_ptr<Mpeg2tsSrtSender> CreateSender() const;
  int GetListenSocket() const { return listenSocket_; }
  bool IsTemplate() const { return templateMode_; }

 private:
  void CollectStreams(const StreamMap& streams);

  int listenSocket_ = -1;
  OS::ISelector* selector_;
  Mpeg2tsOutputSettings settings_;
  StreamMap streams_;
  Mpeg2tsUDPSenderManager* manager_;
  Server* server_;
  bool templateMode_;
};

// The thread's work without the thread, so that tests drive it.
class Mpeg2tsSrtServerPool final : public OS::ISelectorEventHandler {
 public:
  using SenderPtr = std::shared_ptr<Mpeg2tsSrtSender>;
  using ServerPtr = std::shared_ptr<Mpeg2tsBaseSrtServer>;

  Mpeg2tsSrtServerPool(Mpeg2tsUDPSenderManager* manager, std::unique_ptr<OS::ISelector> selector,
                       Server* server = nullptr);
  ~Mpeg2tsSrtServerPool() override;

  void SyncServers();
  bool ProcessAccepted();
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;
  void Turn(int64_t now);

  size_t GetServerCount() const { return servers_.size(); }
  size_t GetCallerCount() const { return sockets_.size(); }

 private:
  void DropSender(const std::string& id, const SenderPtr& sender);
  void DropServer(const std::string& id);
  ServerPtr StartServer(const Mpeg2tsOutputSettings& output, const Mpeg2tsUDPSenderManager::StreamMap& streams);

  Mpeg2tsUDPSenderManager* manager_;
  Server* server_;
  std::unique_ptr<OS::ISelector> selector_;  // outlives the senders and servers
  std::map<int, SenderPtr> sockets_;
  std::map<std::string, std::set<SenderPtr>> accepted_;
  uint64_t settingsVersion_ = 0;
  int64_t lastSyncTime_ = 0;
  int64_t lastReport_ = 0;
  std::map<std::string, ServerPtr> servers_;
  std::map<int, ServerPtr> listeners_;
  bool busy_ = false;
};

class Mpeg2tsSrtServerThread final : public ServerThread {
 public:
  Mpeg2tsSrtServerThread(Server* server, const std::string& name, std::unique_ptr<OS::ISelector> selector,
                         Mpeg2tsUDPSenderManager* manager = nullptr);
  int Run() override;

 private:
  std::string name_;
  std::unique_ptr<Mpeg2tsSrtServerPool> pool_;
};
