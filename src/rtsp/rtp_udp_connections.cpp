#include "rtsp/rtp_udp_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/logger.h"
#include "core/net/socket_utils.h"
#include "rtsp/rtp_receive_session.h"

namespace {

// Datagrams read per readiness event: a burst of a key frame's packets
// costs one wake-up, and other sockets of the thread still get their turn.
constexpr int kDatagramsPerEvent = 32;
// Kernel-chosen ports tried for an even/odd pair before giving up.
constexpr int kPairAttempts = 64;

socklen_t AddressLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// A UDP socket bound to address with port (0: the kernel's choice); the
// port it got in bound. -1 when it cannot be had.
int BindUdp(sockaddr_storage address, uint16_t port, uint16_t& bound) {
  const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LogError("socket creation failed (errno=%d)", errno);
    return -1;
  }
  address = WithPort(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), AddressLength(address)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_storage got{};
  socklen_t length = sizeof(got);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &length) != 0) {
    ::close(fd);
    return -1;
  }
  bound = PortOf(got);
  return fd;
}

// An RTP header of version 2 with every other field zero, and an empty
// receiver report (no blocks, SSRC 0): sent once so that firewalls and NATs
// on the way let the server's packets in.
constexpr uint8_t kRtpOpener[12] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kRtcpOpener[8] = {0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 0};

}  // namespace

sockaddr_storage WithPort(sockaddr_storage address, uint16_t port) {
  if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  }
  return address;
}

void UnmapIpv4(sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return;
  const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return;
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_port = six.sin6_port;
  std::memcpy(&four.sin_addr, six.sin6_addr.s6_addr + 12, 4);
  address = sockaddr_storage{};
  std::memcpy(&address, &four, sizeof(four));
}

std::string DescribeUdpAddress(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
  }
  const uint16_t port = PortOf(address);
  return port == 0 ? std::string(text) : std::string(text) + ":" + std::to_string(port);
}

bool OpenRtpUdpPairOn(const sockaddr_storage& local, int& rtp, int& rtcp, int& rtp_port) {
  rtp = rtcp = -1;
  for (int attempt = 0; attempt < kPairAttempts; ++attempt) {
    uint16_t port = 0;
    const int first = BindUdp(local, 0, port);
    if (first < 0) break;
    uint16_t other = 0;
    int second = -1;
    // The kernel's port is one half of the pair; the other half next to it
    // may be free too.
    if (port % 2 == 0) {
      second = BindUdp(local, static_cast<uint16_t>(port + 1), other);
      if (second >= 0) {
        rtp = first;
        rtcp = second;
        rtp_port = port;
      }
    } else {
      second = BindUdp(local, static_cast<uint16_t>(port - 1), other);
      if (second >= 0) {
        rtp = second;
        rtcp = first;
        rtp_port = port - 1;
      }
    }
    if (second < 0) {
      ::close(first);
      continue;
    }
    if (!SetUdpReceiveBufferSize(rtp)) {
      ::close(rtp);
      ::close(rtcp);
      rtp = rtcp = -1;
      return false;
    }
    return true;
  }
  LogError("no free UDP port pair on %s", DescribeUdpAddress(local).c_str());
  return false;
}

RtpUdpConnection::RtpUdpConnection(OS::ISelector* selector, int socket, RtpUdpOwner* owner, bool control,
                                   const sockaddr_storage* publisher)
    : RTSPBaseClass(selector, socket), owner_(owner), control_(control) {
  if (publisher != nullptr) {
    filtered_ = true;
    publisher_ = *publisher;
    UnmapIpv4(publisher_);
    // The agreed port, when there is one, is the only one heard.
    latched_ = PortOf(publisher_) != 0;
  }
  LogDebug(control_ ? "rtcp open, s=%d" : "rtp open, s=%d", socket);
  if (owner_ != nullptr) {
    if (control_) {
      owner_->AddRtcp(socket, this);
    } else {
      owner_->AddRtp(socket, this);
    }
  }
  // A publisher's path is open already: it sends first.
  if (GetState() != kOpen || filtered_) return;
  if (control_) {
    Send(kRtcpOpener, sizeof(kRtcpOpener));
  } else {
    Send(kRtpOpener, sizeof(kRtpOpener));
  }
}

RtpUdpConnection::~RtpUdpConnection() {
  LogDebug(control_ ? "rtcp close, s=%d" : "rtp close, s=%d", GetSocket());
  closed_ = 1;
  ReleaseOwner();
}

