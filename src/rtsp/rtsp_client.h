#pragma once
// RTSPClient: the RTSP pull client of the "livepull" threads. On the TCP
// connection the pull thread opened it runs OPTIONS, DESCRIBE, one SETUP per
// usable media track (RTP interleaved on the connection), PLAY, and keeps
// the session alive while playing; a 401 is answered once with Digest (RFC
// 2617 without qop) or Basic credentials from the URL. Each track's RTP goes
// to an RtpReceiveSession that feeds the task's live stream.
//
// RTP comes interleaved on the connection or over a UDP port pair per track,
// by the task's transport mode; "TCP_UDP" and "UDP_TCP" try the other
// transport once when the server answers 461, and the transport that worked
// is kept for the remaining tracks. The UDP sockets are handed to the pull
// thread (TakeAttached), which drives them as connections of their own.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "live/live_pull_manager.h"
#include "rtsp/rtp_receive_session.h"
#include "rtsp/rtp_udp_connections.h"
#include "rtsp/rtsp_base_connection.h"
#include "rtsp/rtsp_parser.h"


// The parts of a pull URL: credentials percent-decoded; port 554 when none.
struct RtspPullUrl {
  std::string user;
  std::string password;
  std::string host;
  uint32_t port = 554;
  bool port_given = false;
  std::string request_url;  // without userinfo; a port of 554 left out
  std::string path;         // from the first "/" after the authority ("/" when none)
};
bool ParseRtspPullUrl(const std::string& url, RtspPullUrl& out);

// Transport modes of an RTSP pull, in the settings' numeric order.
enum RtspPullMode : int32_t { kRtspTcpUdp = 0, kRtspUdpTcp = 1, kRtspTcp = 2, kRtspUdp = 3, kRtspHttp = 4 };

// Binds a UDP port pair (even RTP port, RTCP port + 1) for a pull session.
// The process-wide next port starts at a random even port of 5000..65534
// and is shared by every pull thread; one sweep of the range at most, then
// false. rtp_port: the RTP port taken.
bool OpenRtpUdpPair(int& rtp, int& rtcp, int& rtp_port);
// Resets the shared next port (tests): -1 draws a random start again.
void SetNextRtpUdpPort(int32_t port);

class RTSPClient : public RTSPBaseClass, public ILivePullConnection, public RtpUdpOwner {
 public:
  enum class PullState { kOptionsSent, kDescribeSent, kSetupSent, kPlaySent, kPlaying, kTunnelGetSent };

  // proxy: the HTTP proxy of mode "HTTP" ([user:password@]host[:port]),
  // which socket is connected to when set.
  RTSPClient(OS::ISelector* selector, int socket, LiveStreamInfoPtr live, std::string url, std::string target_app,
             std::string target_stream, std::shared_ptr<LivePullStatusKey> status, int32_t mode = kRtspTcp,
             const std::string& proxy = std::string());
  ~RTSPClient() override;

  // Ends the session with its UDP connections (whichever side fails first
  // takes the others down).
  void Shutdown() override;

  // RtpUdpOwner: the UDP connections of this session.
  void AddRtp(int socket, RTSPBaseClass* connection) override;
  void AddRtcp(int socket, RTSPBaseClass* connection) override;
  RtpReceiveSession* GetSessionBySocket(int socket) override;
  void AddReceivedBytes(uint64_t bytes) override { udpBytes += bytes; }

  // The oldest UDP pair set up and not yet wrapped, or (-1, -1).
  std::pair<int, int> TakeUdpPair();
  std::unique_ptr<ILivePullConnection> TakeAttached() override;
  int32_t GetMode() const { return mode; }
  // The POST connection of the HTTP tunnel, once the pull thread wrapped
  // its socket; sends the POST head and from then on carries the requests.
  void AttachTunnel(RTSPBaseClass* connection);
  void DetachTunnel() { tunnel = nullptr; }
  bool HasUdpSockets() const { return !socketSessions.empty(); }

  void OnData(const uint8_t* data, size_t length, size_t& used) override;
  void HandleMessage() override { HandleResponse(); }
  bool OnIdleCheck() override;

