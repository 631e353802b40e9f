#include "rtmp/rtmp_camera_thread.h"

#include <malloc.h>
#include <sys/socket.h>

#include <exception>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "core/server/server.h"
#include "rtmp/rtmp_camera.h"

namespace {

constexpr int kWaitMs = 500;

// The clock went back, or more than the check interval has passed.
bool TickDue(int64_t now, int64_t last) {
  return now < last || now - last > GetConfig().GetRtmpPublisherInactivityCheckInterval();
}

}  // namespace

RtmpConnectionSet::RtmpConnectionSet(RtmpContextQueue* queue, SslContextCache* tls)
    : selector_(CreateSelectBasedSelector()), queue_(queue), tls_(tls) {
  if (wakeup_.GetFd() >= 0) selector_->Add(wakeup_.GetFd(), OS::kEventIn);
}

RtmpConnectionSet::~RtmpConnectionSet() {
  Clear();
  if (wakeup_.GetFd() >= 0) selector_->Remove(wakeup_.GetFd());
  selector_->Close();
}

void RtmpConnectionSet::Clear() { connections_.clear(); }

RTMPCamera* RtmpConnectionSet::Find(int socket) const {
  auto found = connections_.find(socket);
  return found == connections_.end() ? nullptr : found->second.get();
}

RTMPCamera* RtmpConnectionSet::Add(int socket, int listener_socket, bool tls) {
  auto camera = std::make_unique<RTMPCamera>(selector_.get(), socket, listener_socket, &wakeup_);
  if (tls && !camera->InitServerTls(tls_)) camera->Shutdown();
  RTMPCamera* raw = camera.get();
  connections_[socket] = std::move(camera);
  if (connections_.size() > peak_) peak_ = connections_.size();
  AfterEvent(socket);
  return raw;
}

bool RtmpConnectionSet::TakeDrainedBurst(int64_t now) {
  if (peak_ < kBurstConnections || connections_.size() > peak_ / 4) return false;
  // A clock that went back does not hold the release back.
  if (now >= lastTrim_ && now - lastTrim_ < kTrimSeconds) return false;
  lastTrim_ = now;
  peak_ = connections_.size();
  return true;
}

void ReleaseFreeHeapPages() { malloc_trim(0); }

bool RtmpConnectionSet::OnEvent(int fd, uint32_t events, int64_t now) {
  if (fd == wakeup_.GetFd()) {
    wakeup_.Drain();
    std::vector<int> flagged;
    for (auto& entry : connections_) {
      if (entry.second->HasPublishAuthOutcome()) flagged.push_back(entry.first);
    }
    for (int socket : flagged) {
      if (RTMPCamera* camera = Find(socket)) {
        camera->ApplyPublishAuthOutcome();
        AfterEvent(socket);
      }
    }
    return true;
  }
  RTMPCamera* camera = Find(fd);
  if (camera == nullptr) return false;
  if (camera->IsCloseRequested()) {
    camera->ApplyPublishAuthOutcome();
  } else if (camera->HasPublishAuthOutcome()) {
    camera->ApplyPublishAuthOutcome();
  }
  if (!camera->IsClosed()) camera->OnSocketEvent(events, now);
  AfterEvent(fd);
  return true;
}

void RtmpConnectionSet::AfterEvent(int socket) {
  RTMPCamera* camera = Find(socket);
  if (camera == nullptr) return;
  if (camera->IsPlayRequested() && camera->GetState() == RtmpConnectionState::Established) {
    selector_->Remove(socket);
    RtmpContext context = camera->GetContext();
    PeerSocket* peer = camera->GetPeerSocket();
    const bool pushed = queue_ != nullptr && queue_->Push(std::move(context));
    if (pushed) {
      // The sender that pops the record owns the descriptor and TLS state.
      if (peer != nullptr) peer->Detach();
      camera->SetHandedOff(true);
    } else {
      LogError("RTMP play queue is full, closing s=%d", socket);
    }
    Erase(socket);
    return;
  }
  if (camera->IsClosed()) Erase(socket);
}

void RtmpConnectionSet::Erase(int socket) { connections_.erase(socket); }

void RtmpConnectionSet::Tick() {
  std::vector<int> expired;
  for (auto& entry : connections_) {
    if (entry.second->OnTimer()) expired.push_back(entry.first);
  }
  for (int socket : expired) Erase(socket);
}

