#pragma once
// The continuous Icecast responses' face of the advertising rules: the
// viewer's rules request (the session handler may answer it later) and the
// breaks of its rules in a window, over AdvertisingRulesManager.
#include <memory>
#include <vector>

#include "ads/advertising_rules_manager.h"
#include "core/seams/advertising_audio.h"

class AdvertisingRulesAnswer final : public IAdvertisingRulesAnswer {
 public:
  explicit AdvertisingRulesAnswer(AdvertisingRulesRequestPtr request) : request_(std::move(request)) {}
  int GetState() const override { return request_->state.load(std::memory_order_acquire); }
  const AdvertisingRulesRequest& GetRequest() const { return *request_; }

 private:
  AdvertisingRulesRequestPtr request_;
};

class AdvertisingAudioInsertion final : public IAdvertisingAudioInsertion {
 public:
  explicit AdvertisingAudioInsertion(AdvertisingRulesManager& rules) : rules_(rules) {}
  std::shared_ptr<IAdvertisingRulesAnswer> RequestRules(const AdvertisingRulesQuery& query) override;
  void AddScheduledBreaks(std::vector<AudioAdBreak>& out, const IAdvertisingRulesAnswer& rules, uint64_t s0,
                          uint64_t s1, uint64_t u0, uint64_t u1, uint64_t base, uint32_t session_id) override;

 private:
  AdvertisingRulesManager& rules_;
};

// The process-wide one, over AdvertisingRulesManager::Instance; the
// top-level program installs it (SetAdvertisingAudioInsertion).
IAdvertisingAudioInsertion& GetAdvertisingAudioInsertion();
