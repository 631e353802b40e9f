#pragma once
// The inline play sessions' (RTMP) face of the advertising rules: a
// schedule per session over AdvertisingRulesManager, and the contents
// behind the core's content interface.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ads/advertising_rules_manager.h"
#include "core/seams/advertising_insertion.h"

class AdvertisingInlineContent final : public IAdvertisingInlineContent {
 public:
  explicit AdvertisingInlineContent(AdvertisingContentPtr content) : content_(std::move(content)) {}
  const std::string& GetId() const override { return content_->GetId(); }
  const std::string& GetUri() const override { return content_->GetUri(); }
  bool IsLoaded() const override { return content_->IsLoaded(); }
  bool IsFile() const override { return content_->IsFile(); }
  std::unique_ptr<BaseReader> CreateReader(uint32_t track_mask) const override {
    return content_->CreateReader(track_mask);
  }

 private:
  AdvertisingContentPtr content_;
};

class AdvertisingInlineSchedule final : public IAdvertisingSchedule {
 public:
  AdvertisingInlineSchedule(AdvertisingRulesManager& rules, uint32_t protocol, std::string app, std::string stream,
                            std::string user, uint32_t session_id)
      : rules_(rules),
        protocol_(protocol),
        app_(std::move(app)),
        stream_(std::move(stream)),
        user_(std::move(user)),
        session_id_(session_id) {}

  void AddScheduledContents(uint64_t s0, uint64_t s1, uint64_t u0, uint64_t u1, uint64_t base) override;
  void AddSpliceContents(int splice_event_id, uint64_t second) override;
  void RemoveSpliceEvents(int splice_event_id) override;
  void RemoveExpiredSpliceEvents(uint64_t now, uint64_t scale) override;
  bool GetFirstTime(uint64_t& second) const override;
  bool TakeFirst(const RtmpStreamBuffer& ring, AdvertisingDueContent& out) override;

  const std::vector<AdvertisingScheduledContent>& GetEntries() const { return entries_; }

 private:
  // The ids of the session's rules of the time_sync mask.
  std::vector<std::string> RuleIds(uint32_t time_sync_mask);

  AdvertisingRulesManager& rules_;
  const uint32_t protocol_;
  const std::string app_;
  const std::string stream_;
  const std::string user_;
  const uint32_t session_id_;
  // Forgets the splice marks of breaks no longer listed.
  void PruneSpliceMarks();

  std::vector<AdvertisingScheduledContent> entries_;
  // The breaks placed by splice points, by their log record (one per
  // break): event id 0 is a valid splice event as well as the mark of a
  // timed break.
  std::set<const AdvertisingLoggerInfo*> splice_breaks_;
};

class AdvertisingInlineInsertion final : public IAdvertisingInsertion {
 public:
  std::unique_ptr<IAdvertisingSchedule> CreateSchedule(uint32_t protocol, const std::string& app,
                                                       const std::string& stream, const std::string& user,
                                                       uint32_t session_id) override;
};

// The process-wide one, over AdvertisingRulesManager::Instance; the
// top-level program installs it (SetAdvertisingInsertion).
IAdvertisingInsertion& GetAdvertisingInlineInsertion();
