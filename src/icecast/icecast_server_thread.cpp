#include "icecast/icecast_server_thread.h"

#include <sys/socket.h>

#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "core/live/server_interfaces_manager.h"
#include "core/net/socket_utils.h"
#include "icecast/icecast_manager.h"
#include "icecast/icecast_source.h"

namespace {

// Short, so that a pay-per-publish decision is applied without delay.
constexpr int kWaitMs = 200;
constexpr int64_t kCheckInterval = 10;

}  // namespace

IcecastServerThread::IcecastServerThread(Server* server, ITimeService* time, ServerInterfacesManager* interfaces,
                                         LiveStreamManager* registry)
    : ServerThread(server, "icecast"),
      time_(time),
      interfaces_(interfaces != nullptr ? interfaces : &IcecastManager::Instance()),
      registry_(registry != nullptr ? registry : &LiveStreamManager::GetInstance()),
      selector_(CreateSelectBasedSelector()) {}

IcecastServerThread::~IcecastServerThread() {
  CloseAll();
  selector_->Close();
}

void IcecastServerThread::CloseAll() {
  for (auto& entry : connections_) selector_->Remove(entry.first);
  connections_.clear();
  listener_of_.clear();
  connection_count_.store(0);
  for (auto& entry : listeners_) {
    selector_->Remove(entry.first);
    CloseSocket(entry.first, "icecast listener");
  }
  listeners_.clear();
  bound_.Clear();
  bound_count_.store(0);
}

int IcecastServerThread::Run() {
  while (!IsExitRequested()) Poll(kWaitMs);
  LogDebug("exit requested");
  CloseAll();
  return 0;
}

void IcecastServerThread::Poll(int wait_ms) {
  const int64_t now = time_->Now();
  if (last_check_ == 0 || now < last_check_ || now - last_check_ >= kCheckInterval) {
    const bool first = last_check_ == 0;
    last_check_ = now;
    PeriodicCheck(first);
  }
  std::vector<int> ended;
  for (auto& entry : connections_) {
    if (!entry.second->ApplyPublishAuthOutcome()) ended.push_back(entry.first);
  }
  for (int socket : ended) Destroy(socket);
  selector_->Wait(this, wait_ms);
}

void IcecastServerThread::PeriodicCheck(bool startup) {
  BindInterfaces(startup);
  std::vector<int> expired;
  for (auto& entry : connections_) {
    if (!entry.second->OnIdleCheck()) expired.push_back(entry.first);
  }
  for (int socket : expired) Destroy(socket);
}

void IcecastServerThread::BindInterfaces(bool startup) {
  RtmpInterfaceList interfaces;
  std::string new_hash;
  if (!interfaces_->GetInterfacesIfChanged(applied_hash_, interfaces, new_hash)) return;
  std::vector<int> dropped;
  const bool bound = bound_.Update(
      interfaces,
      [&](const RtmpInterface& entry) {
        std::string failure = "port out of range";
        const int fd = entry.port > 0 && entry.port <= 65535
                           ? CreateListenSocket(selector_.get(), static_cast<uint16_t>(entry.port), entry.ip, "",
                                                GetConfig().GetEnableIpv6(), &failure)
                           : -1;
        if (fd < 0) {
          bind_report_.Failed(GetServer(), startup, entry.ip, entry.port, failure);
          return -1;
        }
        bind_report_.Bound(entry.ip, entry.port);
        LogInfo("icecast sources accepted on %s:%d", entry.ip.c_str(), entry.port);
        listeners_[fd];
        return fd;
      },
      dropped);
  for (int fd : dropped) CloseListener(fd);
  bound_count_.store(bound_.Size());
  if (bound) applied_hash_ = new_hash;
}

void IcecastServerThread::CloseListener(int listen_socket) {
  selector_->Remove(listen_socket);
  auto found = listeners_.find(listen_socket);
  if (found != listeners_.end()) {
    const std::set<int> accepted = found->second;
    for (int socket : accepted) Destroy(socket);
    listeners_.erase(found);
  }
  bound_.Forget(listen_socket);
  CloseSocket(listen_socket, "icecast listener");
}

void IcecastServerThread::Destroy(int socket) {
  auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  selector_->Remove(socket);
  auto owner = listener_of_.find(socket);
  if (owner != listener_of_.end()) {
    auto listener = listeners_.find(owner->second);
    if (listener != listeners_.end()) listener->second.erase(socket);
    listener_of_.erase(owner);
  }
  connections_.erase(found);  // closes the socket
  connection_count_.store(connections_.size());
}

void IcecastServerThread::OnSocketEvent(int fd, uint32_t events, int64_t) {
  auto listener = listeners_.find(fd);
  if (listener != listeners_.end()) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int socket = AcceptSocket(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (socket < 0) return;
    uint16_t port = 0;
    const std::string ip = GetPeerIp(reinterpret_cast<sockaddr*>(&address), &port);
    LogDebug("accepted icecast connection s=%d (%s:%d)", socket, ip.c_str(), port);
    selector_->Add(socket, OS::kEventIn | OS::kEventConnClosed);
    connections_[socket] = std::make_unique<IcecastSource>(socket, ip, registry_);
    listener->second.insert(socket);
    listener_of_[socket] = fd;
    connection_count_.store(connections_.size());
    return;
  }
  auto found = connections_.find(fd);
  if (found == connections_.end()) return;
  // Bytes still waiting are read first; a peer that closed is then seen by
  // the read itself.
  if ((events & (OS::kEventIn | OS::kEventConnClosed | OS::kEventError)) != 0 && !found->second->OnReadable()) {
    Destroy(fd);
  }
}
