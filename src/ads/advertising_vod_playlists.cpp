#include "ads/advertising_vod_playlists.h"

#include <utility>

#include "ads/advertising_chunk_requests.h"
#include "ads/advertising_content.h"
#include "ads/advertising_playlist.h"
#include "ads/advertising_playlist_cache.h"
#include "ads/advertising_rules_manager.h"
#include "ads/advertising_rules_request.h"
#include "core/http/ad_chunk_names.h"

namespace {

// A content as the playlist rewrite sees it; made per listed break only.
class VodContent final : public IAdvertisingVodContent {
 public:
  explicit VodContent(AdvertisingContentPtr content) : content_(std::move(content)) {}
  const std::string& GetId() const override { return content_->GetId(); }
  const std::string& GetUri() const override { return content_->GetUri(); }
  bool IsLoaded() const override { return content_->IsLoaded(); }
  bool IsFile() const override { return content_->IsFile(); }
  bool IsAudioOnly() const override { return content_->IsAudioOnly(); }
  int32_t GetHeight() const override { return content_->GetHeight(); }

 private:
  const AdvertisingContentPtr content_;
};

class VodRulesRequest final : public IAdvertisingVodRulesRequest {
 public:
  explicit VodRulesRequest(AdvertisingRulesRequestPtr request) : request_(std::move(request)) {}
  int GetState() const override { return request_->state.load(std::memory_order_acquire); }
  std::vector<std::string> GetRuleIds() const override {
    std::vector<std::string> ids;
    if (GetState() != kAdvertisingRequestDone) return ids;
    ids.reserve(request_->rules.size());
    for (const AdvertisingRulePtr& rule : request_->rules) {
      if (rule) ids.push_back(rule->id);
    }
    return ids;
  }

 private:
  const AdvertisingRulesRequestPtr request_;
};

}  // namespace

void AdvertisingVodPlaylists::GetScheduledBreaks(const std::vector<std::string>& rules, uint64_t s0, uint64_t s1,
                                                 uint64_t u0, uint64_t u1, uint64_t base, uint32_t session_id,
                                                 std::vector<AdvertisingVodBreak>& out) {
  std::vector<AdvertisingScheduledContent> found;
  rules_.GetScheduledContents(found, rules, s0, s1, u0, u1, base, true, session_id);
  out.reserve(out.size() + found.size());
  for (AdvertisingScheduledContent& item : found) {
    AdvertisingVodBreak entry;
    entry.time = item.time;
    entry.stop_on_error = item.group.onerror_stop;
    entry.wait = item.group.wait;
    entry.logger_info = std::move(item.group.logger_info);
    entry.variants.reserve(item.group.contents.size());
    for (AdvertisingContentPtr& content : item.group.contents) {
      if (content) entry.variants.push_back(std::make_shared<VodContent>(std::move(content)));
    }
    out.push_back(std::move(entry));
  }
}

int AdvertisingVodPlaylists::GetAdPlaylist(const std::string& content_id, int32_t duration, int32_t kind,
                                           int64_t now, std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                                           std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build_request) {
  std::string key;
  if (playlists_ == nullptr || !MakeAdContentKey(content_id, duration, kind, key)) return kPlaylistError;
  const AdvertisingContentPtr content = rules_.GetContent(content_id);
  if (!content || !content->IsLoaded()) return kPlaylistError;
  AdvertisingPlaylistPtr found;
  if (!playlists_->GetPlaylist(key, now, false, found)) {
    const int32_t video_track = kind == kAdPlaylistAudio ? -1 : 0;
    const int32_t audio_track = kind == kAdPlaylistVideo ? -1 : 0;
    build_request = std::make_shared<AdvertisingPlaylistRequest>(content, duration, video_track, audio_track, found);
    playlist = std::move(found);
    return kPlaylistCreated;
  }
  const int state = found->GetState();
  playlist = std::move(found);
  if (state == AdvertisingPlaylist::kReady) return kPlaylistReady;
  if (state == AdvertisingPlaylist::kBuilding) return kPlaylistBuilding;
  return kPlaylistFailed;
}

bool AdvertisingVodPlaylists::GetPlaylistChunks(const IObservableAdvertisingPlaylist& playlist, int32_t kind,
                                                std::vector<DecimalSeconds>& durations, std::string& extension) {
  // Every playlist a session holds came from GetAdPlaylist, so it is ours.
  const auto& list = static_cast<const AdvertisingPlaylist&>(playlist);
  durations.clear();
  if (list.GetState() != AdvertisingPlaylist::kReady) return false;
  const uint32_t count = list.GetChunkCount();
  durations.reserve(count);
  for (uint32_t i = 0; i < count; ++i) durations.push_back(list.GetChunkInfo(i));
  return list.GetChunkExtension(kind, extension);
}

std::vector<std::string> AdvertisingVodPlaylists::GetMatchingRules(uint32_t protocol, const std::string& app,
                                                                   const std::string& stream,
                                                                   const std::string& user) {
  std::vector<AdvertisingRulePtr> rules;
  rules_.GetMatchingRules(rules, protocol, app, stream, user, kAdvertisingTimeGmt | kAdvertisingTimeStream);
  std::vector<std::string> ids;
  ids.reserve(rules.size());
  for (const AdvertisingRulePtr& rule : rules) {
    if (rule) ids.push_back(rule->id);
  }
  return ids;
}

std::shared_ptr<IAdvertisingVodRulesRequest> AdvertisingVodPlaylists::RequestSessionRules(
    uint32_t session_id, uint32_t protocol, const std::string& app, const std::string& stream,
    const std::string& user, const std::string& client_ip, const std::string& user_agent) {
  auto request = std::make_shared<AdvertisingRulesRequest>();
  request->session_id = session_id;
  request->protocol = protocol;
  request->app = app;
  request->stream = stream;
  request->user = user;
  request->client_ip = client_ip;
  request->user_agent = user_agent;
  rules_.RefreshSessionRules(request);
  return std::make_shared<VodRulesRequest>(std::move(request));
}
