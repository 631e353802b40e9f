#include "ads/advertising_audio_insertion.h"

#include <algorithm>
#include <string>

#include "ads/advertising_inline_insertion.h"

std::shared_ptr<IAdvertisingRulesAnswer> AdvertisingAudioInsertion::RequestRules(const AdvertisingRulesQuery& query) {
  auto request = std::make_shared<AdvertisingRulesRequest>();
  request->session_id = query.session_id;
  request->protocol = query.protocol;
  request->app = query.app;
  request->stream = query.stream;
  request->user = query.user;
  request->client_ip = query.client_ip;
  request->user_agent = query.user_agent;
  request->stream_time = query.stream_time;
  request->time_sync_mask = kAdvertisingTimeGmt | kAdvertisingTimeStream;
  rules_.RefreshSessionRules(request);
  return std::make_shared<AdvertisingRulesAnswer>(std::move(request));
}

void AdvertisingAudioInsertion::AddScheduledBreaks(std::vector<AudioAdBreak>& out,
                                                   const IAdvertisingRulesAnswer& rules, uint64_t s0, uint64_t s1,
                                                   uint64_t u0, uint64_t u1, uint64_t base, uint32_t session_id) {
  // Only answers this class made reach here; an answer without rules
  // schedules nothing.
  const auto* answer = dynamic_cast<const AdvertisingRulesAnswer*>(&rules);
  if (answer == nullptr || answer->GetState() != IAdvertisingRulesAnswer::kAnswered) return;
  std::vector<std::string> ids;
  ids.reserve(answer->GetRequest().rules.size());
  for (const AdvertisingRulePtr& rule : answer->GetRequest().rules) {
    if (rule != nullptr) ids.push_back(rule->id);
  }
  if (ids.empty()) return;
  std::vector<AdvertisingScheduledContent> found;
  rules_.GetScheduledContents(found, ids, s0, s1, u0, u1, base, true, session_id);
  for (AdvertisingScheduledContent& entry : found) {
    AudioAdBreak added;
    added.time = entry.time;
    if (!entry.group.contents.empty() && entry.group.contents.front() != nullptr) {
      added.content = std::make_shared<AdvertisingInlineContent>(std::move(entry.group.contents.front()));
    }
    added.wait = entry.group.wait;
    added.stop_on_error = entry.group.onerror_stop;
    added.logger_info = std::move(entry.group.logger_info);
    // After breaks of the same second already listed: they were scheduled
    // first.
    const auto at = std::upper_bound(out.begin(), out.end(), added.time,
                                     [](uint64_t time, const AudioAdBreak& listed) { return time < listed.time; });
    out.insert(at, std::move(added));
  }
}

IAdvertisingAudioInsertion& GetAdvertisingAudioInsertion() {
  static AdvertisingAudioInsertion insertion(AdvertisingRulesManager::Instance());
  return insertion;
}
