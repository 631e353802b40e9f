#pragma once
// RTSPSender: the play session of the rtsp_sender pool. It takes over a
// player whose DESCRIBE the RTSP server accepted, registers the viewer,
// answers the DESCRIBE with the stream's SDP (once the stream has codec
// information, and for an on-demand pull once its source plays; a stream
// that goes first gets 404), accepts SETUP over TCP interleaved transport
// only, and after PLAY sends the stream through the send loop of
// RTSPBaseSender. TEARDOWN ends the session; PAUSE gets 501.
#include <cstdint>
#include <string>

#include "core/seams/advertising_observers.h"
#include "rtsp/rtsp_base_sender.h"
#include "rtsp/rtsp_context.h"
#include "rtsp/rtsp_parser.h"

class SessionManager;
class LivePullTask;

class RTSPSender : public RTSPBaseSender {
 public:
  // Play states.
  static constexpr int kDescribed = 0;
  static constexpr int kAwaitingCodecs = 1;
  static constexpr int kPlaying = 2;

  RTSPSender(OS::ISelector* selector, RtspContext context, SessionManager* sessions, IAdvertisingObserverProxy*);
  ~RTSPSender() override;

  void OnData(const uint8_t* data, size_t length, size_t& used) override;
  void HandleMessage() override { HandleRequest(); }
  bool OnWritable() override;

  // What the sender thread asks.
  const std::string& GetClientId() const { return clientId; }
  uint32_t GetSessionId() const { return sessionManagerId; }
  bool IsWriteArmed() const { return IsWritePending(); }
  bool IsPlaying() const { return state == kOpen && playState != kDescribed; }
  // Lock-free: asked of every session every pass.
  bool HasDataToSend() const { return drained && HasNewItems(); }
  bool Process(int64_t now);
  bool OnTimer();
  // Every second: a DESCRIBE still waiting on a stream that went gets 404.
  bool OnWaitCheck();
  int GetPlayState() const { return playState; }

 private:
  bool SendDescribeResponse(const std::string& cseq);
  void SendPlayOk(const std::string& cseq);
  void HandleRequest();
  void HandleSetup(const std::string& cseq);
  void HandlePlay(const std::string& cseq);
  void OnRefusedMessage(const RTSPParser& refused) override;
  // The request names this connection's session; otherwise 454 is sent.
  bool IsOwnSession(const char* method, const std::string& cseq);
  std::string ReplySession() const { return sessionOpen ? sessionId : std::string(); }
  // control as a relative reference against the DESCRIBE URL; empty when
  // the URL has no path to resolve it in.
  std::string ResolveRelative(const char* control) const;
  // The DESCRIBE URL with a trailing slash.
  std::string ContentBase() const;
  void ReportTraffic();

  std::string sessionId;
  RTSPParser parser{false};
  InterleavedKindMap channelKinds;
  InterleavedSessionMap channelSessions;
  SessionManager* sessionManager = nullptr;
  uint32_t sessionManagerId = 0;
  std::string describeCseq;
  LivePullTask* pullTask = nullptr;
  int playState = kAwaitingCodecs;
  // A SETUP was answered: replies carry the session from then on.
  bool sessionOpen = false;
  // The URLs the tracks' SETUPs named, for RTP-Info.
  std::string videoSetupUrl;
  std::string audioSetupUrl;
  std::string clientId;
  std::string app;
  std::string stream;
  // The protections' generation the play was last checked under; 0 (never
  // one) checks it at the first step.
  uint64_t protectionGeneration = 0;
};
