#pragma once
// RTSPPublisher: pushes one live stream to another RTSP server as an encoder
// would (OPTIONS, ANNOUNCE with the stream's SDP, SETUP of each track over
// TCP interleaved transport with mode=record, RECORD), then sends the ring's
// items as RTP through the send loop of RTSPBaseSender. Credentials go out
// only after a Digest challenge and only for rules that ask for Digest.
//
// A track that starts after the ANNOUNCE cannot be added to the session: the
// publisher ends, and its thread connects a new one whose ANNOUNCE describes
// every track.
#include <cstdint>
#include <string>

#include "live/live_publish_manager.h"
#include "rtsp/rtsp_base_sender.h"
#include "rtsp/rtsp_parser.h"

class RTSPPublisher : public RTSPBaseSender {
 public:
  enum class PushState {
    kOptionsSent,
    kOptionsAuthSent,
    kAnnounceSent,
    kAnnounceAuthSent,
    kSetupVideoSent,
    kSetupAudioSent,
    kRecordSent,
    kRecording,
  };

  // socket: a TCP connection being opened to the rule's destination.
  RTSPPublisher(OS::ISelector* selector, int socket, LivePublisherConfigPtr config, int64_t now);
  ~RTSPPublisher() override;

  void OnData(const uint8_t* data, size_t length, size_t& used) override;
  void HandleMessage() override { HandleResponse(); }
  bool OnWritable() override;
  bool OnIdleCheck() override;

  // Sends what the ring holds (the ANNOUNCE while the stream had no codec
  // information); false ends the publisher.
  bool SendMedia();
  const std::string& GetConfigKey() const { return config->GetKey(); }
  void UpdateStats(int64_t now);

  PushState GetPushState() const { return pushState; }
  const std::string& GetBaseUrl() const { return baseUrl; }
  const std::string& GetDescription() const { return description; }

 private:
  void HandleResponse();
  bool SendAnnounce();
  void SendOptions();
  void SendSetup(bool video);
  void SendRecord();
  void SendGetParameter();
  // CSeq, then Session when known.
  std::string CseqAndSession();
  // The Authorization line for method, or nothing before a challenge.
  std::string Authorization(const char* method) const;

  PushState pushState = PushState::kOptionsSent;
  LivePublisherConfigPtr config;
  std::string sessionId;
  int32_t cseq = 0;
  std::string targetApp;
  std::string targetStream;
  std::string description;
  RTSPParser parser{false};
  // Stay empty: what the server sends on interleaved channels is dropped.
  InterleavedKindMap channelKinds;
  InterleavedSessionMap channelSessions;
  std::string digestRealm;
  std::string digestNonce;
  bool getParameterSupported = false;
};
