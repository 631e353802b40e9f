#pragma once
// The worker polls this while a WHIP offer waits for its answer: the WHIP
// working thread completes the shared publish session on its own time, so
// the HTTP session never blocks on it.
#include <memory>
#include <utility>

#include "core/http_common/condition_checker.h"
#include "core/seams/whip_sessions.h"

class InputWhipWebRTCSessionCondition final : public IHighFrequencyConditionChecker {
 public:
  explicit InputWhipWebRTCSessionCondition(std::shared_ptr<IWhipPublishSession> session)
      : session_(std::move(session)) {}
  bool Check(std::chrono::steady_clock::time_point) override { return session_->IsComplete(); }
  // The HTTP session went away before the answer: nobody will send it, so
  // the WHIP side must not keep negotiating for a publisher that is gone.
  void Cancel() override { session_->Abort(); }
  const std::shared_ptr<IWhipPublishSession>& GetSession() const { return session_; }

 private:
  std::shared_ptr<IWhipPublishSession> session_;
};
