#include "rtsp/rtsp_server_thread.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "core/net/socket_utils.h"
#include "rtsp/rtsp_manager.h"

namespace {

constexpr int kWaitMs = 500;
constexpr int64_t kCheckInterval = 10;

}  // namespace

RtspWakeup::RtspWakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RtspWakeup::~RtspWakeup() {
  if (fd_ >= 0) close(fd_);
}

void RtspWakeup::Wake() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof(one));
}

void RtspWakeup::Drain() {
  if (fd_ < 0) return;
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t got = read(fd_, &value, sizeof(value));
}

RTSPServerThread::RTSPServerThread(Server* server, ITimeService* time, RtspContextQueue* queue,
                                   ServerInterfacesManager* interfaces, LiveStreamManager* registry)
    : ServerThread(server, "rtsp"),
      time_(time),
      queue_(queue),
      interfaces_(interfaces != nullptr ? interfaces : &RtspManager::Instance()),
      registry_(registry != nullptr ? registry : &LiveStreamManager::GetInstance()),
      selector_(CreateSelectBasedSelector()) {
  if (wakeup_.GetFd() >= 0) selector_->Add(wakeup_.GetFd(), OS::kEventIn);
}

RTSPServerThread::~RTSPServerThread() {
  connections_.clear();
  for (auto& entry : listeners_) {
    selector_->Remove(entry.first);
    CloseSocket(entry.first, "rtsp listener");
  }
  if (wakeup_.GetFd() >= 0) selector_->Remove(wakeup_.GetFd());
  selector_->Close();
}

size_t RTSPServerThread::GetBoundCount() const { return bound_count_.load(); }
size_t RTSPServerThread::GetConnectionCount() const { return connection_count_.load(); }
size_t RTSPServerThread::GetUdpSocketCount() const { return udp_socket_count_.load(); }

void RTSPServerThread::AddUdpRoute(int udp_socket, int rtsp_socket) {
  udp_routes_[udp_socket] = rtsp_socket;
  udp_socket_count_.store(udp_routes_.size());
}

void RTSPServerThread::RemoveUdpRoute(int udp_socket) {
  udp_routes_.erase(udp_socket);
  udp_socket_count_.store(udp_routes_.size());
}

int RTSPServerThread::Run() {
  LogDebug("RTSPSereverThread started");
  while (!IsExitRequested()) Poll(kWaitMs);
  LogDebug("exit requested");
  connections_.clear();
  connection_count_.store(0);
  for (auto& entry : listeners_) {
    selector_->Remove(entry.first);
    CloseSocket(entry.first, "rtsp listener");
  }
  listeners_.clear();
  bound_interfaces_.clear();
  bound_count_.store(0);
  LogDebug("RTSPSereverThread stopped");
  return 0;
}

void RTSPServerThread::Poll(int wait_ms) {
  const int64_t now = time_->Now();
  if (last_check_ == 0 || now < last_check_ || now - last_check_ > kCheckInterval) {
    const bool first = last_check_ == 0;
    last_check_ = now;
    PeriodicCheck(first);
  }
  selector_->Wait(this, wait_ms);
}

void RTSPServerThread::PeriodicCheck(bool startup) {
  BindInterfaces(startup);
  std::vector<int> expired;
  for (auto& entry : connections_) {
    if (entry.second->IsPublishAuthRequestFailed()) entry.second->Shutdown();
    if (entry.second->OnIdleCheck()) expired.push_back(entry.first);
  }
  for (int socket : expired) Destroy(socket, false);
}

void RTSPServerThread::BindInterfaces(bool startup) {
  RtmpInterfaceList interfaces;
  std::string new_hash;
  if (!interfaces_->GetInterfacesIfChanged(applied_hash_, interfaces, new_hash)) return;
  LogInfo("new rtsp listen interfaces from the settings (%zu)", interfaces.size());
  bool failed = false;
  std::set<std::string> wanted;
  for (const RtmpInterface& entry : interfaces) {
    const std::string key = entry.ip + ":" + std::to_string(entry.port);
    wanted.insert(key);
    if (bound_interfaces_.count(key) != 0) continue;
    int fd = -1;
    std::string failure = "port out of range";
    if (entry.port > 0 && entry.port <= 65535) {
      fd = CreateListenSocket(selector_.get(), static_cast<uint16_t>(entry.port), entry.ip, "",
                              GetConfig().GetEnableIpv6(), &failure);
    }
    if (fd < 0) {
      bind_report_.Failed(GetServer(), startup, entry.ip, entry.port, failure);
      failed = true;
      continue;
    }
    bind_report_.Bound(entry.ip, entry.port);
    listeners_[fd];
    bound_interfaces_[key] = fd;
  }
  std::vector<int> dropped;
  for (const auto& entry : bound_interfaces_) {
    if (wanted.count(entry.first) == 0) dropped.push_back(entry.second);
  }
  for (int fd : dropped) CloseListener(fd);
  bound_count_.store(bound_interfaces_.size());
  if (!failed) applied_hash_ = new_hash;
}

