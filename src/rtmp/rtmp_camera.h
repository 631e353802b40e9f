#pragma once
// A connection accepted by the RTMP listener (role 0): the server side of
// the handshake, then chunks until it publishes or plays. A publish whose
// authorisation is decided later waits in PublishAuthPending; the decision
// arrives on another thread, which only raises flags and wakes the owning
// thread (ApplyPublishAuthOutcome runs there).
#include <atomic>
#include <memory>

#include "access/pay_per_publish_manager.h"
#include "rtmp/rtmp_connection.h"

class RtmpWakeup;

class RTMPCamera : public RTMPBaseClass, public PayPerPublishAuthInterface {
 public:
  RTMPCamera(OS::ISelector* selector, int socket, int listener_socket, RtmpWakeup* wakeup = nullptr);
  ~RTMPCamera() override;

  bool ArmRead() override;
  bool ArmWrite() override;
  void OnReadable() override;
  void OnWritable() override;
  bool AdvanceIoState() override;
  int GetRole() const override { return 0; }
  void publishAuth() override;

  // From the authorisation's thread.
  void OnPublishAuthSuccess() override;
  void OnPublishAuthFail() override;
  void OnPublishAuthRequestFailed() override;

  bool IsCloseRequested() const { return closeRequested.load(std::memory_order_acquire); }
  bool HasPublishAuthOutcome() const { return authSucceeded.load(std::memory_order_acquire) || IsCloseRequested(); }
  // On the owning thread: applies a flagged outcome (success: the state and
  // the selector interest; failure: the shutdown).
  void ApplyPublishAuthOutcome();
  int GetListenerSocket() const { return listenerSocket; }

  void ServerHandshakeC0C1();
  void ServerHandshakeC2();

 private:
  int listenerSocket;
  std::atomic<bool> closeRequested{false};
  std::atomic<bool> authSucceeded{false};
  std::shared_ptr<PayPerPublishAuthInfo> publishAuthInfo;
  RtmpWakeup* wakeup;
};
