#pragma once
// One connection accepted by the "rtsp" thread. Publishers send OPTIONS,
// ANNOUNCE with SDP, SETUP per track and RECORD; after authorisation
// (publishsign, then the publish login by rtspauth or Digest) the stream is
// registered as protocol 1 and every RTP/RTCP packet goes to its track's
// receive session: interleaved on the connection (RTP/AVP/TCP), or over a
// UDP port pair of the track (RTP/AVP[/UDP] unicast, rtp_udp_publish_ports.h)
// when the thread routes UDP sockets. A player's DESCRIBE is checked here
// and its socket handed to the rtsp_sender pool.
//
// The pay-per-publish callbacks come from another thread: they only store
// the outcome and wake the "rtsp" thread, which applies it
// (ApplyPublishAuthOutcome); the connection is never touched elsewhere.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/pay_per_publish_manager.h"
#include "rtsp/rtp_receive_session.h"
#include "rtsp/rtp_udp_publish_ports.h"
#include "rtsp/rtsp_base_connection.h"
#include "rtsp/rtsp_context.h"
#include "rtsp/rtsp_parser.h"

class LiveStreamInfo;
class LiveStreamManager;

// Wakes the owning thread from a pay-per-publish callback.
class IRtspWakeup {
 public:
  virtual void Wake() = 0;

 protected:
  ~IRtspWakeup() = default;
};

// The parts of an RTSP URL the server uses.
struct RtspUrlParts {
  std::string host;
  uint32_t port = 554;
  std::string app;
  std::string stream;
  std::string rtspauth;
  std::string publishsign;
};
bool ParseRtspUrl(const std::string& url, RtspUrlParts& parts);

// The URL for log lines: userinfo and the rtspauth and publishsign values
// masked.
std::string MaskRtspUrl(const std::string& url);

// 32 characters of "a-z A-H J-Z 0-9" (61 symbols) from the TLS library's
// generator: session ids and Digest nonces nobody can predict.
std::string MakeRandomString();

// The application's live settings enable RTSP playback.
bool IsRtspPlaybackEnabled(const std::string& app, const LiveStreamManager& registry);
// The application's RTSP alias, or the application itself.
std::string ResolveRtspAppAlias(const std::string& app);

class RTSPServer : public RTSPBaseClass, public PayPerPublishAuthInterface {
 public:
  // registry null: the process-wide one; udp_router null: tracks over UDP
  // are refused with 461 (the client may go on over TCP).
  RTSPServer(OS::ISelector* selector, int socket, int listen_socket, IRtspWakeup* wakeup = nullptr,
             LiveStreamManager* registry = nullptr, IRtpUdpRouter* udp_router = nullptr);
  ~RTSPServer() override;

  void OnData(const uint8_t* data, size_t length, size_t& used) override;
  // A recording publisher over UDP expires when its datagrams stop, even
  // while its RTSP connection keeps talking.
  bool OnIdleCheck() override;
  // An event of one of the publisher's UDP sockets.
  void OnUdpEvent(int udp_socket, uint32_t events, int64_t now);
  void HandleMessage() override { HandleRequest(); }
  // A hand-over or paused reading leaves the rest of the input unread.
  bool MayParseMore() const override { return !readingPaused && handOverRequested == 0; }

  void OnPublishAuthSuccess() override;
  void OnPublishAuthFail() override;
  void OnPublishAuthRequestFailed() override;
  // On the owning thread: applies an outcome a callback stored; true when
  // there was one.
  bool ApplyPublishAuthOutcome();

  bool IsHandOverRequested() const { return handOverRequested != 0; }
  RtspContext MakeRtspContext() const;
  int GetListenSocket() const { return listenSocket; }
  bool IsPublishAuthRequestFailed() const { return authRequestFailed != 0; }
  const std::string& GetSessionId() const { return sessionId; }
  const std::shared_ptr<LiveStreamInfo>& GetStream() const { return stream; }

  void SendOptionsResponse(const std::string& cseq);
  void SendUnauthorized(const std::string& cseq, const std::string& nonce_value);
  void SendForbidden(const std::string& cseq);

 private:
  void HandleRequest();
  void HandleAnnounce(const std::string& cseq);
  void HandleSetup(const std::string& cseq);
  void SetupOverUdp(const std::string& cseq, RtpReceiveSession& track, const TransportChoice& choice);
  void HandleDescribe(const std::string& cseq);
  // Published here, or a pull that can be started (app alias resolved).
  bool StreamExists(const RtspUrlParts& parts) const;
  // PLAY (of a publish set up to receive) and RECORD.
  void HandleStart(const std::string& cseq, bool record);
  void OnRefusedMessage(const RTSPParser& refused) override;
  // The Session header of replies: none before a SETUP made the session.
  std::string ReplySession() const { return sessionOpen ? sessionId : std::string(); }
  // 0 authorised, 1 answered (401/403) or pending, 2 shut down.
  int CheckCredentials(const std::string& cseq, const RtspUrlParts& parts);
  // Registration and receive sessions; false after the refusal was
  // answered (cseq) and the connection shut.
  bool RegisterPublish(const RtspUrlParts& parts, const std::string& cseq);
  void DropPublish();

  int listenSocket = -1;
  std::string sessionId;
  std::string peerAddress;
  RTSPParser parser{false};
  std::vector<std::unique_ptr<RtpReceiveSession>> receiveSessions;
  InterleavedKindMap channelKinds;
  InterleavedSessionMap channelSessions;
  std::shared_ptr<LiveStreamInfo> stream;
  std::string url;
  std::string nonce;
  std::string keptCseq;
  std::string userAgent;
  std::string referer;  // RFC 2326 12.36, for the access rules' referer groups
  uint8_t authorised = 0;
  // The app/stream the authorisation was given for.
  std::string authorisedName;
  uint8_t authRequestFailed = 0;
  std::shared_ptr<PayPerPublishAuthInfo> publishAuthInfo;
  std::string app;
  std::string streamName;
  int handOverRequested = 0;
  int playAsRecord = 0;
  // A SETUP was answered: replies carry the session from then on.
  bool sessionOpen = false;
  IRtspWakeup* wakeup = nullptr;
  LiveStreamManager* registry = nullptr;
  IRtpUdpRouter* udpRouter = nullptr;
  // The UDP pairs of tracks set up over UDP; none until the first.
  std::unique_ptr<RtpUdpPublishPorts> udpPorts;
  // RECORD was answered: from then on RTP is due.
  bool recording = false;
  // Idle checks in a row without an RTP datagram over UDP.
  int udpSilentChecks = 0;
  // -1 none; otherwise a PayPerPublishManager::Outcome stored by a callback.
  std::atomic<int> pendingOutcome{-1};
};
