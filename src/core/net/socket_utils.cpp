#include "core/net/socket_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/base/config.h"
#include "core/base/ip_address.h"
#include "core/base/logger.h"
#include "platform/selector.h"

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    LogError("ioctlsocket FIONBIO failed errno=%d for s=%d", GetSocketLastError(), fd);
    return false;
  }
  return true;
}

bool SetTcpNoDelay(int fd) {
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    LogDebug("setsockopt TCP_NODELAY failed for s=%d errno=%d", fd, GetSocketLastError());
    return false;
  }
  return true;
}

void SetReuseAddress(int fd) {
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    LogError("setsockopt SO_REUSEADDR failed for s=%d errno=%d", fd, GetSocketLastError());
  }
}

void SetIpv6Only(int fd, bool only) {
  const int value = only ? 1 : 0;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof(value)) != 0) {
    LogError("setsockopt IPV6_V6ONLY failed for s=%d errno=%d", fd, GetSocketLastError());
  }
}

bool SetUdpReceiveBufferSize(int fd) {
  const int size = GetConfig().GetUdpSoReceiveBuffer();
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    LogError("failed to set receive buffer size, errno=%d socket=%d buffer_size=%d", GetSocketLastError(), fd, size);
    return false;
  }
  return true;
}

bool SetUdpSendBufferSize(int fd) {
  const int size = GetConfig().GetUdpSoSendBuffer();
  if (size < 0) return true;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
    LogError("failed to set send buffer size, errno=%d socket=%d buffer_size=%d", GetSocketLastError(), fd, size);
    return false;
  }
  return true;
}

bool IsSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

int ConnectTcp(const std::string& host, uint16_t port) {
  std::vector<uint32_t> addresses;
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    addresses.push_back(literal.s_addr);
  } else if (!Utils::ResolveHostIpv4(host, addresses, 5) || addresses.empty()) {
    return -1;
  }
  for (uint32_t address : addresses) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      LogError("socket creation failed (errno=%d)", GetSocketLastError());
      return -1;
    }
    LogDebug("created socket s=%d", fd);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address;
    // A loopback connect may complete at once: that is a success too.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0 ||
        IsConnectInProgressError(GetSocketLastError())) {
      LogVerbose("connecting to s=%d '%s:%d'", fd, host.c_str(), port);
      return fd;
    }
    LogError("failed to connect s=%d '%s:%d' errno=%d", fd, host.c_str(), port, GetSocketLastError());
    CloseSocket(fd);
  }
  return -1;
}

bool ListenSocketAddress(const std::string& interface, uint16_t port, bool enable_ipv6, ListenAddress& out,
                         std::string& failure) {
  out = ListenAddress();
  if (interface.empty() || interface == "*") {
    out.dual_stack = enable_ipv6;
    if (enable_ipv6) {
      auto* any = reinterpret_cast<sockaddr_in6*>(&out.address);
      any->sin6_family = AF_INET6;
      any->sin6_addr = in6addr_any;
      any->sin6_port = htons(port);
      out.length = sizeof(sockaddr_in6);
    } else {
      auto* any = reinterpret_cast<sockaddr_in*>(&out.address);
      any->sin_family = AF_INET;
      any->sin_addr.s_addr = htonl(INADDR_ANY);
      any->sin_port = htons(port);
      out.length = sizeof(sockaddr_in);
    }
    return true;
  }
  // The address exactly as the settings reader gave it: one address of one
  // family, never the wildcard for a word that is none.
  std::vector<std::string> read;
  if (!Utils::ReadListenAddress(interface, read, failure)) return false;
  if (read.size() != 1) {
    failure = "'" + interface + "' names " + std::to_string(read.size()) + " addresses; this listener binds one";
    return false;
  }
  if (read[0] == "*") return ListenSocketAddress(read[0], port, enable_ipv6, out, failure);
  addrinfo hints{};
  hints.ai_family = read[0].find(':') != std::string::npos ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* results = nullptr;
  const int code = getaddrinfo(read[0].c_str(), nullptr, &hints, &results);
  if (code != 0 || results == nullptr || results->ai_addrlen > sizeof(out.address)) {
    if (results != nullptr) freeaddrinfo(results);
    failure = "'" + interface + "' is not an address of this host (" + gai_strerror(code) + ")";
    return false;
  }
  std::memcpy(&out.address, results->ai_addr, results->ai_addrlen);
  out.length = results->ai_addrlen;
  freeaddrinfo(results);
  if (out.address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&out.address)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&out.address)->sin_port = htons(port);
  }
  return true;
}