void RTSPServerThread::CloseListener(int listen_socket) {
  selector_->Remove(listen_socket);
  auto found = listeners_.find(listen_socket);
  if (found != listeners_.end()) {
    const std::set<int> accepted = found->second;
    for (int socket : accepted) Destroy(socket, false);
    listeners_.erase(listen_socket);
  }
  for (auto it = bound_interfaces_.begin(); it != bound_interfaces_.end(); ++it) {
    if (it->second == listen_socket) {
      bound_interfaces_.erase(it);
      break;
    }
  }
  CloseSocket(listen_socket, "rtsp listener");
}

void RTSPServerThread::Destroy(int socket, bool keep_socket) {
  auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  auto listener = listeners_.find(found->second->GetListenSocket());
  if (listener != listeners_.end()) listener->second.erase(socket);
  if (keep_socket) found->second->SetKeepSocket(1);
  connections_.erase(found);
  connection_count_.store(connections_.size());
}

void RTSPServerThread::OnSocketEvent(int fd, uint32_t events, int64_t now) {
  if (fd == wakeup_.GetFd()) {
    wakeup_.Drain();
    std::vector<int> touched;
    for (auto& entry : connections_) {
      if (entry.second->ApplyPublishAuthOutcome()) touched.push_back(entry.first);
    }
    for (int socket : touched) AfterEvent(socket);
    return;
  }
  auto listener = listeners_.find(fd);
  if (listener != listeners_.end()) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int socket = AcceptSocket(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (socket < 0) return;
    if (GetLogLevel() > kLogVerbose) {
      uint16_t port = 0;
      const std::string ip = GetPeerIp(reinterpret_cast<sockaddr*>(&address), &port);
      LogDebug("accepted s=%d (%s:%d)", socket, ip.c_str(), port);
    }
    connections_[socket] = std::make_shared<RTSPServer>(selector_.get(), socket, fd, &wakeup_, registry_, this);
    listener->second.insert(socket);
    connection_count_.store(connections_.size());
    AfterEvent(socket);
    return;
  }
  auto route = udp_routes_.find(fd);
  if (route != udp_routes_.end()) {
    const int owner = route->second;
    auto served = connections_.find(owner);
    if (served == connections_.end()) {
      // Never left behind by a connection's end; dropped if it were.
      selector_->Remove(fd);
      RemoveUdpRoute(fd);
      return;
    }
    std::shared_ptr<RTSPServer> connection = served->second;
    connection->OnUdpEvent(fd, events, now);
    AfterEvent(owner);
    return;
  }
  auto found = connections_.find(fd);
  if (found == connections_.end()) {
    LogError("unknown socket event: [%d]:%d", fd, static_cast<int>(events));
    return;
  }
  // Keep the connection alive through its own event.
  std::shared_ptr<RTSPServer> connection = found->second;
  if (connection->IsPublishAuthRequestFailed()) connection->Shutdown();
  connection->OnSocketEvent(events, now);
  AfterEvent(fd);
}

void RTSPServerThread::AfterEvent(int socket) {
  auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  RTSPServer& connection = *found->second;
  if (connection.IsPublishAuthRequestFailed()) connection.Shutdown();
  if (connection.IsHandOverRequested()) {
    selector_->Remove(socket);
    RtspContext context = connection.MakeRtspContext();
    if (queue_ == nullptr || !queue_->Push(context)) {
      // Nobody would serve it: close rather than leak the socket.
      LogError("rtsp connection queue refused s=%d, closing it", socket);
      Destroy(socket, false);
      return;
    }
    Destroy(socket, true);
    return;
  }
  if (connection.IsClosed()) Destroy(socket, false);
}