  // ILivePullConnection.
  int GetSocket() const override { return socket; }
  void OnSocketEvent(uint32_t events, int64_t now) override { RTSPBaseClass::OnSocketEvent(events, now); }
  bool IsClosed() const override { return RTSPBaseClass::IsClosed(); }
  bool OnIdleTick() override { return OnIdleCheck(); }
  void OnStatsTimer(int64_t elapsed) override;
  const std::string& GetSourceUrl() const override { return sourceUrl; }
  std::string GetRefusal() const override { return refusal; }

  PullState GetPullState() const { return pullState; }

 private:
  void SendRequest(const std::string& method, const std::string& url, const std::string& extra = std::string());
  void HandleResponse();
  bool Authenticate();
  void SetupNext();
  void StartTunnel(const std::string& proxy);
  bool SendSetupTcp();
  // The Transport header value of the last request sent.
  std::string SentTransport() const;
  bool SendSetupUdp();
  // Connects a bound UDP socket to the server; false after closing it.
  bool ConnectSocket(int udp_socket, uint16_t port);
  void CloseUnwrapped();
  void StreamName(std::string& out) const;

  std::shared_ptr<LiveStreamInfo> stream;
  LiveStreamInfoPtr registered;
  PullState pullState = PullState::kOptionsSent;
  int32_t cseq = 0;
  int32_t nextChannel = 0;
  std::vector<std::unique_ptr<RtpReceiveSession>> sessions;
  size_t setupPosition = 0;
  std::string sourceUrl;
  RtspPullUrl parts;
  InterleavedKindMap channelKinds;
  InterleavedSessionMap channelSessions;
  std::string sessionId;
  RTSPParser parser{true};
  std::string targetApp;
  std::string targetStream;
  bool getParameterSupported = false;
  // The request last sent, to repeat it with credentials after a 401.
  std::string lastMethod;
  std::string lastUrl;
  std::string lastExtra;
  // The Transport of a SETUP answered 461 before the fallback's, for the
  // line when that is refused too.
  std::string refusedBefore;
  // What the source answered when it ended the pull before PLAY.
  std::string refusal;
  int authAttempts = 0;
  std::string authorization;
  int silentRounds = 0;
  std::shared_ptr<LivePullStatusKey> statusKey;
  uint64_t bytesAtLastReport = 0;
  int32_t mode = kRtspTcp;
  // The SETUP of the current track asked for UDP.
  bool setupOverUdp = false;
  bool shuttingDown = false;
  uint64_t udpBytes = 0;
  std::deque<std::pair<int, int>> udpPairs;
  // Bound UDP sockets no connection owns yet (closed with the session).
  std::set<int> unwrapped;
  std::map<int, RtpReceiveSession*> socketSessions;
  std::map<int, RTSPBaseClass*> rtpConnections;
  std::map<int, RTSPBaseClass*> rtcpConnections;
  std::deque<std::unique_ptr<ILivePullConnection>> attached;
  std::string sessionCookie;
  std::string proxyHost;
  int proxyPort = 0;
  // Connected for the tunnel's POST connection, not yet wrapped; -1: none.
  int tunnelSocket = -1;
  RTSPBaseClass* tunnel = nullptr;
};

// The POST connection of an RTSP-over-HTTP tunnel: carries the client's
// Base64 requests; whatever the server sends on it is read and dropped.
class RTSPTunnel final : public RTSPBaseClass {
 public:
  RTSPTunnel(OS::ISelector* selector, int socket, RTSPClient* client);
  ~RTSPTunnel() override;
  void Shutdown() override;
  void OnData(const uint8_t*, size_t length, size_t& used) override { used = length; }
  // Sends the Base64 form of text.
  void SendBase64(const std::string& text);
  void ForgetClient() { client_ = nullptr; }

 private:
  RTSPClient* client_;
  bool shuttingDown_ = false;
};

// The RTSP client of the pull threads.
class RtspPullClient final : public ILivePullClient {
 public:
  std::unique_ptr<ILivePullConnection> Create(OS::ISelector* selector, int socket, std::shared_ptr<PeerSocket> peer,
                                              const LivePullTaskPtr& task, const std::string& url,
                                              const std::string& host, uint32_t port, const std::string& app,
                                              const std::string& stream, LiveStreamInfoPtr live,
                                              std::shared_ptr<LivePullStatusKey> status, bool takeover) override;
};
