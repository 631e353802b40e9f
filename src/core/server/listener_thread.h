#pragma once
// The HTTP listener thread ("list"): accepts on the server's HTTP and HTTPS
// listening sockets and hands each new connection, with its TLS flag, to the
// HTTP workers through the accepted-clients queue. It does no I/O on the
// connections; a refused hand-off (queue full) closes the connection. A
// client address already holding max_http_connections_per_ip connections
// is answered 503 on the plain port (the TLS port just closes) and closed.
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "core/server/server.h"
#include "core/server/server_thread.h"
#include "platform/selector.h"

class ListenerThread : public ServerThread, public OS::ISelectorEventHandler {
 public:
  // Connections taken per readable event at most; the rest wait for the
  // next cycle, so one busy port cannot starve the other.
  static constexpr int kMaxAcceptsPerEvent = 64;

  // Refused connections wait this long (seconds) for the client to read
  // the answer before they close; at most kMaxClosing wait at once (the
  // oldest closes first).
  static constexpr int64_t kCloseDelaySeconds = 2;
  static constexpr size_t kMaxClosing = 4096;

  // None of the arguments is owned; all outlive the thread.
  ListenerThread(Server* server, OS::ISelector* selector, AcceptedClientsQueue* queue,
                 const std::vector<ListeningSocket>* listening_sockets);
  ~ListenerThread() override;

  int Run() override;
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;
  // The TLS flag of the listening socket fd; false for an unknown one.
  bool IsTlsListener(int fd) const;

 private:
  OS::ISelector* selector_;
  AcceptedClientsQueue* queue_;
  const std::vector<ListeningSocket>* listening_sockets_;

  struct Closing {
    int socket;
    int64_t close_at;
  };
  void RefuseOverLimit(int client, bool tls, const sockaddr* address);
  // Closes the refused connections whose delay is over (all: every one).
  void CloseRefused(bool all);

  ConnectionCounts* counts_;
  std::deque<Closing> closing_;
  int64_t last_refusal_log_ = -1;
};
