// Server::Prepare's listening sockets: the HTTP and HTTPS ports on every
// configured interface, registered in the listener selector.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/host_utils.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/system_info.h"
#include "core/net/socket_utils.h"
#include "core/server/server.h"
#include "platform/selector.h"

namespace {

bool Contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The whole text as a decimal number up to 65535; 0 and negative numbers
// parse (and are skipped by the caller). A larger number is refused rather
// than cut to its low 16 bits, which would listen on another port.
bool ParseListenPort(const std::string& text, int* port) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || next != end || text.empty() || value > 65535) return false;
  *port = value;
  return true;
}

}  // namespace

bool Server::OpenListeningSockets() {
  const Config& config = GetConfig();
  std::vector<std::string> plain, secure, ports, interfaces;
  Utils::SplitTrimmed(config.GetPort(), ',', plain);
  for (const std::string& port : plain) {
    if (!Contains(ports, port)) ports.push_back(port);
  }
  Utils::SplitTrimmed(config.GetSslPort(), ',', secure);
  for (const std::string& port : secure) {
    if (Contains(plain, port)) {
      LogError("port=%s can not be used for both plain and SSL connections", port.c_str());
      return false;
    }
    if (!Contains(ports, port)) ports.push_back(port);
  }
  Utils::SplitTrimmed(config.GetListenInterfaces(), ',', interfaces);
  if (Contains(interfaces, "*")) interfaces.assign(1, "*");

  for (const std::string& interface : interfaces) {
    for (const std::string& port_text : ports) {
      int port = 0;
      if (!ParseListenPort(port_text, &port)) {
        LogError("failed to convert port='%s' to integer", port_text.c_str());
        return false;
      }
      if (port <= 0) continue;
      const bool tls = !Contains(plain, port_text);
      const char* kind = tls ? "SSL" : "plain";
      const bool ipv6 =
          config.GetEnableIpv6() && (interface == "*" || interface.find(':') != std::string::npos);
      const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        LogError("listener socket creation failed errno=%d", errno);
        return false;
      }
      LogDebug("opened listener socket s=%d (%s) port=%d", fd, kind, port);
      listening_sockets_.push_back(ListeningSocket{fd, tls});
      SetReuseAddress(fd);

      sockaddr_storage address{};
      socklen_t address_length = 0;
      if (ipv6) {
        auto* any = reinterpret_cast<sockaddr_in6*>(&address);
        if (interface == "*") {
          SetIpv6Only(fd);  // off: one socket serves IPv4 and IPv6 peers
          any->sin6_family = AF_INET6;
          any->sin6_addr = in6addr_any;
        } else {
          addrinfo hints{};
          hints.ai_family = AF_INET6;
          hints.ai_socktype = SOCK_STREAM;
          addrinfo* results = nullptr;
          if (getaddrinfo(interface.c_str(), nullptr, &hints, &results) != 0 || results == nullptr ||
              results->ai_addrlen > sizeof(address)) {
            if (results != nullptr) freeaddrinfo(results);
            LogError("getaddrinfo failed for ip='%s'", interface.c_str());
            return false;
          }
          std::memcpy(&address, results->ai_addr, results->ai_addrlen);
          freeaddrinfo(results);
        }
        any->sin6_port = htons(static_cast<uint16_t>(port));
        address_length = sizeof(sockaddr_in6);
      } else {
        auto* any = reinterpret_cast<sockaddr_in*>(&address);
        any->sin_family = AF_INET;
        // "0.0.0.0" is how many write "every address".
        if (interface == "*" || interface == "0.0.0.0") {
          any->sin_addr.s_addr = htonl(INADDR_ANY);
        } else {
          uint32_t parsed = 0;
          if (!ParseIPv4Address(interface.c_str(), &parsed)) {
            LogError("unable to convert server listen address to network byte order: %s", interface.c_str());
            return false;
          }
          any->sin_addr.s_addr = parsed;
        }
        any->sin_port = htons(static_cast<uint16_t>(port));
        address_length = sizeof(sockaddr_in);
      }

      if (bind(fd, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
        const int error = errno;
        const std::string text = Utils::GetSystemErrorText(error);
        // The same words as the other listeners' lines, with what to change.
        LogError(ipv6 && interface != "*" ? "failed to bind HTTP socket [%s]:%d: %s (errno %d); tarvex stops (free the "
                                            "port or change port, ssl_port or listen_interfaces)"
                                          : "failed to bind HTTP socket %s:%d: %s (errno %d); tarvex stops (free the "
                                            "port or change port, ssl_port or listen_interfaces)",
                 interface.c_str(), port, text.c_str(), error);
        return false;
      }
      if (!SetNonBlocking(fd)) return false;
      // The largest backlog; the kernel caps it at net.core.somaxconn.
      if (listen(fd, INT_MAX) != 0) {
        LogError("failed to listen socket s=%d errno=%d", fd, errno);
        return false;
      }
      LogInfo("listening '%s:%d' (%s)", interface.c_str(), port, kind);
      if (!listener_selector_->Add(fd, OS::kEventIn)) {
        LogError("failed to add listening s=%d to selector", fd);
        return false;
      }
    }
  }
  return true;
}
