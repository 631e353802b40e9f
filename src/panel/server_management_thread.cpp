#include "panel/server_management_thread.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/net/socket_utils.h"
#include "core/server/server.h"
#include "panel/http_management_client.h"
#include "panel/management_owners.h"

ServerManagementThread::ServerManagementThread(Server* server, ITimeService* time,
                                               std::unique_ptr<IManagementOwners> owners)
    : ServerThread(server, "manage"),
      time_(time),
      owners_(owners ? std::move(owners) : MakeServerManagementOwners(*server)),
      selector_(CreateSelectBasedSelector()) {}

ServerManagementThread::~ServerManagementThread() {
  CloseAll();
  if (selector_) selector_->Close();
}

bool ServerManagementThread::Listen() {
  const Config& config = GetConfig();
  // An API beyond loopback without a token never gets here: tarvex.conf
  // is refused at load.
  const std::vector<std::string> interfaces = config.GetManagementInterfaceList();
  if (interfaces.empty()) {
    // Off by design until an address is named: said once, so that an
    // operator who only set the token learns why nothing answers.
    LogInfo("management API off: management_listen_interfaces names no address%s",
            config.GetManagementToken().empty() ? "" : " (management_token alone does not switch it on)");
  } else if (!config.HasManagementPort()) {
    LogInfo("management API off: management_port and management_ssl_port are both 0 or below");
  }
  // tarvex.conf is read once: these listeners are the start-up's, and one
  // that cannot be bound stops the server as the HTTP port does.
  auto bind = [this](const std::string& interface, int port, const char* label) {
    std::string failure;
    const int fd = CreateListenSocket(selector_.get(), static_cast<uint16_t>(port), interface, label, false, &failure);
    if (fd >= 0) return fd;
    LogFatal("failed to bind management socket %s:%d: %s; tarvex stops (free the port or change "
             "management_listen_interfaces)", interface.c_str(), port, failure.c_str());
    if (GetServer() != nullptr) GetServer()->FailStartup();
    return -1;
  };
  for (const std::string& interface : interfaces) {
    if (config.GetManagementPort() > 0 && config.GetManagementPort() <= 65535) {
      const int fd = bind(interface, config.GetManagementPort(), "plain");
      if (fd >= 0) listeners_[fd].tls = false;
    }
    if (config.GetManagementSslPort() > 0 && config.GetManagementSslPort() <= 65535) {
      const int fd = bind(interface, config.GetManagementSslPort(), "SSL");
      if (fd >= 0) listeners_[fd].tls = true;
    }
  }
  return !listeners_.empty();
}

int ServerManagementThread::Run() {
  LogDebug("ServerManagementThread started");
  // Nothing to listen on is the API switched off (said by Listen); a port
  // that cannot be bound has stopped the start.
  if (!Listen()) {
    LogDebug("ServerManagementThread stopped");
    return 0;
  }
  last_sweep_ = time_->Now();
  while (true) {
    const int64_t now = time_->Now();
    if (now < last_sweep_ || last_sweep_ + kIdleSeconds < now) SweepIdleClients(now);
    if (GetServer()->IsExitRequested()) break;
    selector_->Wait(this, kWaitMs);
  }
  LogDebug("exit requested");
  LogDebug("ServerManagementThread stopped");
  CloseAll();
  return 0;
}

void ServerManagementThread::Step() {
  const int64_t now = time_->Now();
  if (now < last_sweep_ || last_sweep_ + kIdleSeconds < now) SweepIdleClients(now);
  selector_->Wait(this, kWaitMs);
}

void ServerManagementThread::SweepIdleClients(int64_t now) {
  last_sweep_ = now;
  std::vector<int> idle;
  for (const auto& [fd, client] : clients_) {
    const int64_t last = client->GetLastActivityTime();
    if (last > now || last + kIdleSeconds < now) idle.push_back(fd);
  }
  for (int fd : idle) DropClient(fd);
}

void ServerManagementThread::OnSocketEvent(int fd, uint32_t events, int64_t /*selector_now*/) {
  // Activity is stamped by the same clock the sweep reads, so the two
  // always agree (the selector's wall clock may differ from it).
  const int64_t now = time_->Now();
  auto listener = listeners_.find(fd);
  if (listener != listeners_.end()) {
    Accept(fd, listener->second, now);
    return;
  }
  auto client = clients_.find(fd);
  if (client == clients_.end()) {
    LogError("unknown socket event fd=%d event=%d", fd, static_cast<int>(events));
    return;
  }
  client->second->OnEvent(events, now);
  if (client->second->GetState() == HttpManagementClient::kFinished) DropClient(fd);
}

void ServerManagementThread::Accept(int listen_fd, Listener& listener, int64_t now) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const int fd = AcceptSocket(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (fd < 0) return;
  uint16_t port = 0;
  const std::string ip = GetPeerIp(reinterpret_cast<sockaddr*>(&address), &port);
  LogDebug("accepted s=%d (%s:%d)", fd, ip.c_str(), static_cast<int>(port));
  std::unique_ptr<HttpManagementClient> client;
  try {
    client = std::make_unique<HttpManagementClient>(selector_.get(), listen_fd, fd, *owners_, now);
  } catch (...) {
    LogError("failed to create client s=%d", fd);
    CloseSocket(fd, "manage");
    return;
  }
  if (listener.tls && !client->InitTls(owners_->GetSslContextCache())) {
    LogError("failed to init ssl s=%d", fd);
    return;  // the client closes its connection as it goes
  }
  listener.clients.insert(fd);
  clients_[fd] = std::move(client);
}

void ServerManagementThread::DropClient(int fd) {
  auto client = clients_.find(fd);
  if (client == clients_.end()) return;
  auto listener = listeners_.find(client->second->GetListenSocket());
  if (listener != listeners_.end()) listener->second.clients.erase(fd);
  clients_.erase(client);
}

void ServerManagementThread::CloseAll() {
  // Each client closes its own connection as it goes.
  clients_.clear();
  for (auto& [fd, listener] : listeners_) {
    if (selector_) selector_->Remove(fd);
    CloseSocket(fd, "manage");
  }
  listeners_.clear();
}
