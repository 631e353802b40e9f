#pragma once
// Implemented in src/core/http2 (MakeHttp2Connection).
// The hand-over of a TLS client connection whose handshake chose "h2" from
// the HTTP/1.x session to an HTTP/2 session on the same worker.
//
// ClientSession throws an UpgradeToHttp2Context on its first read of such
// a connection, after it erased its table entry and detached its socket
// (the connection stays open and registered with the worker's selector).
// The worker catches it, finishes the HTTP/1.x session and asks the
// registered factory for the HTTP/2 session, which takes the descriptor,
// the TLS objects and any bytes already read.
#include <openssl/types.h>

#include <cstdint>
#include <string>

class ISession;
class SslContextCache;
class WorkerThread;

struct UpgradeToHttp2Context {
  int socket = -1;
  SSL* ssl = nullptr;
  SSL_CTX* context = nullptr;
  SslContextCache* cache = nullptr;  // null when the connection owns context
  int last_error = 0;                // the socket's last TLS error code
  bool read_pending = false;         // the interrupted TLS operation was a read
  bool has_bytes = false;            // the first read returned bytes
  std::string bytes;                 // those bytes
};

// Makes the HTTP/2 session for a handed-over connection on worker (its
// selector, session table and shared objects); the worker enters it in the
// table under context.socket. Null or a throw: the connection is closed.
using Http2SessionFactory = ISession* (*)(int64_t now, UpgradeToHttp2Context& context, WorkerThread& worker);

// Registered once at start-up, before the workers run. Without a factory
// the server does not offer "h2" to TLS clients.
void SetHttp2SessionFactory(Http2SessionFactory factory);
Http2SessionFactory GetHttp2SessionFactory();
