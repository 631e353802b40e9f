#include "whip/whip_session_manager.h"

#include <openssl/crypto.h>

#include <utility>

#include "access/pay_per_publish_manager.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/random_ids.h"
#include "core/live/live_stream_manager.h"
#include "whip/input_whip_webrtc_session.h"

namespace {

// Both texts equal, in a time that does not tell how much of a guess was
// right.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

WhipSessionManager& WhipSessionManager::Instance() {
  static WhipSessionManager manager;
  return manager;
}

void WhipSessionManager::SetSessionQueue(WhipSessionQueue* queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_ = queue;
}

std::shared_ptr<IWhipPublishSession> WhipSessionManager::AuthorizePublish(
    const std::string& app, const std::string& stream, const std::string& client_ip, const std::string& offer,
    const std::string& publish_sign, const std::string& whip_auth, const std::string& video_codecs) {
  LiveStreamManager& streams = LiveStreamManager::GetInstance();
  // As RTMP, RTSP, Icecast and SRT publishes to it are: an application
  // nothing takes is most likely a mistyped one. What the client sent is
  // refused below as its mistake (warning), the server's own failures at
  // error.
  if (!streams.HasOutputs(app)) {
    const std::string shown_app = Utils::EscapeLogBytes(app);
    LogWarning("whip publish refused: stream=[%s/%s],ip=[%s]: application '%s' %s", shown_app.c_str(),
               Utils::EscapeLogBytes(stream).c_str(), client_ip.c_str(), shown_app.c_str(), kNoOutputsReason);
    return nullptr;
  }
  std::string login;
  std::string password;
  const bool has_credentials = streams.GetPublishCredentials(app, login, password);
  PayPerPublishManager& pay_per_publish = PayPerPublishManager::Instance();
  const bool listed = pay_per_publish.IsListedApp(app);
  // An application with neither a login nor publish control has nothing to
  // check: its publishers go on as RTMP ones do.
  const bool open = !has_credentials && !listed;
  if (publish_sign.empty() && whip_auth.empty() && !open) {
    LogWarning("whip publish not authorized without auth params. stream=[%s/%s],ip=[%s]", app.c_str(), stream.c_str(),
               client_ip.c_str());
    return nullptr;
  }
  // A listed application takes signed publishers only: without a
  // publishsign the check refuses, so whipauth cannot stand in for it.
  if (!publish_sign.empty() || listed) {
    std::shared_ptr<PayPerPublishAuthInfo> probe;
    const int checked =
        pay_per_publish.CheckPublishSign(nullptr, probe, client_ip, app, stream, publish_sign, true, nullptr);
    if (checked == PayPerPublishManager::kNotConfigured) {
      LogWarning("whip publish not authorized as application has no publish settings. stream=[%s/%s],ip=[%s]",
               app.c_str(), stream.c_str(), client_ip.c_str());
      return nullptr;
    }
    if (checked == PayPerPublishManager::kRefused) {
      LogWarning("whip publish not authorized as 'publishsign' incorrect. stream=[%s/%s],ip=[%s]", app.c_str(),
               stream.c_str(), client_ip.c_str());
      return nullptr;
    }
  }
  if (publish_sign.empty() && has_credentials && !SameSecret(whip_auth, login + ":" + password)) {
    LogWarning("whip publish not authorized: wrong whipauth. stream=[%s/%s],ip=[%s]", app.c_str(), stream.c_str(),
               client_ip.c_str());
    return nullptr;
  }
  // 16 random bytes: the sign alone ends a publisher's session.
  const std::string sign = Utils::RandomHex(nullptr, 16);
  if (sign.size() != 32) {
    LogError("whip publish refused: no random sign. stream=[%s/%s],ip=[%s]", app.c_str(), stream.c_str(),
             client_ip.c_str());
    return nullptr;
  }
  auto session = std::make_shared<InputWhipWebRTCSession>(
      InputWhipWebRTCSession::Offer{app, stream, client_ip, offer, video_codecs}, sign);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_ == nullptr) {
      LogError("whip publish refused: whip ingest is not running. stream=[%s/%s],ip=[%s]", app.c_str(),
               stream.c_str(), client_ip.c_str());
      return nullptr;
    }
    // Ended sessions the working thread has not forgotten yet do not count.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = it->second.expired() ? sessions_.erase(it) : std::next(it);
    }
    if (sessions_.size() >= kMaxSessions) {
      LogError("whip publish refused: %zu sessions already. stream=[%s/%s],ip=[%s]", sessions_.size(), app.c_str(),
               stream.c_str(), client_ip.c_str());
      return nullptr;
    }
    sessions_[session->GetResourcePath()] = session;
  }
  if (publish_sign.empty()) {
    if (!Admit(session)) return nullptr;
    return session;
  }
  // Admitted later when the pay-per-publish service decides then.
  std::weak_ptr<InputWhipWebRTCSession> weak = session;
  session->SetDecision([this, weak](bool allowed) {
    std::shared_ptr<InputWhipWebRTCSession> self = weak.lock();
    if (!self) return;
    if (allowed && Admit(self)) return;
    Forget(self->GetResourcePath());
    self->Complete(std::string());
  });
  std::shared_ptr<PayPerPublishAuthInfo> pending;
  const int answer =
      pay_per_publish.CheckPublishSign(session.get(), pending, client_ip, app, stream, publish_sign, false, nullptr);
  switch (answer) {
    case PayPerPublishManager::kAllowed:
      // Listed under publish control until the session ends.
      session->HoldPublishAuth(std::move(pending));
      session->SetDecision(nullptr);
      if (!Admit(session)) return nullptr;
      return session;
    case PayPerPublishManager::kPending:
      session->HoldPublishAuth(std::move(pending));
      return session;
    case PayPerPublishManager::kNotConfigured:
      LogWarning("whip publish not authorized as application has no publish settings. stream=[%s/%s],ip=[%s]",
               app.c_str(), stream.c_str(), client_ip.c_str());
      break;
    default:
      LogWarning("whip publish not authorized as 'publishsign' incorrect. stream=[%s/%s],ip=[%s]", app.c_str(),
               stream.c_str(), client_ip.c_str());
      break;
  }
  session->SetDecision(nullptr);
  Forget(session->GetResourcePath());
  return nullptr;
}

bool WhipSessionManager::Admit(const std::shared_ptr<InputWhipWebRTCSession>& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_ != nullptr && queue_->Push(session)) return true;
  LogError("whip session queue is full, refusing stream=[%s/%s],ip=[%s]", session->GetOffer().app.c_str(),
           session->GetOffer().stream.c_str(), session->GetOffer().client_ip.c_str());
  sessions_.erase(session->GetResourcePath());
  return false;
}

bool WhipSessionManager::DeleteSession(const std::string& app, const std::string& stream,
                                       const std::string& whip_sign) {
  std::shared_ptr<InputWhipWebRTCSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find("/" + app + "/" + stream + "?whipsign=" + whip_sign);
    if (found == sessions_.end()) return false;
    session = found->second.lock();
    sessions_.erase(found);
  }
  if (!session) return false;
  session->Abort();
  return true;
}

void WhipSessionManager::Forget(const std::string& resource_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(resource_path);
}

size_t WhipSessionManager::GetSessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t live = 0;
  for (const auto& entry : sessions_) live += entry.second.expired() ? 0 : 1;
  return live;
}
