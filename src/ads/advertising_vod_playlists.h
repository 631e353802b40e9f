#pragma once
// The HTTP sessions' way to the breaks of VOD playlists
// (IAdvertisingVodPlaylists): schedules and rules from the rules manager,
// ad playlists from the server's playlist cache. Safe from any worker: the
// rules manager and the cache guard themselves.
#include "core/seams/advertising_vod.h"

class AdvertisingPlaylistCache;
class AdvertisingRulesManager;

class AdvertisingVodPlaylists final : public IAdvertisingVodPlaylists {
 public:
  AdvertisingVodPlaylists(AdvertisingRulesManager& rules, AdvertisingPlaylistCache* playlists)
      : rules_(rules), playlists_(playlists) {}

  void GetScheduledBreaks(const std::vector<std::string>& rules, uint64_t s0, uint64_t s1, uint64_t u0, uint64_t u1,
                          uint64_t base, uint32_t session_id, std::vector<AdvertisingVodBreak>& out) override;
  int GetAdPlaylist(const std::string& content_id, int32_t duration, int32_t kind, int64_t now,
                    std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                    std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build_request) override;
  bool GetPlaylistChunks(const IObservableAdvertisingPlaylist& playlist, int32_t kind,
                         std::vector<DecimalSeconds>& durations, std::string& extension) override;
  std::vector<std::string> GetMatchingRules(uint32_t protocol, const std::string& app, const std::string& stream,
                                            const std::string& user) override;
  std::shared_ptr<IAdvertisingVodRulesRequest> RequestSessionRules(uint32_t session_id, uint32_t protocol,
                                                                  const std::string& app, const std::string& stream,
                                                                  const std::string& user,
                                                                  const std::string& client_ip,
                                                                  const std::string& user_agent) override;

 private:
  AdvertisingRulesManager& rules_;
  AdvertisingPlaylistCache* const playlists_;
};
