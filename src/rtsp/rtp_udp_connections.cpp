#include "rtsp/rtp_udp_connections.h"

#include "core/base/logger.h"
#include "rtsp/rtp_receive_session.h"

namespace {

// An RTP header of version 2 with every other field zero, and an empty
// receiver report (no blocks, SSRC 0): sent once so that firewalls and NATs
// on the way let the server's packets in.
constexpr uint8_t kRtpOpener[12] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kRtcpOpener[8] = {0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 0};

}  // namespace

RtpUdpConnection::RtpUdpConnection(OS::ISelector* selector, int socket, RtpUdpOwner* owner, bool control)
    : RTSPBaseClass(selector, socket), owner_(owner), control_(control) {
  LogDebug(control_ ? "rtcp open, s=%d" : "rtp open, s=%d", socket);
  if (owner_ != nullptr) {
    if (control_) {
      owner_->AddRtcp(socket, this);
    } else {
      owner_->AddRtp(socket, this);
    }
  }
  if (GetState() != kOpen) return;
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
  if (control_) {
    session->ProcessRtcp(data, size);
  } else if (session->ProcessRtp(data, size) == 2) {
    Shutdown();
  }
}
