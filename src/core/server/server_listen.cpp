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
  // Read as the loader checked it: the addresses to bind, none covered by
  // another.
  interfaces = config.GetListenInterfaceList();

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
      ListenAddress listen_address;
      std::string refused;
      if (!ListenSocketAddress(interface, static_cast<uint16_t>(port), config.GetEnableIpv6(), listen_address,
                               refused)) {
        LogError("failed to bind HTTP socket %s:%d: %s; tarvex stops (change listen_interfaces)", interface.c_str(),
                 port, refused.c_str());
        return false;
      }
      const bool ipv6 = listen_address.address.ss_family == AF_INET6;
      const int fd = OpenListenSocket(listen_address);
      if (fd < 0) {
        LogError("listener socket creation failed errno=%d", errno);
        return false;
      }
      LogDebug("opened listener socket s=%d (%s) port=%d", fd, kind, port);
      listening_sockets_.push_back(ListeningSocket{fd, tls});
      const sockaddr_storage& address = listen_address.address;
      const socklen_t address_length = listen_address.length;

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
      if (ipv6 && interface != "*") {
        LogInfo("listening '[%s]:%d' (%s)", interface.c_str(), port, kind);
      } else {
        LogInfo("listening '%s:%d' (%s)", interface.c_str(), port, kind);
      }
      if (!listener_selector_->Add(fd, OS::kEventIn)) {
        LogError("failed to add listening s=%d to selector", fd);
        return false;
      }
    }
  }
  return true;
}
