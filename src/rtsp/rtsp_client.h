#pragma once
// RTSPClient: the RTSP pull client of the "livepull" threads. On the TCP
// connection the pull thread opened it runs OPTIONS, DESCRIBE, one SETUP per
// usable media track (RTP interleaved on the connection), PLAY, and keeps
// the session alive while playing; a 401 is answered once with Digest (RFC
// 2617 without qop) or Basic credentials from the URL. Each track's RTP goes
// to an RtpReceiveSession that feeds the task's live stream.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "live/live_pull_manager.h"
#include "rtsp/rtp_receive_session.h"
#include "rtsp/rtsp_base_connection.h"
#include "rtsp/rtsp_parser.h"


// The parts of a pull URL: credentials percent-decoded; port 554 when none.
struct RtspPullUrl {
  std::string user;
  std::string password;
  std::string host;
  uint32_t port = 554;
  std::string request_url;  // without userinfo; a port of 554 left out
};
bool ParseRtspPullUrl(const std::string& url, RtspPullUrl& out);

class RTSPClient : public RTSPBaseClass, public ILivePullConnection {
 public:
  enum class PullState { kOptionsSent, kDescribeSent, kSetupSent, kPlaySent, kPlaying };

  RTSPClient(OS::ISelector* selector, int socket, LiveStreamInfoPtr live, std::string url, std::string target_app,
             std::string target_stream, std::shared_ptr<LivePullStatusKey> status);
  ~RTSPClient() override;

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

  PullState GetPullState() const { return pullState; }

 private:
  void SendRequest(const std::string& method, const std::string& url, const std::string& extra = std::string());
  void HandleResponse();
  bool Authenticate();
  void SetupNext();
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
  int authAttempts = 0;
  std::string authorization;
  int silentRounds = 0;
  std::shared_ptr<LivePullStatusKey> statusKey;
  uint64_t bytesAtLastReport = 0;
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