void RtmpConnectionSet::CloseListenerConnections(int listener_socket) {
  std::vector<int> closing;
  for (auto& entry : connections_) {
    if (entry.second->GetListenerSocket() == listener_socket) closing.push_back(entry.first);
  }
  for (int socket : closing) Erase(socket);
}

// Workers.

RTMPCameraThread::WorkerManager::WorkerThread::WorkerThread(Server* server, const std::string& name,
                                                            ITimeService* time, RtmpContextQueue* queue,
                                                            SslContextCache* tls)
    : ServerThread(server, name), time_(time), connections_(queue, tls) {}

RTMPCameraThread::WorkerManager::WorkerThread::~WorkerThread() = default;

void RTMPCameraThread::WorkerManager::WorkerThread::AddConnection(int socket, int listener_socket, bool tls) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.Add(socket, listener_socket, tls);
  count_.store(connections_.Size());
}

size_t RTMPCameraThread::WorkerManager::WorkerThread::GetConnectionCount() const { return count_.load(); }

void RTMPCameraThread::WorkerManager::WorkerThread::CloseListenerConnections(int listener_socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.CloseListenerConnections(listener_socket);
  count_.store(connections_.Size());
}

int RTMPCameraThread::WorkerManager::WorkerThread::Run() {
  LogDebug("RTMPCameraWorkerThread(%s) started", GetName().c_str());
  while (!IsExitRequested()) {
    const int64_t now = time_->Now();
    if (TickDue(now, last_tick_)) {
      last_tick_ = now;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.Tick();
      count_.store(connections_.Size());
    }
    connections_.GetSelector()->Wait(this, kWaitMs);
    bool drained = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      drained = connections_.TakeDrainedBurst(time_->Now());
    }
    if (drained) ReleaseFreeHeapPages();
  }
  LogDebug("exit requested");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.Clear();
    count_.store(0);
  }
  LogDebug("RTMPCameraWorkerThread(%s) stopped", GetName().c_str());
  return 0;
}

void RTMPCameraThread::WorkerManager::WorkerThread::OnSocketEvent(int fd, uint32_t events, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connections_.OnEvent(fd, events, now)) LogError("unknown socket event: [%d]:%d", fd, static_cast<int>(events));
  count_.store(connections_.Size());
}

void RTMPCameraThread::WorkerManager::Start(int count) {
  for (int i = 0; i < count; ++i) {
    auto worker =
        std::make_unique<WorkerThread>(server_, "rtmpcam" + std::to_string(i), time_, queue_, tls_);
    if (!worker->Start()) LogError("failed to start RTMP camera worker thread rtmpcam%d", i);
    workers_.push_back(std::move(worker));
  }
}

size_t RTMPCameraThread::WorkerManager::PickWorker() const {
  size_t best = 0;
  size_t best_count = workers_[0]->GetConnectionCount();
  for (size_t i = 1; i < workers_.size(); ++i) {
    const size_t count = workers_[i]->GetConnectionCount();
    if (count == 0) return i;
    if (count < best_count) {
      best = i;
      best_count = count;
    }
  }
  return best;
}

void RTMPCameraThread::WorkerManager::AddConnection(int socket, int listener_socket, bool tls) {
  if (workers_.empty()) {
    CloseSocket(socket, "rtmp");
    return;
  }
  workers_[PickWorker()]->AddConnection(socket, listener_socket, tls);
}

void RTMPCameraThread::WorkerManager::CloseListenerConnections(int listener_socket) {
  for (auto& worker : workers_) worker->CloseListenerConnections(listener_socket);
}

void RTMPCameraThread::WorkerManager::JoinAll() {
  for (auto& worker : workers_) worker->Join();
  workers_.clear();
}

// The listener.

RTMPCameraThread::RTMPCameraThread(Server* server, ITimeService* time, RtmpContextQueue* queue,
                                   LiveStreamManager* registry, SslContextCache* tls)
    : ServerThread(server, "rtmp"),
      time_(time),
      registry_(registry != nullptr ? registry : &LiveStreamManager::GetInstance()),
      tls_(tls != nullptr ? tls : (server != nullptr ? server->GetSslContextCache() : nullptr)),
      workers_(server, time, queue, tls_),
      connections_(queue, tls_) {}

