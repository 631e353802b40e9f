#pragma once
// RtmpPublisherThread: runs the push connections of the re-publishing jobs
// assigned to its index. It keeps exactly one connection per job: connects
// missing ones, drops those whose job is gone, reconnects for the second
// step of the Adobe and Limelight authentication, feeds idle publishers new
// ring items, closes idle connections and updates the statistics.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/base/time_service.h"
#include "core/server/server_thread.h"
#include "live/live_publish_manager.h"
#include "platform/selector.h"

class PeerSocket;
class RTMPPublisher;
class Server;

class RtmpPublisherThread : public ServerThread, public OS::ISelectorEventHandler {
 public:
  // Named "rtmppublisher" and index + 1.
  RtmpPublisherThread(Server* server, ITimeService* time, int32_t index,
                      BasePublishManager* manager = &GetRtmpPublishManager());
  ~RtmpPublisherThread() override;

  int Run() override;
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;

  // The reconciliation: false when a connection attempt failed.
  bool Connect(const LivePublisherConfigMap& configs, int64_t now);

  // One pass of the body (tests drive the thread without starting it).
  void RunOnce(int64_t now);
  size_t GetPublisherCount() const { return publisherBySocket.size(); }
  int32_t GetIndex() const { return index; }

 private:
  // A connected socket for the rule (TLS set up when it asks), or -1.
  int OpenConnection(const LivePublishRouteConfig& route, std::shared_ptr<PeerSocket>& peer, bool force_plain);
  void Remove(int socket);

  ITimeService* timeService;
  std::map<std::string, int> connectionByKey;
  std::map<int, std::unique_ptr<RTMPPublisher>> publisherBySocket;
  bool changed = false;
  std::shared_ptr<OS::ISelector> selector;
  int32_t index;
  BasePublishManager* manager;
  LivePublisherConfigMap configs;
  std::string settingsState;
  int64_t lastIdleCheck = 0;
  int64_t lastReconciliation = 0;
  int64_t lastStatsUpdate = 0;
  bool anyIdle = false;
};