void RtpUdpConnection::ReleaseOwner() {
  RtpUdpOwner* owner = owner_;
  owner_ = nullptr;
  if (owner != nullptr) owner->Shutdown();
}

void RtpUdpConnection::Shutdown() {
  LogDebug(control_ ? "rtcp shutdown, s=%d" : "rtp shutdown, s=%d", GetSocket());
  if (closed_ != 0) return;
  closed_ = 1;
  ReleaseOwner();
  RTSPBaseClass::Shutdown();
}

bool RtpUdpConnection::FromPublisher(const sockaddr_storage& from_in) {
  sockaddr_storage from = from_in;
  UnmapIpv4(from);
  if (from.ss_family != publisher_.ss_family) return false;
  bool same_ip = false;
  if (from.ss_family == AF_INET6) {
    same_ip = std::memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr,
                          &reinterpret_cast<const sockaddr_in6&>(publisher_).sin6_addr, sizeof(in6_addr)) == 0;
  } else {
    same_ip = reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr ==
              reinterpret_cast<const sockaddr_in&>(publisher_).sin_addr.s_addr;
  }
  if (!same_ip) return false;
  if (latched_) return PortOf(from) == PortOf(publisher_);
  latched_ = true;
  publisher_ = from;
  LogInfo("%s takes datagrams from %s only: the first port of the publisher's address that sent",
          Describe().c_str(), DescribeUdpAddress(from).c_str());
  return true;
}

std::string RtpUdpConnection::Describe() const {
  const char* kind = control_ ? "rtcp" : "rtp";
  if (name_.empty()) return std::string(kind) + " s=" + std::to_string(GetSocket());
  return "RTP over UDP of " + name_ + " (" + kind + ")";
}

void RtpUdpConnection::ReadInput() {
  input.Clear();
  if (!input.Reserve(kInputStep)) {
    Shutdown();
    return;
  }
  const uint32_t room = datagramLimit_ < input.Capacity() ? datagramLimit_ : input.Capacity();
  for (int round = 0; round < kDatagramsPerEvent && GetState() == kOpen; ++round) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    // MSG_TRUNC: the datagram's whole length, so that one cut short shows.
    const ssize_t got = ::recvfrom(socket, input.Data(), room, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                   &from_length);
    // Nothing more now, or an ICMP report of the peer (a source port not
    // open yet, one that went away): the idle rule ends a dead source.
    if (got < 0) return;
    uint64_t since = 0;
    if (filtered_ && !FromPublisher(from)) {
      if (foreign_.Count(since)) {
        LogDrop(foreign_, since,
                "datagram from " + DescribeUdpAddress(from) + " dropped, not the agreed " + DescribeUdpAddress(publisher_));
      }
      continue;
    }
    if (static_cast<uint64_t>(got) > room) {
      if (oversized_.Count(since)) {
        LogDrop(oversized_, since,
                "datagram of " + std::to_string(got) + " bytes from " + DescribeUdpAddress(from) + " dropped, above " +
                    std::to_string(room));
      }
      continue;
    }
    // An empty datagram is a datagram, not the end of a stream.
    if (got == 0) continue;
    bytesReceived += static_cast<uint64_t>(got);
    size_t used = 0;
    OnData(input.Data(), static_cast<size_t>(got), used);
  }
}

void RtpUdpConnection::OnData(const uint8_t* data, size_t length, size_t& used) {
  // One read is one datagram; none is ever kept for a later read.
  used = length;
  if (owner_ == nullptr) {
    Shutdown();
    return;
  }
  RtpReceiveSession* session = owner_->GetSessionBySocket(GetSocket());
  if (session == nullptr) {
    Shutdown();
    return;
  }
  owner_->AddReceivedBytes(bytesReceived);
  bytesReceived = 0;
  // A datagram never exceeds 64 KiB, so the length fits.
  const auto size = static_cast<uint32_t>(length);
  const uint32_t result = control_ ? session->ProcessRtcp(data, size) : session->ProcessRtp(data, size);
  // The stream is gone or refused a frame: the track cannot go on.
  if (result == 2) {
    Shutdown();
    return;
  }
  uint64_t since = 0;
  if (result == 1 && refused_.Count(since)) {
    LogDrop(refused_, since, "packet of " + std::to_string(size) + " bytes dropped, malformed or past its frame's bound");
  }
}

void RtpUdpConnection::LogDrop(const RtpDropLog& drops, uint64_t since, const std::string& what) const {
  LogWarning("%s: %s %s", Describe().c_str(), what.c_str(), drops.Tally(since).c_str());
}
