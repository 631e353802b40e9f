#include "whip/input_whip_webrtc_working_thread.h"

#include <atomic>
#include <string>

#include "core/base/logger.h"
#include "core/server/server.h"
#include "whip/input_whip_webrtc_session.h"
#include "whip/webrtc_companion.h"

namespace {
std::atomic<IWebRtcCompanion*> g_companion{nullptr};
}  // namespace

void SetWebRtcCompanion(IWebRtcCompanion* companion) { g_companion.store(companion, std::memory_order_release); }

IWebRtcCompanion* GetWebRtcCompanion() { return g_companion.load(std::memory_order_acquire); }

InputWhipWebRTCWorkingThread::InputWhipWebRTCWorkingThread(Server* server, WhipSessionQueue* queue)
    : ServerThread(server, "iwhipwebrtc"), queue_(queue) {}

bool InputWhipWebRTCWorkingThread::Init() {
  if (queue_ == nullptr) {
    LogError("whip session queue is missing");
    return false;
  }
  companion_ = GetWebRtcCompanion();
  if (companion_ == nullptr) {
    LogError("WebRTC companion program is not available: WHIP offers will be refused");
  }
  return true;
}

void InputWhipWebRTCWorkingThread::RunPass() {
  // Bounded by what was queued when the pass began: offers arriving
  // meanwhile wait for the next pass instead of starving the aborts.
  for (uint64_t left = queue_->Size(); left > 0; --left) {
    std::shared_ptr<InputWhipWebRTCSession> session = queue_->Pop();
    if (!session) break;
    if (session->IsAborted()) {
      WhipSessionManager::Instance().Forget(session->GetResourcePath());
      continue;
    }
    if (companion_ == nullptr) {
      LogError("whip offer for [%s/%s] from %s refused: no WebRTC companion program is available",
               session->GetOffer().app.c_str(), session->GetOffer().stream.c_str(),
               session->GetOffer().client_ip.c_str());
      session->CompleteUnavailable();
      WhipSessionManager::Instance().Forget(session->GetResourcePath());
      continue;
    }
    LogVerbose("whip offer for [%s/%s] from %s handed to the companion", session->GetOffer().app.c_str(),
               session->GetOffer().stream.c_str(), session->GetOffer().client_ip.c_str());
    companion_->Publish(session);
    active_.push_back(std::move(session));
  }
  for (size_t i = 0; i < active_.size();) {
    const std::shared_ptr<InputWhipWebRTCSession>& session = active_[i];
    const bool refused = session->IsComplete() && !session->IsAborted() && !session->IsAnswered();
    if (!session->IsAborted() && !refused) {
      ++i;
      continue;
    }
    if (session->IsAborted()) {
      LogVerbose("whip session [%s/%s] ended", session->GetOffer().app.c_str(), session->GetOffer().stream.c_str());
      companion_->Stop(session);
    }
    WhipSessionManager::Instance().Forget(session->GetResourcePath());
    active_[i] = std::move(active_.back());
    active_.pop_back();
  }
}

int InputWhipWebRTCWorkingThread::Run() {
  while (!GetServer()->WaitExitMs(10)) RunPass();
  // What is still published ends with the server.
  for (const auto& session : active_) {
    session->Abort();
    if (companion_ != nullptr) companion_->Stop(session);
  }
  active_.clear();
  // Offers nobody will negotiate now; the queue is bounded, and so is this.
  for (uint64_t left = queue_->Capacity(); left > 0; --left) {
    std::shared_ptr<InputWhipWebRTCSession> session = queue_->Pop();
    if (!session) break;
    session->Complete(std::string());
  }
  return 0;
}
