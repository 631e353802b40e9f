#include "access/pay_per_publish_manager.h"

PayPerPublishManager& PayPerPublishManager::Instance() {
  static PayPerPublishManager manager;
  return manager;
}

int PayPerPublishManager::CheckPublishSign(PayPerPublishAuthInterface* callback,
                                           std::shared_ptr<PayPerPublishAuthInfo>& holder, const std::string&,
                                           const std::string& app, const std::string& stream, const std::string&,
                                           int, void*) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (answer_ == kPending) {
    holder = std::make_shared<PayPerPublishAuthInfo>();
    holder->callback = callback;
    holder->app = app;
    holder->stream = stream;
    pending_.insert(holder);
  }
  return answer_;
}

void PayPerPublishManager::RemoveAuthInfo(const std::shared_ptr<PayPerPublishAuthInfo>& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.erase(info);
}

void PayPerPublishManager::SetAnswerForTesting(int answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
}

size_t PayPerPublishManager::CompletePendingForTesting(Outcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t count = pending_.size();
  for (const auto& info : pending_) {
    if (info->callback == nullptr) continue;
    switch (outcome) {
      case kSuccess: info->callback->OnPublishAuthSuccess(); break;
      case kFail: info->callback->OnPublishAuthFail(); break;
      case kRequestFailed: info->callback->OnPublishAuthRequestFailed(); break;
    }
  }
  pending_.clear();
  return count;
}

size_t PayPerPublishManager::GetPendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}
