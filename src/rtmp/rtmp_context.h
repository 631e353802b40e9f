#pragma once
// The hand-off record of an RTMP play connection, from the RTMP listener or
// its workers to the rtmp_sender pool. The socket and its TLS objects move
// to the sender that pops it.
#include <openssl/types.h>

class SslContextCache;

struct RtmpContext {
  int socket = -1;
  SSL* ssl = nullptr;
  SSL_CTX* ssl_context = nullptr;
  SslContextCache* ssl_context_cache = nullptr;
};
