#pragma once
// The blocking HTTP/1.0 client of the background threads that talk to fixed
// services in request-reply fashion (panel sync, log upload, pay-per-view,
// pay-per-publish, geo database updates). A call sequence is
// BuildSyncHttpRequest, SyncHttpConnect (directly or through an HTTP proxy
// with CONNECT), SyncHttpExchangePlain or SyncHttpExchangeTls, and
// SyncHttpClose in every case. Nothing is shared between calls, so any
// number of threads use it at once; nothing is retried inside.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/host_utils.h"

// Results of the exchanges; only kSyncOk fills the output body.
enum SyncHttpResult : int {
  kSyncOk = 0,                // a complete 200 response was read
  kSyncSendFailed = 1,        // plain: the request could not be sent
  kSyncReceiveFailed = 2,     // a receive error (plain), or the limit was reached
  kSyncBadResponse = 3,       // unparsable, cut off by the close, or not 200
  kSyncNoTlsContext = 4,
  kSyncNoTlsConnection = 5,
  kSyncTlsAttachFailed = 6,
  kSyncTlsPartialWrite = 7,
  kSyncTlsWriteFailed = 8,    // the handshake (with the certificate check) or the write failed
  kSyncTlsReadFailed = 9,
  kSyncNoMemory = 10,
};

// A connect that does not complete in this time fails (a black-holed
// address must not hold the thread, and with it the shutdown).
inline constexpr int kSyncConnectTimeoutMs = 30000;
// Each blocking send and receive.
inline constexpr int kSyncIoTimeoutMs = 120000;

// "<method> <path> HTTP/1.0", Host, User-Agent, Accept and Content-Type (both
// the content type), "Accept-Encoding: identity", Content-Length, an empty
// line, then the body.
std::string BuildSyncHttpRequest(std::string_view body, const std::string& host, const std::string& path,
                                 const std::string& method, const std::string& content_type);

// A blocking IPv4 TCP socket connected to host:port, through proxy when its
// host is set (the proxy is reached, then asked to CONNECT); each resolved
// address is tried in turn. -1 on any failure (logged). quiet leaves out
// the debug lines naming the target and writes a failed connect at verbose
// level: the caller reports its failures itself.
int SyncHttpConnect(const std::string& host, int port, const ProxySettings& proxy, bool quiet = false,
                    int connect_timeout_ms = kSyncConnectTimeoutMs);

// Asks the proxy on fd to open a tunnel to host:port; true once it did.
bool SendProxyConnect(int fd, const ProxySettings& proxy, const std::string& host, int port);

// Sends the request and reads the whole response into a buffer of limit
// bytes (the response must be shorter). A 200 response gives kSyncOk and
// its body in body (unless empty: "sync body empty or invalid"). With
// status given, every 2xx answer (201 and 204 of a WebDAV PUT or DELETE
// among them) gives kSyncOk, with or without a body, and the status of any
// complete answer is stored there.
int SyncHttpExchangePlain(int fd, const std::string& request, std::string& body, size_t limit,
                          int* status = nullptr);

// The same over TLS on fd. The server's certificate must chain to the
// system CA store and name server_name (a name, sent as SNI, or a literal
// address, not sent); a refused certificate is logged and fails the
// exchange.
int SyncHttpExchangeTls(int fd, const std::string& request, std::string& body, const std::string& server_name,
                        size_t limit, bool quiet = false, int* status = nullptr);

// Shuts both directions down and closes fd (nothing for a negative fd).
void SyncHttpClose(int fd);

// The environment variable TARVEX_DISABLE_SYNC is set and starts with "1".
bool IsPanelSyncDisabled();
