#include "core/server/listener_thread.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/net/socket_utils.h"

ListenerThread::ListenerThread(Server* server, OS::ISelector* selector, AcceptedClientsQueue* queue,
                               const std::vector<ListeningSocket>* listening_sockets)
    : ServerThread(server, "list"),
      selector_(selector),
      queue_(queue),
      listening_sockets_(listening_sockets),
      counts_(server != nullptr ? &server->GetConnectionCounts() : nullptr) {}

namespace {

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ListenerThread::~ListenerThread() { CloseRefused(true); }

int ListenerThread::Run() {
  do {
    selector_->Wait(this, 100);
    CloseRefused(false);
  } while (!IsExitRequested() && GetServer()->IsRunning());
  CloseRefused(true);
  LogDebug("exit requested");
  return 0;
}

bool ListenerThread::IsTlsListener(int fd) const {
  for (const ListeningSocket& listening : *listening_sockets_) {
    if (listening.socket == fd) return listening.tls;
  }
  return false;
}

void ListenerThread::OnSocketEvent(int fd, uint32_t events, int64_t) {
  if ((events & OS::kEventError) != 0 || (events & OS::kEventIn) == 0) {
    LogDebug("event for fd=%d error event=0x%x", fd, events);
    return;
  }
  const bool tls = IsTlsListener(fd);
  for (int taken = 0; taken < kMaxAcceptsPerEvent; ++taken) {
    sockaddr_storage address;
    socklen_t address_length = sizeof(address);
    const int client = accept4(fd, reinterpret_cast<sockaddr*>(&address), &address_length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EAGAIN: the backlog is empty until the next event.
      if (errno != EAGAIN && errno != EWOULDBLOCK) LogDebug("accept fd=%d failed errno=%d", fd, errno);
      return;
    }
    // Answers end with a short segment (a list, a segment's tail) that
    // Nagle would hold until the viewer acknowledges the rest.
    SetTcpNoDelay(client);
    if (GetLogLevel() >= kLogDebug) {
      uint16_t port = 0;
      const std::string ip = GetPeerIp(reinterpret_cast<const sockaddr*>(&address), &port);
      LogDebug("accepted s=%d (%s:%d ssl=%d)", client, ip.c_str(), port, tls ? 1 : 0);
    }
    AcceptedClient accepted;
    accepted.socket = client;
    accepted.tls = tls;
    const auto* peer = reinterpret_cast<const sockaddr*>(&address);
    const int32_t limit = GetConfig().GetMaxHttpConnectionsPerIp();
    if (limit > 0 && counts_ != nullptr && ClientAddressKey::FromSockaddr(peer, &accepted.address)) {
      if (!counts_->TryAdd(accepted.address, static_cast<uint32_t>(limit))) {
        RefuseOverLimit(client, tls, peer);
        continue;
      }
      accepted.counted = true;
    }
    if (!queue_->Push(accepted)) {
      LogDebug("clients queue is too big, closing s=%d", client);
      if (accepted.counted) counts_->Remove(accepted.address);
      CloseSocket(client);
    }
  }
}

void ListenerThread::RefuseOverLimit(int client, bool tls, const sockaddr* address) {
  // Rate-limited: one line per second however hard a host tries.
  const int64_t now = SteadySeconds();
  if (now != last_refusal_log_) {
    last_refusal_log_ = now;
    LogInfo("closing connections from %s: it holds %d HTTP connections (max_http_connections_per_ip)",
            GetPeerIp(address).c_str(), GetConfig().GetMaxHttpConnectionsPerIp());
  }
  // A plain connection gets its answer in the empty send buffer of a new
  // socket; a TLS one cannot be answered before a handshake it does not
  // deserve. What the client already sent is read away and the write side
  // shut, so the answer is not lost to a reset; the descriptor closes a
  // little later, when the client has read it.
  if (!tls) {
    char scratch[4096];
    for (int read = 0; read < 16 && recv(client, scratch, sizeof(scratch), MSG_DONTWAIT) > 0; ++read) {
    }
    static constexpr char kAnswer[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 10\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const ssize_t sent = send(client, kAnswer, sizeof(kAnswer) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  shutdown(client, SHUT_WR);
  if (closing_.size() >= kMaxClosing) {
    CloseSocket(closing_.front().socket);
    closing_.pop_front();
  }
  closing_.push_back(Closing{client, now + kCloseDelaySeconds});
}

void ListenerThread::CloseRefused(bool all) {
  const int64_t now = SteadySeconds();
  while (!closing_.empty() && (all || closing_.front().close_at <= now)) {
    CloseSocket(closing_.front().socket);
    closing_.pop_front();
  }
}
