#pragma once
// The "icecast" thread: listens on the interfaces of "IcecastSettings"
// (re-read every 10 seconds, a failed bind retried then), accepts Icecast
// sources and metadata updates and drives their connections. Sources that
// send nothing for three checks in a row are closed, as idle RTMP
// publishers are.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/server/listener_bind_report.h"
#include "core/base/time_service.h"
#include "core/live/server_interfaces_manager.h"
#include "core/server/server_thread.h"
#include "platform/selector.h"

class IcecastSource;
class LiveStreamManager;

class IcecastServerThread : public ServerThread, public OS::ISelectorEventHandler {
 public:
  // interfaces null: IcecastManager::Instance; registry null: the
  // process-wide one.
  IcecastServerThread(Server* server, ITimeService* time, ServerInterfacesManager* interfaces = nullptr,
                      LiveStreamManager* registry = nullptr);
  ~IcecastServerThread() override;
  int Run() override;
  // One turn: the periodic check when due, decisions that came meanwhile,
  // then one wait of the selector.
  void Poll(int wait_ms);
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;
  // startup: the settings the server started with (the first check).
  void BindInterfaces(bool startup = false);
  size_t GetBoundCount() const { return bound_count_.load(); }
  size_t GetConnectionCount() const { return connection_count_.load(); }

 private:
  void PeriodicCheck(bool startup = false);
  void CloseListener(int listen_socket);
  void Destroy(int socket);
  void CloseAll();

  ITimeService* time_;
  ServerInterfacesManager* interfaces_;
  LiveStreamManager* registry_;
  std::unique_ptr<OS::ISelector> selector_;
  int64_t last_check_ = 0;
  std::map<int, std::unique_ptr<IcecastSource>> connections_;
  std::map<int, std::set<int>> listeners_;
  std::map<int, int> listener_of_;
  BoundInterfaceSockets bound_;
  std::string applied_hash_;
  ListenerBindReport bind_report_{"icecast"};
  std::atomic<size_t> bound_count_{0};
  std::atomic<size_t> connection_count_{0};
};
