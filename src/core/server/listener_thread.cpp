#include "core/server/listener_thread.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "core/base/logger.h"
#include "core/net/socket_utils.h"

ListenerThread::ListenerThread(Server* server, OS::ISelector* selector, AcceptedClientsQueue* queue,
                               const std::vector<ListeningSocket>* listening_sockets)
    : ServerThread(server, "list"), selector_(selector), queue_(queue), listening_sockets_(listening_sockets) {}

int ListenerThread::Run() {
  do {
    selector_->Wait(this, 100);
  } while (!IsExitRequested() && GetServer()->IsRunning());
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
    if (!queue_->Push(client, tls)) {
      LogDebug("clients queue is too big, closing s=%d", client);
      CloseSocket(client);
    }
  }
}
