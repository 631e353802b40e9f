#pragma once
// The "iwhipwebrtc" thread: takes admitted WHIP offers off the session
// queue and hands them to the WebRTC companion, keeps the published
// sessions until they are aborted (DELETE, or a client that left before
// its answer), then tells the companion to stop them. Without a companion
// every offer is completed with an empty answer (refused).
#include <memory>
#include <vector>

#include "core/server/server_thread.h"
#include "whip/whip_session_manager.h"

class IWebRtcCompanion;

class InputWhipWebRTCWorkingThread final : public ServerThread {
 public:
  InputWhipWebRTCWorkingThread(Server* server, WhipSessionQueue* queue);

  // Before the start: finds the companion (its absence is logged once; it
  // refuses offers, it does not stop the server). True unless the thread
  // cannot work at all.
  bool Init();
  int Run() override;

  // One pass: new offers (at most one queue's worth), then the sessions
  // that were aborted. Public for the tests that drive it without a thread.
  void RunPass();
  size_t GetActiveCount() const { return active_.size(); }

 private:
  WhipSessionQueue* queue_;
  IWebRtcCompanion* companion_ = nullptr;
  std::vector<std::shared_ptr<InputWhipWebRTCSession>> active_;
};
