#include "core/client/sync_http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "core/base/base64.h"
#include "core/base/ip_address.h"
#include "core/base/logger.h"
#include "core/http_common/http_helpers.h"
#include "core/http_common/http_response.h"
#include "core/net/socket_utils.h"
#include "core/net/tls_setup.h"

namespace {

constexpr char kSyncSocketLabel[] = "sync";

void SetIoTimeouts(int fd) {
  timeval timeout{};
  timeout.tv_sec = kSyncIoTimeoutMs / 1000;
  timeout.tv_usec = (kSyncIoTimeoutMs % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// Connects fd, waiting at most timeout_ms; the socket is blocking again
// afterwards. False with the error in error.
bool ConnectWithTimeout(int fd, uint32_t address, int port, int timeout_ms, int& error) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = errno;
    return false;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = address;
  error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      error = ETIMEDOUT;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd ready{fd, POLLOUT, 0};
        const int result = poll(&ready, 1, static_cast<int>(left));
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) {
          error = errno;
        } else if (result > 0 && !Platform::ReadSocketError(fd, &error)) {
          error = errno;
        }
        break;
      }
    }
  }
  if (fcntl(fd, F_SETFL, flags) != 0 && error == 0) error = errno;
  return error == 0;
}

bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t result = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    sent += static_cast<size_t>(result);
  }
  return true;
}

// Reads a whole response with read(at, room) -> count, 0 (closed) or < 0,
// parsing the buffer from its start after each read.
// status: when given, any 2xx status counts as success (a body is not
// needed) and the status is stored, whatever it was.
template <typename Reader>
int ReadResponse(Reader&& read, size_t limit, int read_error, bool quiet, bool tls, std::string& body,
                 int* status = nullptr) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[limit + 1]);
  if (!buffer) return kSyncNoMemory;
  HttpResponseParser parser;
  size_t held = 0;
  for (;;) {
    const long received = read(buffer.get() + held, limit - held);
    if (received < 0) return read_error;
    if (received == 0) {
      // The server closed: that ends a body without length, and nothing
      // else.
      if (!parser.Parse(nullptr, 0, quiet)) return kSyncBadResponse;
      break;
    }
    held += static_cast<size_t>(received);
    if (held >= limit) {
      LogError("buffer for sync request is too small");
      return kSyncReceiveFailed;
    }
    parser.Reset();
    if (!parser.Parse(buffer.get(), held, quiet)) return kSyncBadResponse;
    if (parser.IsMessageComplete()) break;
  }
  if (!parser.IsMessageComplete()) return kSyncBadResponse;
  if (tls && !quiet) LogDebug("sync response HTTP status code=%d", parser.GetStatus());
  if (status != nullptr) {
    *status = parser.GetStatus();
    if (*status < 200 || *status > 299) return kSyncBadResponse;
    if (parser.GetBody() != nullptr) body.assign(parser.GetBody(), parser.GetBodyLength());
    return kSyncOk;
  }
  if (parser.GetStatus() != 200) return kSyncBadResponse;
  if (parser.GetBody() != nullptr && parser.GetBodyLength() > 0) {
    body.assign(parser.GetBody(), parser.GetBodyLength());
  } else if (tls) {
    LogDebug("sync body empty or invalid");
  } else {
    LogError("sync body empty or invalid");
  }
  return kSyncOk;
}

}  // namespace

std::string BuildSyncHttpRequest(std::string_view body, const std::string& host, const std::string& path,
                                 const std::string& method, const std::string& content_type) {
  std::string text;
  text.reserve(200 + host.size() + path.size() + 2 * content_type.size() + body.size());
  text += method;
  text += ' ';
  text += path;
  text += " HTTP/1.0\r\nHost: ";
  text += host;
  text += "\r\nUser-Agent: ";
  text += GetUserAgent();
  text += "\r\nAccept: ";
  text += content_type;
  text += "\r\nContent-Type: ";
  text += content_type;
  text += "\r\nAccept-Encoding: identity\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\n\r\n";
  text += body;
  return text;
}

int SyncHttpConnect(const std::string& host, int port, const ProxySettings& proxy, bool quiet,
                    int connect_timeout_ms) {
  const bool via_proxy = !proxy.host.empty();
  const std::string& name = via_proxy ? proxy.host : host;
  const int connect_port = via_proxy ? static_cast<int>(proxy.port) : port;
  std::vector<uint32_t> addresses;
  if (!Utils::ResolveHostIpv4(name, addresses, 10) || addresses.empty()) return -1;
  int fd = -1;
  for (const uint32_t address : addresses) {
    const std::string text = Utils::Ipv4ToString(address);
    if (!quiet) {
      if (via_proxy) {
        LogDebug("connecting to '%s:%d' via proxy '%s' (%s:%d)", host.c_str(), port, proxy.host.c_str(), text.c_str(),
                 connect_port);
      } else {
        LogDebug("connecting to %s (%s:%d)", name.c_str(), text.c_str(), connect_port);
      }
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      LogError("failed to create socket errno=%d", errno);
      return -1;
    }
    SetIoTimeouts(fd);
    int error = 0;
    if (ConnectWithTimeout(fd, address, connect_port, connect_timeout_ms, error)) break;
    // A quiet caller says itself, once for its retries, that it failed.
    if (quiet) {
      LogVerbose("failed to connect to %s (%s:%d) (errno=%d)", name.c_str(), text.c_str(), connect_port, error);
    } else {
      LogError("failed to connect to %s (%s:%d) (errno=%d)", name.c_str(), text.c_str(), connect_port, error);
    }
    CloseSocket(fd, kSyncSocketLabel);
    fd = -1;
  }
  if (fd < 0) return -1;
  if (via_proxy && !SendProxyConnect(fd, proxy, host, port)) {
    CloseSocket(fd, kSyncSocketLabel);
    return -1;
  }
  return fd;
}

