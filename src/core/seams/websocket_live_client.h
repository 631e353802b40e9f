#pragma once
// Implemented in src/websocket_live (the websocket live senders consume it).
// The record an HTTP worker hands to the websocket live sender threads once
// it has answered a websocket upgrade for the live protocol. The socket, its
// TLS objects and the bytes already read move to the sender that pops it.
#include <openssl/types.h>

#include <cstdint>
#include <string>

class SslContextCache;

struct WSLSClientContext {
  int socket = -1;
  // The connection's TLS object and context, null for plain connections;
  // the cache the context was borrowed from (null when the connection owns
  // its reference).
  SSL* ssl = nullptr;
  SSL_CTX* ssl_context = nullptr;
  SslContextCache* ssl_context_cache = nullptr;
  // Bytes of the client that arrived after the upgrade request, already
  // read by the worker.
  std::string bytes_read;
  // The request path after an alias rewrite, else as received.
  std::string request_target;
  uint32_t session_id = 0;
  // The pay-per-view id of the viewer (empty without one).
  std::string client_id;
  std::string user_agent;
  std::string client_ip;
  // The first path segment an alias rewrote; empty when none.
  std::string app_alias;
};
