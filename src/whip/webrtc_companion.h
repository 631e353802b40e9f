#pragma once
// The seam to the WebRTC companion program, which does the media side of
// WHIP (ICE, DTLS, SRTP, depacketising into the live stream registry).
// That program does not ship with this system and no WebRTC library is
// available to build one in, so nothing here speaks WebRTC: without a
// companion installed, the working thread turns every admitted offer away
// (the HTTP side answers 503, a line for each) and says so once at start. A companion is installed
// by whatever links one in (the tests plug a fake that answers a canned
// SDP).
#include <memory>

class InputWhipWebRTCSession;

class IWebRtcCompanion {
 public:
  virtual ~IWebRtcCompanion() = default;
  // Called on the WHIP working thread for each admitted offer; the
  // companion completes the session (InputWhipWebRTCSession::Complete)
  // from any thread when it has an answer, or with an empty one when it
  // cannot publish the offer.
  virtual void Publish(const std::shared_ptr<InputWhipWebRTCSession>& session) = 0;
  // Called on the working thread once a published session was aborted (its
  // HTTP client left before the answer, or the resource was deleted): the
  // companion ends its media session.
  virtual void Stop(const std::shared_ptr<InputWhipWebRTCSession>& session) = 0;
};

// Null when no companion is available. Set before the WHIP thread starts.
void SetWebRtcCompanion(IWebRtcCompanion* companion);
IWebRtcCompanion* GetWebRtcCompanion();
