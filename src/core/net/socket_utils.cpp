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

void SetIpv6Only(int fd) {
  const int off = 0;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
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
  const bool ipv6 =
      enable_ipv6 && (interface.empty() || interface == "*" || interface.find(':') != std::string::npos);
  int fd = -1;
  sockaddr_storage address{};
  socklen_t address_length = 0;
  if (ipv6) {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail("ipv6 socket", GetSocketLastError());
      return -1;
    }
    LogDebug("opened ipv6 listener socket s=%d", fd);
    SetReuseAddress(fd);
    if (interface.empty() || interface == "*") {
      SetIpv6Only(fd);
      auto* any = reinterpret_cast<sockaddr_in6*>(&address);
      any->sin6_family = AF_INET6;
      any->sin6_addr = in6addr_any;
      any->sin6_port = htons(port);
      address_length = sizeof(sockaddr_in6);
    } else {
      addrinfo hints{};
      hints.ai_family = AF_INET6;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* results = nullptr;
      if (getaddrinfo(interface.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
        if (failure != nullptr) {
          *failure = "not an address of this host";
        } else {
          LogError("getaddrinfo failed for ip='%s'", interface.c_str());
        }
        if (results != nullptr) freeaddrinfo(results);
        CloseSocket(fd);
        return -1;
      }
      std::memcpy(&address, results->ai_addr, results->ai_addrlen);
      address_length = results->ai_addrlen;
      freeaddrinfo(results);
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    }
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail("socket", GetSocketLastError());
      return -1;
    }
    LogDebug("opened listener socket s=%d", fd);
    SetReuseAddress(fd);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (inet_pton(AF_INET, interface.c_str(), &v4->sin_addr) != 1) v4->sin_addr.s_addr = htonl(INADDR_ANY);
    address_length = sizeof(sockaddr_in);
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
  if (label.empty()) {
    LogInfo("listening '%s:%d'", interface.c_str(), port);
  } else {
    LogInfo("listening '%s:%d' (%s)", interface.c_str(), port, label.c_str());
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
