#include "mpegts/mpeg2ts_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/net/socket_utils.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "platform/selector.h"

Mpeg2TSBaseCamera::Mpeg2TSBaseCamera(const UDPCameraInfo& settings, OS::ISelector* selector,
                                     const std::string& stream_key, IMpeg2TSTransportListener* probe_listener,
                                     const std::string& publisher_address,
                                     IMpeg2TSTransportListener* publish_listener)
    : settings_(settings),
      selector_(selector),
      publish_listener_(publish_listener != nullptr ? publish_listener : &MPEG2TSLiveStreamManager::Instance()),
      cutter_(stream_, -1),
      probing_(probe_listener != nullptr) {
  stream_.Create(probe_listener != nullptr ? probe_listener : publish_listener_,
                 stream_key.empty() ? settings.id : stream_key, !stream_key.empty(), publisher_address);
}

Mpeg2TSBaseCamera::~Mpeg2TSBaseCamera() {
  Mpeg2TSBaseCamera::Close();
  stream_.Destroy();
}

void Mpeg2TSBaseCamera::Close() {
  if (socket_ == -1) return;
  if (selector_ != nullptr) selector_->Remove(socket_);
  CloseSocket(socket_, "mpeg2ts");
  SetSocket(-1);
}

void Mpeg2TSBaseCamera::StopProbing() {
  stream_.AttachListener(publish_listener_);
  probing_ = false;
}

bool Mpeg2TSBaseCamera::TakeBitrateSample(int64_t now, Mpeg2tsCameraStatus& out) {
  const int64_t elapsed = now - last_sample_;
  if (elapsed >= 0 && elapsed < 11) return false;
  out.bytes = cutter_.TakeBytes();
  out.bitrate = elapsed >= 1 ? out.bytes * 8 / static_cast<uint64_t>(elapsed) : 0;
  out.offline = TakeActivity() ? 0 : 1;
  out.time = now;
  out.current_url = settings_.current_url;
  last_sample_ = now;
  return true;
}

// ------------------------------------------------------------------ UDP

Mpeg2TSUDPCamera::Mpeg2TSUDPCamera(const UDPCameraInfo& settings, OS::ISelector* selector,
                                   IMpeg2TSTransportListener* publish_listener)
    : Mpeg2TSBaseCamera(settings, selector, "", nullptr, "", publish_listener),
      ip_(settings.ip),
      port_(settings.port),
      miface_(settings.miface),
      sourceaddr_(settings.sourceaddr),
      reuse_(settings.reuse) {}

bool Mpeg2TSUDPCamera::IsChanged(const UDPCameraInfo& s) const {
  return s.ip != ip_ || s.port != port_ || s.miface != miface_ || s.sourceaddr != sourceaddr_ || s.reuse != reuse_;
}

namespace {

// The kernel caps SO_RCVBUF at net.core.rmem_max and reports twice what it
// keeps; a short buffer loses datagrams at high rates, so say it once.
void CheckReceiveBuffer(int fd) {
  static std::atomic<bool> reported{false};
  const int asked = GetConfig().GetUdpSoReceiveBuffer();
  int got = 0;
  socklen_t length = sizeof(got);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &length) != 0) return;
  if (got / 2 < asked && !reported.exchange(true)) {
    LogInfo("udp receive buffer is %d bytes, %d asked (raise net.core.rmem_max)", got / 2, asked);
  }
}

}  // namespace

bool Mpeg2TSUDPCamera::Open() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LogError("socket creation failed (errno=%d)", errno);
    return false;
  }
  SetSocket(fd);
  LogDebug("socket s=%d", fd);
  if (!SetNonBlocking(fd)) {
    LogError("set non blocking failed s=%d (errno=%d)", fd, errno);
    return false;
  }
  if (!SetUdpReceiveBufferSize(fd)) return false;
  CheckReceiveBuffer(fd);
  if ((reuse_.empty() && GetConfig().GetUdpSocketReuse()) || reuse_ == "true") {
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      LogError("set socket reuseaddr failed s=%d (errno=%d)", fd, errno);
    } else {
      LogDebug("set socket reuseaddr s=%d", fd);
    }
  }
#ifdef IP_MULTICAST_ALL
  // Without this, a socket bound to 0.0.0.0:port gets the groups every
  // other socket of the host joined on that port.
  const int zero = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));
#endif
  if (GetSelector() == nullptr || !GetSelector()->Add(fd, 0x2001)) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port_);
  // A unicast address is the one to receive on: "127.0.0.1" must not open
  // the port on every interface. A group is joined below on a socket bound
  // to the port alone; empty, "*" and "0.0.0.0" mean every address.
  in_addr parsed{};
  const bool numeric = inet_pton(AF_INET, ip_.c_str(), &parsed) == 1;
  const bool group_address = numeric && IN_MULTICAST(ntohl(parsed.s_addr));
  if (numeric && !group_address) {
    address.sin_addr = parsed;
  } else if (!numeric && !ip_.empty() && ip_ != "*") {
    LogError("UDP camera '%s:%d': the address is not an IPv4 address", ip_.c_str(), port_);
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    bind_failure_ = std::strerror(errno);
    return false;
  }
  bind_failure_.clear();
  LogVerbose("bound UDP camera socket s=%d '%s:%d'", fd, ip_.c_str(), port_);
  if (!group_address) return true;
  const in_addr_t group = parsed.s_addr;
  const std::string& iface = miface_.empty() ? GetConfig().GetMulticastIface() : miface_;
  const in_addr_t iface_address = iface.empty() ? htonl(INADDR_ANY) : inet_addr(iface.c_str());
  if (sourceaddr_.empty()) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = iface_address;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
      LogError("failed to configure multicast(add_membership) s=%d '%s:%d on %s' [%d]", fd, ip_.c_str(), port_,
               iface.c_str(), errno);
      return false;
    }
    return true;
  }
  ip_mreq_source request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_sourceaddr.s_addr = inet_addr(sourceaddr_.c_str());
  request.imr_interface.s_addr = iface_address;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof(request)) != 0) {
    LogError("failed to configure multicast(add_source_membership) s=%d '%s:%d@%s on %s' [%d]", fd, ip_.c_str(),
             port_, sourceaddr_.c_str(), iface.c_str(), errno);
    return false;
  }
  return true;
}

bool Mpeg2TSUDPCamera::OnSocketEvent(uint32_t events) {
  if ((events & 1) != 0 && !Receive()) return false;
  if ((events & 0x2000) != 0) {
    LogDebug("connection closed by s=%d (ev 0x%x & EPOLLRDHUP)", GetSocket(), events);
    return false;
  }
  return true;
}

bool Mpeg2TSUDPCamera::Receive() {
  uint8_t buffer[kReceiveSize];
  for (int i = 0; i < kMaxDatagramsPerEvent; ++i) {
    const ssize_t n = recv(GetSocket(), buffer, sizeof(buffer), 0);
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (i == 0) LogDebug("failed to recv from s=%d WSAEWOULDBLOCK", GetSocket());
        return true;
      }
      if (error == EINTR) continue;
      LogDebug("failed to recv from s=%d (ws_err=%d)", GetSocket(), error);
      return false;
    }
    if (n == 0) {
      // An empty datagram is legal UDP, not a close; it carries nothing.
      continue;
    }
    FeedData(buffer, static_cast<uint32_t>(n));
  }
  return true;
}
