#pragma once
// The pay-per-view state of the server: its settings and the deny list that
// the pay-per-view service returns. So far nothing configures pay-per-view,
// so nobody is denied.
#include <mutex>
#include <string>

#include "core/seams/access_control.h"

class PPVApiManager final : public IClientDenyList {
 public:
  PPVApiManager() = default;
  PPVApiManager(const PPVApiManager&) = delete;
  PPVApiManager& operator=(const PPVApiManager&) = delete;

  bool IsClientDenied(const std::string& client_id) override;

 private:
  std::mutex mutex_;
};
