#include "rtsp/rtsp_publisher_thread.h"

#include <vector>

#include "core/base/logger.h"
#include "core/net/socket_utils.h"
#include "rtsp/rtsp_publisher.h"

RtspPublisherThread::RtspPublisherThread(Server* server, ITimeService* time, BasePublishManager* manager_in)
    : ServerThread(server, "rtsppublisher"),
      timeService(time),
      manager(manager_in),
      selector(CreateSelectBasedSelector()) {}

RtspPublisherThread::~RtspPublisherThread() {
  publisherBySocket.clear();
  socketByKey.clear();
}

int RtspPublisherThread::Run() {
  LogDebug("RtspPublisherThread started");
  while (!IsExitRequested()) RunOnce(timeService->Now());
  LogDebug("exit requested");
  publisherBySocket.clear();
  socketByKey.clear();
  LogDebug("RtspPublisherThread stopped");
  return 0;
}

void RtspPublisherThread::RunOnce(int64_t now) {
  if (now < lastIdleCheck || now - lastIdleCheck > 10) {
    std::vector<int> closed;
    for (auto& [socket, publisher] : publisherBySocket) {
      publisher->OnIdleCheck();
      if (publisher->IsClosed()) closed.push_back(socket);
    }
    for (int socket : closed) Remove(socket);
    if (!closed.empty()) resync = true;
    lastIdleCheck = now;
  }
  const int64_t since = now - lastConfigPass;
  if (since < 0 || since > 3 || (resync && since > 1)) {
    const bool fresh = manager->GetThreadConfigs(settingsState, configs, 0, 1);
    if (fresh || resync) resync = !SyncPublishers(configs, now);
    lastConfigPass = now;
  }
  if (now < lastStatsPass || now - lastStatsPass > 5) {
    for (auto& entry : publisherBySocket) entry.second->UpdateStats(now);
    lastStatsPass = now;
  }
  selector->Wait(this, publisherBySocket.empty() ? 1000 : anyWaiting ? 250 : 500);
  anyWaiting = false;
  std::vector<int> failed;
  for (auto& [socket, publisher] : publisherBySocket) {
    if (!publisher->IsWaitingForData()) continue;
    anyWaiting = true;
    if (!publisher->IsWritePending() && publisher->HasNewItems() && !publisher->SendMedia()) failed.push_back(socket);
  }
  for (int socket : failed) Remove(socket);
  if (!failed.empty()) resync = true;
}

bool RtspPublisherThread::SyncPublishers(const LivePublisherConfigMap& assigned, int64_t now) {
  bool result = true;
  for (const auto& [key, config] : assigned) {
    if (socketByKey.count(key) > 0) continue;
    const LivePublishRouteConfig& route = config->GetRoute();
    const int socket = ConnectTcp(route.dest_addr, static_cast<uint16_t>(route.dest_port));
    if (socket < 0) {
      result = false;
      continue;
    }
    socketByKey[key] = socket;
    publisherBySocket[socket] = std::make_unique<RTSPPublisher>(selector.get(), socket, config, now);
  }
  std::vector<int> gone;
  for (auto& [socket, publisher] : publisherBySocket) {
    if (assigned.count(publisher->GetConfigKey()) == 0) gone.push_back(socket);
  }
  for (int socket : gone) Remove(socket);
  return result;
}

RTSPPublisher* RtspPublisherThread::FindPublisher(const std::string& key) const {
  const auto found = socketByKey.find(key);
  if (found == socketByKey.end()) return nullptr;
  const auto publisher = publisherBySocket.find(found->second);
  return publisher == publisherBySocket.end() ? nullptr : publisher->second.get();
}

void RtspPublisherThread::Remove(int socket) {
  auto found = publisherBySocket.find(socket);
  if (found == publisherBySocket.end()) return;
  socketByKey.erase(found->second->GetConfigKey());
  publisherBySocket.erase(found);
}

void RtspPublisherThread::OnSocketEvent(int fd, uint32_t events, int64_t now) {
  auto found = publisherBySocket.find(fd);
  if (found == publisherBySocket.end()) {
    LogError("unknown socket event: [%d]:%d", fd, static_cast<int>(events));
    return;
  }
  found->second->OnSocketEvent(events, now);
  if (!found->second->IsClosed()) return;
  Remove(fd);
  resync = true;
}
