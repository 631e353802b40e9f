#pragma once
// Publish authorisation by "publishsign". Until the pay-per-publish service
// exists the manager answers "not configured" for every application; a test
// hook makes it refuse, allow or decide later, and fires the pending
// callbacks from whatever thread calls it, as the real service will from
// its request thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class PayPerPublishAuthInterface {
 public:
  virtual void OnPublishAuthSuccess() = 0;
  virtual void OnPublishAuthFail() = 0;
  virtual void OnPublishAuthRequestFailed() = 0;

 protected:
  ~PayPerPublishAuthInterface() = default;
};

// A pending authorisation: who is told the outcome.
struct PayPerPublishAuthInfo {
  PayPerPublishAuthInterface* callback = nullptr;
  std::string app;
  std::string stream;
};

class PayPerPublishManager {
 public:
  enum Answer { kNotConfigured = 0, kRefused = 1, kPending = 2, kAllowed = 3 };
  enum Outcome { kSuccess = 0, kFail = 1, kRequestFailed = 2 };

  static PayPerPublishManager& Instance();

  // 0 not configured, 1 refused, 2 decided later (holder receives the
  // pending entry; the callback comes from another thread), 3 allowed.
  int CheckPublishSign(PayPerPublishAuthInterface* callback, std::shared_ptr<PayPerPublishAuthInfo>& holder,
                       const std::string& peer_ip, const std::string& app, const std::string& stream,
                       const std::string& publish_sign, int flags, void* extra);
  // Forgets a pending entry: no callback reaches it after this returns.
  void RemoveAuthInfo(const std::shared_ptr<PayPerPublishAuthInfo>& info);

  // Test hooks: the answer of later checks, and the outcome given to every
  // pending entry (they are then forgotten). Callbacks run under the
  // manager's mutex, so RemoveAuthInfo waits for one under way.
  void SetAnswerForTesting(int answer);
  size_t CompletePendingForTesting(Outcome outcome);
  size_t GetPendingCount() const;

 private:
  mutable std::mutex mutex_;
  int answer_ = kNotConfigured;
  std::set<std::shared_ptr<PayPerPublishAuthInfo>> pending_;
};
