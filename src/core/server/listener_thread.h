#pragma once
// The HTTP listener thread ("list"): accepts on the server's HTTP and HTTPS
// listening sockets and hands each new connection, with its TLS flag, to the
// HTTP workers through the accepted-clients queue. It does no I/O on the
// connections; a refused hand-off (queue full) closes the connection.
#include <cstdint>
#include <vector>

#include "core/server/server.h"
#include "core/server/server_thread.h"
#include "platform/selector.h"

class ListenerThread : public ServerThread, public OS::ISelectorEventHandler {
 public:
  // Connections taken per readable event at most; the rest wait for the
  // next cycle, so one busy port cannot starve the other.
  static constexpr int kMaxAcceptsPerEvent = 64;

  // None of the arguments is owned; all outlive the thread.
  ListenerThread(Server* server, OS::ISelector* selector, AcceptedClientsQueue* queue,
                 const std::vector<ListeningSocket>* listening_sockets);

  int Run() override;
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;
  // The TLS flag of the listening socket fd; false for an unknown one.
  bool IsTlsListener(int fd) const;

 private:
  OS::ISelector* selector_;
  AcceptedClientsQueue* queue_;
  const std::vector<ListeningSocket>* listening_sockets_;
};
