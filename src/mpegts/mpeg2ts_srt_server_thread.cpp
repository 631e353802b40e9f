#include "mpegts/mpeg2ts_srt_server_thread.h"

#include <ctime>
#include <vector>

#include "core/base/logger.h"
#include "srt/lib/srt_library.h"
#include "srt/lib/srt_socket.h"

// ------------------------------------------------------------ server

Mpeg2tsBaseSrtServer::Mpeg2tsBaseSrtServer(OS::ISelector* selector, const Mpeg2tsOutputSettings& settings,
                                           const StreamMap& streams, Mpeg2tsUDPSenderManager* manager,
                                           Server* server)
    : selector_(selector),
      settings_(settings),
      manager_(manager),
      server_(server),
      templateMode_(IsStreamIdTemplate(settings)) {
  if (!templateMode_ && settings_.cam.empty()) CollectStreams(streams);
}

Mpeg2tsBaseSrtServer::~Mpeg2tsBaseSrtServer() {
  if (listenSocket_ == -1) return;
  if (selector_ != nullptr) selector_->Remove(listenSocket_);
  SrtCloseSocket(listenSocket_, "mpeg2ts_srt_server");
}

void Mpeg2tsBaseSrtServer::CollectStreams(const StreamMap& streams) {
  streams_.clear();
  for (const Mpeg2tsOutputSource& source : settings_.src) {
    const std::string key = source.app + "/" + source.stream;
    auto it = streams.find(key);
    if (it != streams.end()) streams_.insert(*it);
  }
}

bool Mpeg2tsBaseSrtServer::HasNoSource() const { return !templateMode_ && settings_.cam.empty() && streams_.empty(); }

bool Mpeg2tsBaseSrtServer::Listen() {
  listenSocket_ = SrtListen(selector_, settings_.ip, settings_.port, settings_.parameters, true, false);
  return listenSocket_ != -1;
}

bool Mpeg2tsBaseSrtServer::ApplySettings(const Mpeg2tsOutputSettings& settings, const StreamMap& streams) {
  if (settings.ip != settings_.ip || settings.port != settings_.port || settings.ttl != settings_.ttl ||
      settings.cam != settings_.cam || settings.parameters != settings_.parameters) {
    return false;
  }
  settings_ = settings;
  if (IsStreamIdTemplate(settings) != templateMode_) return false;
  if (!templateMode_ && settings_.cam.empty()) CollectStreams(streams);
  return true;
}

std::shared_ptr<Mpeg2tsSrtSender> Mpeg2tsBaseSrtServer::CreateSender() const {
  auto sender = std::make_shared<Mpeg2tsSrtSender>(settings_, selector_, streams_, manager_, true, templateMode_);
  sender->SetServer(server_);
  return sender;
}

// ------------------------------------------------------------ pool

Mpeg2tsSrtServerPool::Mpeg2tsSrtServerPool(Mpeg2tsUDPSenderManager* manager, std::unique_ptr<OS::ISelector> selector,
                                           Server* server)
    : manager_(manager), server_(server), selector_(std::move(selector)) {}

Mpeg2tsSrtServerPool::~Mpeg2tsSrtServerPool() {
  sockets_.clear();
  accepted_.clear();
  listeners_.clear();
  servers_.clear();
}

Mpeg2tsSrtServerPool::ServerPtr Mpeg2tsSrtServerPool::StartServer(
    const Mpeg2tsOutputSettings& output, const Mpeg2tsUDPSenderManager::StreamMap& streams) {
  auto server = std::make_shared<Mpeg2tsBaseSrtServer>(selector_.get(), output, streams, manager_, server_);
  if (server->HasNoSource()) return nullptr;
  if (!server->Listen()) {
    LogError("failed to add srt server socket ip=%s port=%d: %s", output.ip.c_str(), output.port,
             SrtLastErrorWithSystemText().c_str());
    settingsVersion_ = 0;
    return nullptr;
  }
  servers_[output.id] = server;
  listeners_[server->GetListenSocket()] = server;
  return server;
}

void Mpeg2tsSrtServerPool::DropServer(const std::string& id) {
  auto it = servers_.find(id);
  if (it == servers_.end()) return;
  listeners_.erase(it->second->GetListenSocket());
  servers_.erase(it);
}

void Mpeg2tsSrtServerPool::DropSender(const std::string& id, const SenderPtr& sender) {
  auto socket = sockets_.find(sender->GetSocket());
  if (socket != sockets_.end() && socket->second == sender) sockets_.erase(socket);
  auto set = accepted_.find(id);
  if (set == accepted_.end()) return;
  set->second.erase(sender);
  if (set->second.empty()) accepted_.erase(set);
}

