#include "rtmp/rtmp_publisher_thread.h"

#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "rtmp/rtmp_publisher.h"

RtmpPublisherThread::RtmpPublisherThread(Server* server, ITimeService* time, int32_t index_in,
                                         BasePublishManager* manager_in)
    : ServerThread(server, "rtmppublisher" + std::to_string(index_in + 1)),
      timeService(time),
      selector(CreateSelectBasedSelector()),
      index(index_in),
      manager(manager_in) {}

RtmpPublisherThread::~RtmpPublisherThread() {
  publisherBySocket.clear();
  connectionByKey.clear();
}

int RtmpPublisherThread::Run() {
  LogDebug("RtmpPublisherThread started");
  while (!IsExitRequested()) {
    RunOnce(timeService->Now());
  }
  LogDebug("exit requested");
  publisherBySocket.clear();
  connectionByKey.clear();
  LogDebug("RtmpPublisherThread stopped");
  return 0;
}

void RtmpPublisherThread::RunOnce(int64_t now) {
  if (now - lastIdleCheck < 0 || now - lastIdleCheck > 10) {
    std::vector<int> expired;
    for (auto& [socket, publisher] : publisherBySocket) {
      if (publisher->OnTimer()) expired.push_back(socket);
    }
    for (int socket : expired) Remove(socket);
    if (!expired.empty()) changed = true;
    lastIdleCheck = now;
  }
  const int64_t since = now - lastReconciliation;
  if (since < 0 || (since > 3 && !changed) || (since > 1 && changed)) {
    int32_t count = GetConfig().GetRtmpPublisherThreads();
    if (count < 1) count = 1;
    const bool fresh = manager->GetThreadConfigs(settingsState, configs, index, count);
    if (fresh || changed) changed = !Connect(configs, now);
    lastReconciliation = now;
  }
  if (now - lastStatsUpdate < 0 || now - lastStatsUpdate > 5) {
    for (auto& entry : publisherBySocket) entry.second->UpdateStats(now);
    lastStatsUpdate = now;
  }
  selector->Wait(this, publisherBySocket.empty() ? 1000 : anyIdle ? 250 : 500);
  anyIdle = false;
  std::vector<int> failed;
  for (auto& [socket, publisher] : publisherBySocket) {
    if (!publisher->IsIdle()) continue;
    anyIdle = true;
    bool ok = true;
    if (publisher->HasQueuedOutput()) {
      ok = publisher->Flush();
    } else if (publisher->HasNewItems()) {
      ok = publisher->SendLoop();
    }
    if (!ok) failed.push_back(socket);
  }
  for (int socket : failed) Remove(socket);
  if (!failed.empty()) changed = true;
}

int RtmpPublisherThread::OpenConnection(const LivePublishRouteConfig& route, std::shared_ptr<PeerSocket>& peer,
                                        bool force_plain) {
  const uint16_t port = static_cast<uint16_t>(route.dest_port);
  if (!route.ssl || force_plain) return ConnectTcp(route.dest_addr, port);
  peer = std::make_shared<PeerSocket>(-1, "rtmp_publisher");
  // A connect that completes at once (usual on loopback) is as good as one
  // under way: both go on to the TLS set-up.
  if (peer->Connect(route.dest_addr, port) != 0 && !peer->IsConnectInProgress()) {
    peer.reset();
    return -1;
  }
  if (!peer->InitClientTls()) {
    LogError("failed to init ssl for rtmp_publisher [%s:%d]", route.dest_addr.c_str(), route.dest_port);
    peer.reset();
    return -1;
  }
  return peer->GetDescriptor();
}

bool RtmpPublisherThread::Connect(const LivePublisherConfigMap& assigned, int64_t now) {
  bool result = true;
  for (const auto& [key, config] : assigned) {
    if (connectionByKey.count(key) > 0) continue;
    std::shared_ptr<PeerSocket> peer;
    const int socket = OpenConnection(config->GetRoute(), peer, false);
    if (socket < 0) {
      result = false;
      continue;
    }
    auto publisher = std::make_unique<RTMPPublisher>(selector.get(), socket, config, now);
    if (peer) {
      publisher->SetPeerSocket(peer);
    } else if (config->GetRoute().auth_schema == PublishAuthSchema::kLimelight) {
      publisher->SetLlnwAuthState(1);
    }
    connectionByKey[key] = socket;
    publisherBySocket[socket] = std::move(publisher);
  }
  std::vector<int> gone;
  for (auto& [socket, publisher] : publisherBySocket) {
    if (assigned.count(publisher->GetKey()) == 0) gone.push_back(socket);
  }
  for (int socket : gone) Remove(socket);
  return result;
}

void RtmpPublisherThread::Remove(int socket) {
  auto found = publisherBySocket.find(socket);
  if (found == publisherBySocket.end()) return;
  connectionByKey.erase(found->second->GetKey());
  publisherBySocket.erase(found);
}

void RtmpPublisherThread::OnSocketEvent(int fd, uint32_t events, int64_t now) {
  auto found = publisherBySocket.find(fd);
  if (found == publisherBySocket.end()) {
    LogError("unknown socket event: [%d]:%u", fd, events);
    return;
  }
  RTMPPublisher* publisher = found->second.get();
  publisher->OnSocketEvent(events, now);
  if (!publisher->IsClosed()) return;
  const LivePublisherConfigPtr config = publisher->GetConfig();
  const int32_t llnw = publisher->GetLlnwAuthState();
  const int32_t adobe = publisher->GetAdobeAuthState();
  const std::string nonce = publisher->GetLlnwNonce();
  const RtmpAuthChallenge challenge = publisher->GetAuthChallenge();
  Remove(fd);
  if (llnw != 2 && adobe != 2) {
    changed = true;
    return;
  }
  // The second step of the authentication goes out at once on a new
  // connection; Limelight's only over plain TCP.
  std::shared_ptr<PeerSocket> peer;
  const int socket = OpenConnection(config->GetRoute(), peer, llnw == 2);
  if (socket < 0) {
    changed = true;
    return;
  }
  auto next = std::make_unique<RTMPPublisher>(selector.get(), socket, config, now);
  if (llnw == 2) {
    next->SetLlnwAuthState(3);
    next->SetLlnwNonce(nonce);
  } else {
    next->SetAdobeAuthState(3);
    next->SetAuthChallenge(challenge);
    if (peer) next->SetPeerSocket(peer);
  }
  connectionByKey[config->GetKey()] = socket;
  publisherBySocket[socket] = std::move(next);
}
