#pragma once
// The UDP sockets of an RTSP session whose tracks come over UDP: one RTP and
// one RTCP socket per track, each wrapped in a connection of the owning
// thread's selector (the pull thread's for a pull, the "rtsp" thread's for
// a publisher). A datagram goes straight to the receive session bound to
// its socket; losing either socket ends the whole session, because a track
// without its data or its sender reports cannot go on.
//
// A pull's sockets are connected to the camera, so the kernel drops what
// anybody else sends. A publisher's cannot be (its ports are only known once
// it sends, and a NAT may choose others than it announced): they take
// datagrams from its RTSP peer's IP only, and from the first port of that
// IP that sent, and drop the rest.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtsp/rtsp_base_connection.h"

class RtpReceiveSession;

// What the pull session that opened the sockets offers them. The pull
// client implements it; a connection forgets its owner when it shuts the
// owner down, so the owner may go away after that.
class RtpUdpOwner {
 public:
  virtual ~RtpUdpOwner() = default;
  // Binds the socket to its connection.
  virtual void AddRtp(int socket, RTSPBaseClass* connection) = 0;
  virtual void AddRtcp(int socket, RTSPBaseClass* connection) = 0;
  virtual void Shutdown() = 0;
  // The receive session the socket feeds; null when none is bound.
  virtual RtpReceiveSession* GetSessionBySocket(int socket) = 0;
  virtual void AddReceivedBytes(uint64_t bytes) = 0;
};

// Both kinds share everything but the firewall-opening packet and where a
// datagram goes.
class RtpUdpConnection : public RTSPBaseClass {
 public:
  // The largest datagram taken: one above it is dropped whole, never cut
  // short into a depacketiser. No IPv4 or IPv6 datagram without jumbo
  // options is larger.
  static constexpr uint32_t kDatagramMax = 65536;

  bool IsDatagram() const override { return true; }
  ~RtpUdpConnection() override;
  void Shutdown() override;
  void OnData(const uint8_t* data, size_t length, size_t& used) override;

  bool IsControl() const { return control_; }
  RtpUdpOwner* GetOwner() const { return owner_; }
  // The owner goes away without being called: it closes its sockets itself.
  void DetachOwner() { owner_ = nullptr; }
  void SetDatagramLimit(uint32_t bytes) { datagramLimit_ = bytes < kDatagramMax ? bytes : kDatagramMax; }
  // Datagrams dropped: not from the publisher, or larger than the limit.
  uint64_t GetForeignDatagrams() const { return foreign_; }
  uint64_t GetOversizedDatagrams() const { return oversized_; }

 protected:
  // publisher: null for a pull (connected socket, an opener is sent); else
  // the address whose datagrams alone are taken.
  RtpUdpConnection(OS::ISelector* selector, int socket, RtpUdpOwner* owner, bool control,
                   const sockaddr_storage* publisher);
  void ReadInput() override;

 private:
  // The owner is shut down once and forgotten before it can call back.
  void ReleaseOwner();
  // The sender is the publisher; its first datagram latches the port.
  bool FromPublisher(const sockaddr_storage& from);

  RtpUdpOwner* owner_ = nullptr;
  bool control_ = false;
  uint8_t closed_ = 0;
  bool filtered_ = false;
  bool latched_ = false;
  sockaddr_storage publisher_{};
  uint32_t datagramLimit_ = kDatagramMax;
  uint64_t foreign_ = 0;
  uint64_t oversized_ = 0;
};

class RTPDataConnection final : public RtpUdpConnection {
 public:
  RTPDataConnection(OS::ISelector* selector, int socket, RtpUdpOwner* owner,
                    const sockaddr_storage* publisher = nullptr)
      : RtpUdpConnection(selector, socket, owner, false, publisher) {}
};

class RTPControlConnection final : public RtpUdpConnection {
 public:
  RTPControlConnection(OS::ISelector* selector, int socket, RtpUdpOwner* owner,
                       const sockaddr_storage* publisher = nullptr)
      : RtpUdpConnection(selector, socket, owner, true, publisher) {}
};

// An RTP/RTCP port pair (even, even + 1) bound on local's address with
// ports the kernel chooses; non-blocking, close-on-exec, the RTP socket's
// receive buffer set. False (nothing left open) when none could be had.
bool OpenRtpUdpPairOn(const sockaddr_storage& local, int& rtp, int& rtcp, int& rtp_port);

// IPv4 addresses a dual-stack socket reports as ::ffff:a.b.c.d, made plain
// AF_INET so that both ends of a comparison have one form.
void UnmapIpv4(sockaddr_storage& address);
// "ip:port" for log lines ("ip" for port 0).
std::string DescribeUdpAddress(const sockaddr_storage& address);