RTMPCameraThread::~RTMPCameraThread() {
  connections_.Clear();
  for (auto& entry : listeners_) {
    connections_.GetSelector()->Remove(entry.first);
    CloseSocket(entry.first, "rtmp listener");
  }
  listeners_.clear();
}

int RTMPCameraThread::Run() {
  LogDebug("RTMPCameraThread started");
  const int worker_count = GetConfig().GetRtmpCameraWorkerThreads();
  if (worker_count > 1) workers_.Start(worker_count);
  while (!IsExitRequested()) {
    const int64_t now = time_->Now();
    if (last_tick_ == 0 || TickDue(now, last_tick_)) {
      BindInterfaces(applied_hash_, last_tick_ == 0);
      last_tick_ = now;
      registry_->ExpireAdobeAuthChallenges(now);
      connections_.Tick();
    }
    connections_.GetSelector()->Wait(this, kWaitMs);
    if (connections_.TakeDrainedBurst(time_->Now())) ReleaseFreeHeapPages();
  }
  LogDebug("exit requested");
  connections_.Clear();
  for (auto& entry : listeners_) {
    connections_.GetSelector()->Remove(entry.first);
    CloseSocket(entry.first, "rtmp listener");
  }
  listeners_.clear();
  bound_interfaces_.clear();
  bound_count_.store(0);
  workers_.JoinAll();
  LogDebug("RTMPCameraThread stopped");
  return 0;
}

void RTMPCameraThread::BindInterfaces(std::string& hash, bool startup) {
  RtmpInterfaceList interfaces;
  std::string new_hash;
  if (!registry_->GetInterfacesIfChanged(hash, interfaces, new_hash)) return;
  LogInfo("new rtmp listen interfaces from the settings (%zu)", interfaces.size());
  bool failed = false;
  std::set<std::string> wanted;
  for (const RtmpInterface& entry : interfaces) {
    const std::string key = entry.ip + ":" + std::to_string(entry.port);
    if (bound_interfaces_.count(key) == 0) {
      int fd = -1;
      std::string failure = "port out of range";
      if (entry.port > 0 && entry.port <= 65535) {
        fd = CreateListenSocket(connections_.GetSelector(), static_cast<uint16_t>(entry.port), entry.ip, "rtmp",
                                GetConfig().GetEnableIpv6(), &failure);
      }
      if (fd < 0) {
        bind_report_.Failed(GetServer(), startup, entry.ip, entry.port, failure);
        failed = true;
        continue;
      }
      bind_report_.Bound(entry.ip, entry.port);
      listeners_[fd] = RtmpListener{entry.ssl, key};
      bound_interfaces_[key] = fd;
    } else {
      listeners_[bound_interfaces_[key]].tls = entry.ssl;
    }
    wanted.insert(key);
  }
  std::vector<int> dropped;
  for (const auto& entry : bound_interfaces_) {
    if (wanted.count(entry.first) == 0) dropped.push_back(entry.second);
  }
  for (int fd : dropped) CloseListener(fd);
  bound_count_.store(bound_interfaces_.size());
  if (!failed) hash = new_hash;
}

void RTMPCameraThread::CloseListener(int listener_socket) {
  connections_.GetSelector()->Remove(listener_socket);
  connections_.CloseListenerConnections(listener_socket);
  if (!workers_.IsEmpty()) workers_.CloseListenerConnections(listener_socket);
  auto found = listeners_.find(listener_socket);
  if (found != listeners_.end()) {
    bound_interfaces_.erase(found->second.key);
    listeners_.erase(found);
  }
  CloseSocket(listener_socket, "rtmp listener");
}

void RTMPCameraThread::OnSocketEvent(int fd, uint32_t events, int64_t now) {
  auto listener = listeners_.find(fd);
  if (listener != listeners_.end()) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int socket = AcceptSocket(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (socket < 0) return;
    if (GetLogLevel() >= kLogDebug) {
      uint16_t port = 0;
      const std::string ip = GetPeerIp(reinterpret_cast<sockaddr*>(&address), &port);
      LogDebug("accepted s=%d (%s:%d)", socket, ip.c_str(), port);
    }
    if (!workers_.IsEmpty()) {
      workers_.AddConnection(socket, fd, listener->second.tls);
    } else {
      connections_.Add(socket, fd, listener->second.tls);
    }
    return;
  }
  if (!connections_.OnEvent(fd, events, now)) LogError("unknown socket event: [%d]:%d", fd, static_cast<int>(events));
}
