#pragma once
// The UDP port pairs of one RTSP publisher whose tracks come as RTP over UDP
// (SETUP with RTP/AVP[/UDP];unicast;client_port=a-b): one pair per track,
// bound on the address the RTSP connection was accepted on with ports the
// kernel chooses, driven by the "rtsp" thread's selector like the
// connection itself (no thread of their own). Datagrams go to the same
// receive sessions the interleaved road feeds; only the publisher's IP and
// the client ports its SETUP named are heard (see rtp_udp_connections.h).
//
// The pairs live as long as the publish: they close with it (TEARDOWN, a
// new ANNOUNCE, the connection's end or expiry), and a track set up again
// closes its old pair first.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/rtp_udp_connections.h"

class RtpReceiveSession;

// The thread that owns the selector sends the events of a publisher's UDP
// sockets to its RTSP connection.
class IRtpUdpRouter {
 public:
  virtual void AddUdpRoute(int udp_socket, int rtsp_socket) = 0;
  virtual void RemoveUdpRoute(int udp_socket) = 0;

 protected:
  ~IRtpUdpRouter() = default;
};

class RtpUdpPublishPorts final : public RtpUdpOwner {
 public:
  // control: the publisher's RTSP connection (shut down when a track's
  // datagrams cannot go on); name: the publish, for log lines.
  RtpUdpPublishPorts(OS::ISelector* selector, IRtpUdpRouter& router, RTSPBaseClass& control, std::string name);
  ~RtpUdpPublishPorts() override;
  RtpUdpPublishPorts(const RtpUdpPublishPorts&) = delete;
  RtpUdpPublishPorts& operator=(const RtpUdpPublishPorts&) = delete;

  // A pair for session (its old one closed first) that hears the
  // publisher's client_rtp and client_rtcp ports only (0: the first port
  // that sends): the RTP port, or -1 when none could be opened.
  int Open(RtpReceiveSession& session, int client_rtp, int client_rtcp);
  // The session's pair, if any, closes (the track moved to TCP).
  void Close(const RtpReceiveSession& session);
  bool Empty() const { return pairs_.empty(); }
  // An event of one of its sockets; false when the socket is not its own.
  bool OnSocketEvent(int socket, uint32_t events, int64_t now);
  // RTP datagrams taken since the last call.
  uint64_t TakeRtpDatagrams();

  // RtpUdpOwner: the connections call these.
  void AddRtp(int, RTSPBaseClass*) override {}
  void AddRtcp(int, RTSPBaseClass*) override {}
  void Shutdown() override;
  RtpReceiveSession* GetSessionBySocket(int socket) override;
  // A publish's traffic is not reported on the interleaved road either.
  void AddReceivedBytes(uint64_t) override {}

 private:
  struct Pair {
    RtpReceiveSession* session = nullptr;
    std::unique_ptr<RtpUdpConnection> rtp;
    std::unique_ptr<RtpUdpConnection> rtcp;
  };
  void Release(Pair& pair);

  OS::ISelector* selector_;
  IRtpUdpRouter& router_;
  RTSPBaseClass& control_;
  std::string name_;
  sockaddr_storage local_{};
  sockaddr_storage peer_{};
  bool addressed_ = false;
  std::vector<Pair> pairs_;
  uint64_t rtpDatagrams_ = 0;
  bool ended_ = false;
};
