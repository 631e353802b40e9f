#pragma once
// The UDP sockets of an RTSP pull session that asked for UDP transport: one
// RTP and one RTCP socket per track, each wrapped in a connection of the
// pull thread's selector. A datagram goes straight to the receive session
// bound to its socket; losing either socket ends the whole pull session,
// because a track without its data or its sender reports cannot go on.
#include <cstddef>
#include <cstdint>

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
  bool IsDatagram() const override { return true; }
  ~RtpUdpConnection() override;
  void Shutdown() override;
  void OnData(const uint8_t* data, size_t length, size_t& used) override;

  bool IsControl() const { return control_; }
  RtpUdpOwner* GetOwner() const { return owner_; }

 protected:
  RtpUdpConnection(OS::ISelector* selector, int socket, RtpUdpOwner* owner, bool control);

 private:
  // The owner is shut down once and forgotten before it can call back.
  void ReleaseOwner();

  RtpUdpOwner* owner_ = nullptr;
  bool control_ = false;
  uint8_t closed_ = 0;
};

class RTPDataConnection final : public RtpUdpConnection {
 public:
  RTPDataConnection(OS::ISelector* selector, int socket, RtpUdpOwner* owner)
      : RtpUdpConnection(selector, socket, owner, false) {}
};

class RTPControlConnection final : public RtpUdpConnection {
 public:
  RTPControlConnection(OS::ISelector* selector, int socket, RtpUdpOwner* owner)
      : RtpUdpConnection(selector, socket, owner, true) {}
};