void Mpeg2tsSrtServerPool::SyncServers() {
  std::vector<Mpeg2tsOutputSettings> outputs;
  Mpeg2tsUDPSenderManager::StreamMap streams;
  if (!manager_->GetSettings(settingsVersion_, outputs, streams, kMpeg2tsOutputSrt)) return;
  std::set<std::string> present;
  for (const Mpeg2tsOutputSettings& output : outputs) {
    if (output.send_mode != kMpeg2tsSendListen) continue;
    present.insert(output.id);
    auto existing = servers_.find(output.id);
    if (existing == servers_.end()) {
      StartServer(output, streams);
    } else if (existing->second->ApplySettings(output, streams)) {
      if (existing->second->HasNoSource()) DropServer(output.id);
    } else {
      DropServer(output.id);
      StartServer(output, streams);
    }
    auto set = accepted_.find(output.id);
    if (set == accepted_.end()) continue;
    const bool is_template = IsStreamIdTemplate(output);
    const std::vector<SenderPtr> senders(set->second.begin(), set->second.end());
    for (const SenderPtr& sender : senders) {
      bool keep = sender->HasStreamIdTemplate() == is_template;
      if (keep && is_template) {
        // The caller keeps the stream it chose.
        Mpeg2tsOutputSettings patched = output;
        patched.src[0].app = sender->GetSettings().src.empty() ? "" : sender->GetSettings().src[0].app;
        patched.src[0].stream = sender->GetSettings().src.empty() ? "" : sender->GetSettings().src[0].stream;
        keep = sender->ApplySettings(patched, streams);
      } else if (keep) {
        keep = sender->ApplySettings(output, streams);
      }
      if (!keep || sender->IsIdle()) DropSender(output.id, sender);
    }
  }
  for (auto it = accepted_.begin(); it != accepted_.end();) {
    if (present.count(it->first) != 0) {
      ++it;
      continue;
    }
    for (const SenderPtr& sender : it->second) {
      auto socket = sockets_.find(sender->GetSocket());
      if (socket != sockets_.end() && socket->second == sender) sockets_.erase(socket);
    }
    it = accepted_.erase(it);
  }
  std::vector<std::string> gone;
  for (const auto& [id, server] : servers_) {
    if (present.count(id) == 0) gone.push_back(id);
  }
  for (const std::string& id : gone) DropServer(id);
}

bool Mpeg2tsSrtServerPool::ProcessAccepted() {
  bool busy = false;
  std::vector<std::pair<std::string, SenderPtr>> failed;
  for (auto& [id, set] : accepted_) {
    for (const SenderPtr& sender : set) {
      if (sender->GetState() != kMpeg2tsSenderRunning) continue;
      sender->Process();
      if (sender->GetState() == kMpeg2tsSenderFailed) {
        failed.emplace_back(id, sender);
      } else if (sender->GetState() == kMpeg2tsSenderRunning) {
        busy = true;
      }
    }
  }
  for (const auto& [id, sender] : failed) DropSender(id, sender);
  return busy;
}

void Mpeg2tsSrtServerPool::OnSocketEvent(int fd, uint32_t events, int64_t) {
  auto listener = listeners_.find(fd);
  if (listener != listeners_.end()) {
    ServerPtr server = listener->second;
    SenderPtr sender = server->CreateSender();
    if (!sender->AcceptCaller(fd)) {
      LogError("failed to accept srt socket s=%d", fd);
      return;
    }
    accepted_[sender->GetSettings().id].insert(sender);
    sockets_[sender->GetSocket()] = sender;
    return;
  }
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) {
    LogError("unknown socket event: [%d]:%d", fd, int(events));
    return;
  }
  SenderPtr sender = it->second;
  sender->OnSocketEvent(events);
  if (sender->GetState() == kMpeg2tsSenderFailed) DropSender(sender->GetSettings().id, sender);
}

void Mpeg2tsSrtServerPool::Turn(int64_t now) {
  if (now - lastSyncTime_ < 0 || now - lastSyncTime_ > 5) {
    SyncServers();
    lastSyncTime_ = now;
  }
  if (now - lastReport_ < 0 || now - lastReport_ > 5) {
    for (auto& [socket, sender] : sockets_) {
      sender->ReportStatus(false);
      sender->IsAccessDenied();
    }
    lastReport_ = now;
  }
  selector_->Wait(this, sockets_.empty() && servers_.empty() ? 1000 : (busy_ ? 20 : 250));
  busy_ = ProcessAccepted();
}

// ------------------------------------------------------------ thread

Mpeg2tsSrtServerThread::Mpeg2tsSrtServerThread(Server* server, const std::string& name,
                                               std::unique_ptr<OS::ISelector> selector,
                                               Mpeg2tsUDPSenderManager* manager)
    : ServerThread(server, ""),
      name_(name),
      pool_(std::make_unique<Mpeg2tsSrtServerPool>(manager != nullptr ? manager : &Mpeg2tsUDPSenderManager::Instance(),
                                                   std::move(selector), server)) {}

int Mpeg2tsSrtServerThread::Run() {
  SetLogThreadName(name_.c_str());
  LogDebug("started");
  while (!IsExitRequested()) pool_->Turn(static_cast<int64_t>(time(nullptr)));
  LogDebug("exit requested");
  pool_.reset();
  LogDebug("stopped");
  return 0;
}
