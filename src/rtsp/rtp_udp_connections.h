#pragma once
// The UDP sockets of an RTSP session whose tracks come over UDP: one RTP and
// one RTCP socket per track, each wrapped in a connection of the owning
// thread's selector (the pull thread's for a pull, the "rtsp" thread's for
// a publisher). A datagram goes straight to the receive session bound to
// its socket; losing either socket ends the whole session, because a track
// without its data or its sender reports cannot go on.
//
// A pull's sockets are connected to the camera, so the kernel drops what
// anybody else sends. A publisher's are not (the ports it sends from are its
// own to bind): they take datagrams from the address and port pair its SETUP
// agreed only (RFC 2326 12.39, RFC 7826 18.54: its RTSP peer's IP and the
// client_port of the Transport), and drop the rest with a counted line.
// Nothing a third party can send ends the session: only a lost socket or
// a stream that refuses a frame do.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "rtsp/rtp_drop_log.h"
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
  // Datagrams dropped: not from the publisher, larger than the limit, or
  // refused by the receive session (malformed, a frame past its bound).
  uint64_t GetForeignDatagrams() const { return foreign_.Total(); }
  uint64_t GetOversizedDatagrams() const { return oversized_.Total(); }
  uint64_t GetRefusedDatagrams() const { return refused_.Total(); }
  // What the drop lines name (the publish); the socket when unset.
  void SetName(std::string name) { name_ = std::move(name); }

 protected:
  // publisher: null for a pull (connected socket, an opener is sent); else
  // the address whose datagrams alone are taken. Its port 0 takes the port
  // of the first datagram from its IP (said in the log).
  RtpUdpConnection(OS::ISelector* selector, int socket, RtpUdpOwner* owner, bool control,
                   const sockaddr_storage* publisher);
  void ReadInput() override;

 private:
  // The owner is shut down once and forgotten before it can call back.
  void ReleaseOwner();
  bool FromPublisher(const sockaddr_storage& from);
  // "RTP over UDP of <name> (rtp)" or "rtcp s=N", for the drop lines.
  std::string Describe() const;
  // The line a drop count gives when one is due (what: the drop itself).
  void LogDrop(const RtpDropLog& drops, uint64_t since, const std::string& what) const;

  RtpUdpOwner* owner_ = nullptr;
  bool control_ = false;
  uint8_t closed_ = 0;
  bool filtered_ = false;
  bool latched_ = false;
  sockaddr_storage publisher_{};
  uint32_t datagramLimit_ = kDatagramMax;
  std::string name_;
  RtpDropLog foreign_;
  RtpDropLog oversized_;
  RtpDropLog refused_;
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
// address with its port set (host order in, network order stored).
sockaddr_storage WithPort(sockaddr_storage address, uint16_t port);
// "ip:port" for log lines ("ip" for port 0).
std::string DescribeUdpAddress(const sockaddr_storage& address);