int OpenListenSocket(const ListenAddress& address) {
  const bool ipv6 = address.address.ss_family == AF_INET6;
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  LogDebug("opened %slistener socket s=%d", ipv6 ? "ipv6 " : "", fd);
  SetReuseAddress(fd);
  // An IPv6 address takes IPv6 peers only: "::1" must not also answer on
  // the IPv4 addresses, nor "::" widen to every IPv4 address.
  if (ipv6) SetIpv6Only(fd, !address.dual_stack);
  return fd;
}

int CreateListenSocket(OS::ISelector* selector, uint16_t port, const std::string& interface,
                       const std::string& label, bool enable_ipv6, std::string* failure) {
  // step: what failed; the errno text follows it.
  auto fail = [failure, &interface, port](const char* step, int error) {
    const std::string text = std::string(step) + ": " + std::strerror(error);
    if (failure != nullptr) {
      *failure = text;
      LogDebug("listener %s:%d: %s", interface.c_str(), port, text.c_str());
    } else {
      LogError("listener %s:%d: %s (errno=%d)", interface.c_str(), port, text.c_str(), error);
    }
  };
  ListenAddress listen_address;
  std::string refused;
  if (!ListenSocketAddress(interface, port, enable_ipv6, listen_address, refused)) {
    if (failure != nullptr) {
      *failure = refused;
    } else {
      LogError("listener %s:%d: %s", interface.c_str(), port, refused.c_str());
    }
    return -1;
  }
  const sockaddr_storage& address = listen_address.address;
  const socklen_t address_length = listen_address.length;
  const int fd = OpenListenSocket(listen_address);
  if (fd < 0) {
    fail("socket", GetSocketLastError());
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
    fail("bind", GetSocketLastError());
    CloseSocket(fd);
    return -1;
  }
  if (!SetNonBlocking(fd)) {
    fail("non-blocking mode", GetSocketLastError());
    CloseSocket(fd);
    return -1;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    fail("listen", GetSocketLastError());
    CloseSocket(fd);
    return -1;
  }
  // An IPv6 address in brackets, as URLs write it: "[::1]:8082".
  const bool bracket = interface.find(':') != std::string::npos && interface.front() != '[';
  const std::string shown = bracket ? "[" + interface + "]" : interface;
  if (label.empty()) {
    LogInfo("listening '%s:%d'", shown.c_str(), port);
  } else {
    LogInfo("listening '%s:%d' (%s)", shown.c_str(), port, label.c_str());
  }
  if (selector == nullptr || !selector->Add(fd, OS::kEventIn)) {
    LogError("failed to add listening s=%d to selector fd=%d", fd, selector != nullptr ? selector->NativeHandle() : -1);
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

int AcceptSocket(int listen_fd, sockaddr* address, socklen_t* address_length) {
  const int fd = accept4(listen_fd, address, address_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    LogDebug("accept fd=%d failed errno=%d", listen_fd, GetSocketLastError());
    return -1;
  }
  return fd;
}

bool CloseSocket(int fd, const char* label) {
  Platform::ForgetSocketError(fd);
  if (close(fd) != 0) {
    const int error = GetSocketLastError();
    if (label != nullptr) {
      LogError("failed to close %s socket s=%d (errno=%d)", label, fd, error);
    } else {
      LogError("failed to close socket s=%d (errno=%d)", fd, error);
    }
    return false;
  }
  if (label != nullptr) {
    LogDebug("%s socket s=%d closed", label, fd);
  } else {
    LogDebug("socket s=%d closed", fd);
  }
  return true;
}

std::string GetPeerIp(const sockaddr* address, uint16_t* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    if (port != nullptr) *port = ntohs(v6->sin6_port);
    std::string result = text;
    if (result.rfind("::ffff:", 0) == 0 && result.find('.') != std::string::npos) result.erase(0, 7);
    return result;
  }
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    if (port != nullptr) *port = ntohs(v4->sin_port);
    return text;
  }
  LogError("GetPeerIp. unexpected addr family=%d", address->sa_family);
  return std::string();
}

std::string GetSocketPeerIp(int fd, uint16_t* port) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = GetSocketLastError();
    if (IsNotConnectedError(error)) {
      LogVerbose("getpeername s=%d failed errno=%d", fd, error);
    } else {
      LogError("getpeername s=%d failed errno=%d", fd, error);
    }
    return std::string();
  }
  return GetPeerIp(reinterpret_cast<const sockaddr*>(&address), port);
}

std::string GetSocketLocalAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    LogError("getsockname s=%d failed errno=%d", fd, GetSocketLastError());
    return std::string();
  }
  if (address.ss_family != AF_INET) {
    LogError("getsockname s=%d returned unexpected addr family=%d", fd, address.ss_family);
    return std::string();
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  return Utils::Ipv4ToString(v4->sin_addr.s_addr) + ":" + std::to_string(ntohs(v4->sin_port));
}