bool SendProxyConnect(int fd, const ProxySettings& proxy, const std::string& host, int port) {
  const std::string target = host + ":" + std::to_string(port);
  std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.user.empty()) {
    text += "Proxy-Authorization: Basic ";
    text += Utils::Base64Encode(proxy.user + ":" + proxy.password);
    text += "\r\n";
  }
  text += "\r\n";
  const ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  if (sent < static_cast<ssize_t>(text.size())) {
    LogError("failed to send CONNECT request to proxy '%s:%d sent=%d errno=%d", proxy.host.c_str(),
             static_cast<int>(proxy.port), static_cast<int>(sent), errno);
    return false;
  }
  char buffer[1024] = {};
  size_t held = 0;
  HttpResponseParser parser;
  for (;;) {
    const ssize_t received = held < sizeof(buffer) ? recv(fd, buffer + held, sizeof(buffer) - held, 0) : 0;
    if (received <= 0) {
      LogError("failed to read response from proxy '%s:%d' r=%d errno=%d", proxy.host.c_str(),
               static_cast<int>(proxy.port), static_cast<int>(received), received < 0 ? errno : 0);
      return false;
    }
    held += static_cast<size_t>(received);
    parser.Reset();
    if (!parser.Parse(buffer, held, true)) {
      LogError("failed to parse response from proxy '%s:%d'", proxy.host.c_str(), static_cast<int>(proxy.port));
      return false;
    }
    if (!parser.IsHeaderComplete()) continue;
    if (parser.GetStatus() != 200) {
      const size_t head = FindHeaderEnd(buffer, held);
      LogError("failed to connect to '%s:%d' proxy response status=%d:\n%.*s", host.c_str(), port, parser.GetStatus(),
               static_cast<int>(head != 0 ? head : held), buffer);
      return false;
    }
    // A 200 without a length opens the tunnel right after its head.
    if (parser.IsMessageComplete() || parser.GetResponse().content_length.data == nullptr) return true;
  }
}

int SyncHttpExchangePlain(int fd, const std::string& request, std::string& body, size_t limit, int* status) {
  if (!SendAll(fd, request)) return kSyncSendFailed;
  auto read = [fd](char* at, size_t room) -> long {
    for (;;) {
      const ssize_t result = recv(fd, at, room, 0);
      if (result < 0 && errno == EINTR) continue;
      return static_cast<long>(result);
    }
  };
  return ReadResponse(read, limit, kSyncReceiveFailed, false, false, body, status);
}

int SyncHttpExchangeTls(int fd, const std::string& request, std::string& body, const std::string& server_name,
                        size_t limit, bool quiet, int* status) {
  SSL_CTX* context = GetClientTlsContext();
  if (context == nullptr) return kSyncNoTlsContext;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context), &SSL_free);
  if (!ssl) return kSyncNoTlsConnection;
  if (!SetTlsPeerIdentity(ssl.get(), server_name)) {
    LogError("failed to set the name to verify for sync s=%d name='%s'", fd, server_name.c_str());
    return kSyncNoTlsConnection;
  }
  SSL_set_connect_state(ssl.get());
  if (SSL_set_fd(ssl.get(), fd) != 1) return kSyncTlsAttachFailed;
  ERR_clear_error();
  const int written = SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  if (written < 1) {
    const int system_error = errno;
    const int error = SSL_get_error(ssl.get(), written);
    const long verify = SSL_get_verify_result(ssl.get());
    const std::string text = TakeTlsErrorText();
    LogError("SSL_write() failed with error wresult=%d ssl_error=%d errno=%d error='%s'", written, error, system_error,
             text.c_str());
    if (verify != X509_V_OK) ReportTlsVerifyFailure(ssl.get(), kSyncSocketLabel, fd, server_name);
    return kSyncTlsWriteFailed;
  }
  if (static_cast<size_t>(written) < request.size()) return kSyncTlsPartialWrite;
  SSL* connection = ssl.get();
  auto read = [connection](char* at, size_t room) -> long {
    const int chunk = room > 0x40000000 ? 0x40000000 : static_cast<int>(room);
    const int result = SSL_read(connection, at, chunk);
    if (result > 0) return result;
    // Only the server's close notification ends the input cleanly: a
    // connection cut without it may have cut the body too.
    return SSL_get_error(connection, result) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  };
  const int result = ReadResponse(read, limit, kSyncTlsReadFailed, quiet, true, body, status);
  if (result == kSyncOk || result == kSyncBadResponse) SSL_shutdown(connection);
  return result;
}

void SyncHttpClose(int fd) {
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  CloseSocket(fd, kSyncSocketLabel);
}

bool IsPanelSyncDisabled() {
  const char* value = std::getenv("TARVEX_DISABLE_SYNC");
  return value != nullptr && value[0] == '1';
}
