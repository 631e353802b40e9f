#pragma once
// One WHIP publisher: its offer, where it came from, the answer once the
// WebRTC side produced one, and the two flags the HTTP worker and the
// WHIP working thread share. Everything set at construction is read-only
// afterwards; the answer is written once, before the completion flag, and
// read only after that flag was seen set.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "access/pay_per_publish_manager.h"
#include "core/seams/whip_sessions.h"

class InputWhipWebRTCSession final : public IWhipPublishSession, public PayPerPublishAuthInterface {
 public:
  struct Offer {
    std::string app;
    std::string stream;
    std::string client_ip;
    std::string sdp;
    std::string video_codecs;
  };
  // sign: the random text that makes the resource path unguessable.
  InputWhipWebRTCSession(Offer offer, std::string sign);
  ~InputWhipWebRTCSession() override;

  bool IsComplete() const override { return complete_.load(std::memory_order_acquire); }
  void Abort() override;
  std::string GetAnswerSdp() const override;
  std::string GetResourcePath() const override { return resource_path_; }
  uint16_t GetRefusalStatus() const override { return refusal_status_.load(std::memory_order_acquire); }

  bool IsAborted() const { return aborted_.load(std::memory_order_acquire); }
  // Completed with an answer (not refused); cheap enough to poll.
  bool IsAnswered() const { return answered_.load(std::memory_order_acquire); }
  // Sets the answer (empty: the publisher is refused) and completes the
  // session; only the first call counts, and none after an abort.
  void Complete(const std::string& answer_sdp);
  // Completes without an answer because the server cannot take WebRTC
  // publishers at all (503 to the client rather than a refusal).
  void CompleteUnavailable();
  const Offer& GetOffer() const { return offer_; }

  // A pay-per-publish check still under way; the session is queued to the
  // working thread only once it succeeds.
  void HoldPublishAuth(std::shared_ptr<PayPerPublishAuthInfo> info);
  // Set by the manager before the check: what it does once the
  // pay-per-publish service decided (admit the session, or refuse and
  // forget it). It keeps its own reference while it runs (this session
  // may lose its last other one meanwhile), so nothing of the session is
  // touched after it was called.
  void SetDecision(std::function<void(bool allowed)> decide);

  void OnPublishAuthSuccess() override;
  void OnPublishAuthFail() override;
  void OnPublishAuthRequestFailed() override;

 private:
  void Decide(bool allowed, const char* refusal);

  const Offer offer_;
  const std::string resource_path_;
  mutable std::mutex mutex_;
  std::string answer_;
  std::shared_ptr<PayPerPublishAuthInfo> publish_auth_;
  std::function<void(bool)> decide_;
  std::atomic<uint16_t> refusal_status_{403};
  std::atomic<bool> answered_{false};
  std::atomic<bool> complete_{false};
  std::atomic<bool> aborted_{false};
};
