#include "ads/advertising_inline_insertion.h"

#include <algorithm>

#include "ads/advertising_ring_items.h"

std::vector<std::string> AdvertisingInlineSchedule::RuleIds(uint32_t time_sync_mask) {
  std::vector<AdvertisingRulePtr> rules;
  rules_.GetMatchingRules(rules, protocol_, app_, stream_, user_, time_sync_mask);
  std::vector<std::string> ids;
  ids.reserve(rules.size());
  for (const AdvertisingRulePtr& rule : rules) ids.push_back(rule->id);
  return ids;
}

void AdvertisingInlineSchedule::AddScheduledContents(uint64_t s0, uint64_t s1, uint64_t u0, uint64_t u1,
                                                     uint64_t base) {
  const std::vector<std::string> ids = RuleIds(kAdvertisingTimeGmt | kAdvertisingTimeStream);
  if (ids.empty()) return;
  rules_.GetScheduledContents(entries_, ids, s0, s1, u0, u1, base, true, session_id_);
}

void AdvertisingInlineSchedule::AddSpliceContents(int splice_event_id, uint64_t second) {
  RemoveSpliceEvents(splice_event_id);
  const std::vector<std::string> ids = RuleIds(kAdvertisingTimeScte35);
  if (ids.empty()) return;
  // Selected apart and merged: the selection drops the list's entries of
  // the event id first, and timed breaks carry id 0, a valid splice event.
  std::vector<AdvertisingScheduledContent> added;
  rules_.SelectContentForSplice(added, ids, splice_event_id, second, false, session_id_);
  for (AdvertisingScheduledContent& entry : added) {
    splice_breaks_.insert(entry.group.logger_info.get());
    const auto at = std::upper_bound(
        entries_.begin(), entries_.end(), entry.time,
        [](uint64_t time, const AdvertisingScheduledContent& listed) { return time < listed.time; });
    entries_.insert(at, std::move(entry));
  }
}

void AdvertisingInlineSchedule::PruneSpliceMarks() {
  if (splice_breaks_.empty()) return;
  std::set<const AdvertisingLoggerInfo*> listed;
  for (const AdvertisingScheduledContent& entry : entries_) {
    if (splice_breaks_.count(entry.group.logger_info.get()) != 0) listed.insert(entry.group.logger_info.get());
  }
  splice_breaks_.swap(listed);
}

void AdvertisingInlineSchedule::RemoveSpliceEvents(int splice_event_id) {
  // Only breaks a splice placed: timed ones carry event id 0 as well.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const AdvertisingScheduledContent& entry) {
                                  return entry.group.splice_event_id == splice_event_id &&
                                         splice_breaks_.count(entry.group.logger_info.get()) != 0;
                                }),
                 entries_.end());
  PruneSpliceMarks();
}

void AdvertisingInlineSchedule::RemoveExpiredSpliceEvents(uint64_t now, uint64_t scale) {
  ::RemoveExpiredSpliceEvents(entries_, now, scale);
  PruneSpliceMarks();
}

bool AdvertisingInlineSchedule::GetFirstTime(uint64_t& second) const {
  if (entries_.empty()) return false;
  second = entries_.front().time;
  return true;
}

bool AdvertisingInlineSchedule::TakeFirst(const RtmpStreamBuffer& ring, AdvertisingDueContent& out) {
  while (!entries_.empty()) {
    AdvertisingScheduledContent entry = std::move(entries_.front());
    entries_.erase(entries_.begin());
    // A group without contents plays nothing: the next break is looked at.
    const bool scte35 = splice_breaks_.erase(entry.group.logger_info.get()) != 0;
    AdvertisingContentPtr content = SelectContentVariantForStream(entry.group.contents, ring);
    if (content == nullptr) continue;
    out.content = std::make_shared<AdvertisingInlineContent>(std::move(content));
    out.time = entry.time;
    out.wait = entry.group.wait;
    out.stop_on_error = entry.group.onerror_stop;
    out.scte35 = scte35;
    out.logger_info = std::move(entry.group.logger_info);
    return true;
  }
  return false;
}

std::unique_ptr<IAdvertisingSchedule> AdvertisingInlineInsertion::CreateSchedule(uint32_t protocol,
                                                                                 const std::string& app,
                                                                                 const std::string& stream,
                                                                                 const std::string& user,
                                                                                 uint32_t session_id) {
  return std::make_unique<AdvertisingInlineSchedule>(AdvertisingRulesManager::Instance(), protocol, app, stream, user,
                                                     session_id);
}

IAdvertisingInsertion& GetAdvertisingInlineInsertion() {
  static AdvertisingInlineInsertion insertion;
  return insertion;
}
