#include "whip/input_whip_webrtc_session.h"

#include <utility>

#include "core/base/logger.h"

InputWhipWebRTCSession::InputWhipWebRTCSession(Offer offer, std::string sign)
    : offer_(std::move(offer)), resource_path_("/" + offer_.app + "/" + offer_.stream + "?whipsign=" + sign) {}

InputWhipWebRTCSession::~InputWhipWebRTCSession() {
  // A check still under way must not call back into a freed session.
  std::shared_ptr<PayPerPublishAuthInfo> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending.swap(publish_auth_);
  }
  if (pending) PayPerPublishManager::Instance().RemoveAuthInfo(pending);
}

void InputWhipWebRTCSession::Abort() {
  aborted_.store(true, std::memory_order_release);
  complete_.store(true, std::memory_order_release);
}

std::string InputWhipWebRTCSession::GetAnswerSdp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_;
}

void InputWhipWebRTCSession::Complete(const std::string& answer_sdp) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (complete_.load(std::memory_order_acquire)) return;
  answer_ = answer_sdp;
  answered_.store(!answer_.empty(), std::memory_order_release);
  complete_.store(true, std::memory_order_release);
}

void InputWhipWebRTCSession::CompleteUnavailable() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (complete_.load(std::memory_order_acquire)) return;
  refusal_status_.store(503, std::memory_order_release);
  complete_.store(true, std::memory_order_release);
}

void InputWhipWebRTCSession::HoldPublishAuth(std::shared_ptr<PayPerPublishAuthInfo> info) {
  std::lock_guard<std::mutex> lock(mutex_);
  publish_auth_ = std::move(info);
}

void InputWhipWebRTCSession::SetDecision(std::function<void(bool)> decide) {
  std::lock_guard<std::mutex> lock(mutex_);
  decide_ = std::move(decide);
}

// The pay-per-publish callbacks run under that service's registry lock; the
// record stays with the session (listed under publish control) until the
// session ends, which may be inside decide() on this thread: the registry
// lock lets the same thread remove it.
void InputWhipWebRTCSession::Decide(bool allowed, const char* refusal) {
  std::function<void(bool)> decide;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    decide.swap(decide_);
  }
  if (refusal != nullptr) {
    LogWarning("whip publish not authorized: %s. stream=[%s/%s],ip=[%s]", refusal, offer_.app.c_str(),
             offer_.stream.c_str(), offer_.client_ip.c_str());
  }
  if (decide) decide(allowed);
}

void InputWhipWebRTCSession::OnPublishAuthSuccess() { Decide(true, nullptr); }

void InputWhipWebRTCSession::OnPublishAuthFail() { Decide(false, "wrong publishsign"); }

// Publish control throws the publisher out, waiting or already publishing:
// the working thread stops an aborted session.
void InputWhipWebRTCSession::OnPublishAuthRequestFailed() {
  Decide(false, "publish sign check failed");
  Abort();
}
