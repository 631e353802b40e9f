#pragma once
// RtspPublisherThread ("rtsppublisher"): keeps one RTSPPublisher per
// re-publishing job of the RTSP publish manager. It connects missing ones,
// drops those whose job is gone, reconnects a job whose publisher ended
// (after more than a second), feeds publishers that drained the ring, closes
// idle connections and updates the statistics.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/base/time_service.h"
#include "core/server/server_thread.h"
#include "live/live_publish_manager.h"
#include "platform/selector.h"

class RTSPPublisher;
class Server;

class RtspPublisherThread : public ServerThread, public OS::ISelectorEventHandler {
 public:
  RtspPublisherThread(Server* server, ITimeService* time, BasePublishManager* manager = &GetRtspPublishManager());
  ~RtspPublisherThread() override;

  int Run() override;
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;

  // One pass of the body (tests drive the thread without starting it).
  void RunOnce(int64_t now);
  // Connects the missing publishers of configs and drops those of gone
  // jobs; false when a connection could not be opened.
  bool SyncPublishers(const LivePublisherConfigMap& configs, int64_t now);

  size_t GetPublisherCount() const { return publisherBySocket.size(); }
  // The publisher of a job, or null (tests).
  RTSPPublisher* FindPublisher(const std::string& key) const;

 private:
  void Remove(int socket);

  ITimeService* timeService;
  BasePublishManager* manager;
  std::shared_ptr<OS::ISelector> selector;
  std::map<std::string, int> socketByKey;
  std::map<int, std::unique_ptr<RTSPPublisher>> publisherBySocket;
  LivePublisherConfigMap configs;
  std::string settingsState;
  bool resync = false;
  bool anyWaiting = false;
  int64_t lastIdleCheck = 0;
  int64_t lastConfigPass = 0;
  int64_t lastStatsPass = 0;
};
