#include "rtsp/rtp_udp_publish_ports.h"

#include <utility>

#include "core/base/logger.h"

RtpUdpPublishPorts::RtpUdpPublishPorts(OS::ISelector* selector, IRtpUdpRouter& router, RTSPBaseClass& control,
                                       std::string name)
    : selector_(selector), router_(router), control_(control), name_(std::move(name)) {
  socklen_t length = sizeof(local_);
  const bool local = ::getsockname(control_.GetSocket(), reinterpret_cast<sockaddr*>(&local_), &length) == 0;
  length = sizeof(peer_);
  const bool peer = ::getpeername(control_.GetSocket(), reinterpret_cast<sockaddr*>(&peer_), &length) == 0;
  addressed_ = local && peer && (local_.ss_family == AF_INET || local_.ss_family == AF_INET6);
  UnmapIpv4(local_);
  UnmapIpv4(peer_);
  // Its RTSP connection's port says nothing of the ports it sends RTP from.
  peer_ = WithPort(peer_, 0);
}

RtpUdpPublishPorts::~RtpUdpPublishPorts() {
  for (Pair& pair : pairs_) Release(pair);
}

void RtpUdpPublishPorts::Release(Pair& pair) {
  for (std::unique_ptr<RtpUdpConnection>* connection : {&pair.rtp, &pair.rtcp}) {
    if (!*connection) continue;
    // Closing our own sockets must not end the publish they belong to.
    (*connection)->DetachOwner();
    router_.RemoveUdpRoute((*connection)->GetSocket());
    connection->reset();
  }
}

int RtpUdpPublishPorts::Open(RtpReceiveSession& session, int client_rtp, int client_rtcp) {
  Close(session);
  if (!addressed_ || client_rtp < 0 || client_rtp > 65535 || client_rtcp < 0 || client_rtcp > 65535) return -1;
  int rtp = -1;
  int rtcp = -1;
  int port = -1;
  if (!OpenRtpUdpPairOn(local_, rtp, rtcp, port)) return -1;
  const sockaddr_storage rtp_from = WithPort(peer_, static_cast<uint16_t>(client_rtp));
  const sockaddr_storage rtcp_from = WithPort(peer_, static_cast<uint16_t>(client_rtcp));
  Pair pair;
  pair.session = &session;
  pair.rtp = std::make_unique<RTPDataConnection>(selector_, rtp, this, &rtp_from);
  pair.rtcp = std::make_unique<RTPControlConnection>(selector_, rtcp, this, &rtcp_from);
  pair.rtp->SetName(name_);
  pair.rtcp->SetName(name_);
  router_.AddUdpRoute(rtp, control_.GetSocket());
  router_.AddUdpRoute(rtcp, control_.GetSocket());
  const bool open = pair.rtp->GetState() == RTSPBaseClass::kOpen && pair.rtcp->GetState() == RTSPBaseClass::kOpen;
  pairs_.push_back(std::move(pair));
  if (!open) {
    Close(session);
    return -1;
  }
  session.SetRtpSocket(rtp);
  session.SetRtcpSocket(rtcp);
  LogInfo("RTP over UDP of %s: ports %d-%d, from %s and %s only", name_.c_str(), port, port + 1,
          DescribeUdpAddress(rtp_from).c_str(), DescribeUdpAddress(rtcp_from).c_str());
  return port;
}

void RtpUdpPublishPorts::Close(const RtpReceiveSession& session) {
  for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
    if (it->session != &session) continue;
    Release(*it);
    pairs_.erase(it);
    return;
  }
}

bool RtpUdpPublishPorts::OnSocketEvent(int socket, uint32_t events, int64_t now) {
  for (Pair& pair : pairs_) {
    for (RtpUdpConnection* connection : {pair.rtp.get(), pair.rtcp.get()}) {
      if (connection == nullptr || connection->GetSocket() != socket) continue;
      connection->OnSocketEvent(events, now);
      // A socket that is done is not read any more: left in the selector
      // with datagrams waiting it would wake the thread without end.
      if (connection->GetState() != RTSPBaseClass::kOpen) selector_->Remove(socket);
      return true;
    }
  }
  return false;
}

uint64_t RtpUdpPublishPorts::TakeRtpDatagrams() {
  const uint64_t taken = rtpDatagrams_;
  rtpDatagrams_ = 0;
  return taken;
}

void RtpUdpPublishPorts::Shutdown() {
  if (ended_) return;
  ended_ = true;
  LogError("RTP over UDP of %s cannot go on: the publish ends", name_.c_str());
  control_.Shutdown();
}

RtpReceiveSession* RtpUdpPublishPorts::GetSessionBySocket(int socket) {
  for (const Pair& pair : pairs_) {
    // Asked once per datagram: the count of RTP ones keeps a publisher
    // whose RTSP connection stays silent alive.
    if (pair.rtp && pair.rtp->GetSocket() == socket) {
      ++rtpDatagrams_;
      return pair.session;
    }
    if (pair.rtcp && pair.rtcp->GetSocket() == socket) return pair.session;
  }
  return nullptr;
}
