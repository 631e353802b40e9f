#pragma once
// Implemented in src/ads (AdvertisingVodPlaylists); the users are the
// HTTP/1.x and HTTP/2 sessions, which rewrite a viewer's VOD HLS media
// playlists with the breaks the viewer's rules schedule. The sessions ask
// for the breaks of each segment, the ad playlists of the chosen contents
// (built on the advertising transmuxer threads, queued and awaited by the
// sessions themselves) and the rules that apply to a viewer. Safe from any
// worker: the rules manager and the playlist cache guard themselves.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/decimal_seconds.h"
#include "core/seams/advertising_observers.h"
#include "core/seams/advertising_sessions.h"

// One advertisement content as a playlist rewrite sees it; its load state
// changes on the advertising threads.
class IAdvertisingVodContent {
 public:
  virtual ~IAdvertisingVodContent() = default;
  virtual const std::string& GetId() const = 0;
  virtual const std::string& GetUri() const = 0;
  virtual bool IsLoaded() const = 0;
  // A local file loads at once or never: nobody waits for it.
  virtual bool IsFile() const = 0;
  virtual bool IsAudioOnly() const = 0;
  virtual int32_t GetHeight() const = 0;
};

// A break a viewer's rules place in a window: the content's variants (by
// picture size) and how to treat a content that is not there.
struct AdvertisingVodBreak {
  uint64_t time = 0;  // seconds (stream time, or UTC made relative)
  std::vector<std::shared_ptr<const IAdvertisingVodContent>> variants;
  bool stop_on_error = false;
  int32_t wait = 0;  // seconds to wait for a content still loading; 0 never
  std::shared_ptr<AdvertisingLoggerInfo> logger_info;
};

// A viewer's request for its session rules, answered by the operator's
// session handler on the advertising threads.
class IAdvertisingVodRulesRequest {
 public:
  virtual ~IAdvertisingVodRulesRequest() = default;
  // 0 answered, 1 waiting for the handler, anything else failed.
  virtual int GetState() const = 0;
  // The ids of the rules that apply; read once the state is 0.
  virtual std::vector<std::string> GetRuleIds() const = 0;
};

class IAdvertisingVodPlaylists {
 public:
  // Results of GetAdPlaylist; the values of IAdvertisingChunkMaker's.
  enum PlaylistLookup {
    kPlaylistReady = 0,
    kPlaylistBuilding = 1,  // wait for its state change
    kPlaylistFailed = 2,
    kPlaylistCreated = 3,  // build_request builds it: queue it, then wait
    kPlaylistError = 4,    // no playlist key, or an unknown content
  };

  // Appends the breaks of rules in the stream-time window [s0, s1) and the
  // UTC window [u0, u1) (seconds), base the UTC second of stream time 0,
  // sorted by time.
  virtual void GetScheduledBreaks(const std::vector<std::string>& rules, uint64_t s0, uint64_t s1, uint64_t u0,
                                  uint64_t u1, uint64_t base, uint32_t session_id,
                                  std::vector<AdvertisingVodBreak>& out) = 0;
  // The ad playlist of a content cut into chunks of duration seconds for
  // an ad playlist kind (AdPlaylistKind), created with the job that builds
  // it when absent.
  virtual int GetAdPlaylist(const std::string& content_id, int32_t duration, int32_t kind, int64_t now,
                            std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                            std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build_request) = 0;
  // The chunk durations of a ready playlist, and the chunk file extension
  // of the kind (".ts", ".aac", ".mp3"); false when the kind has none for
  // the content (fMP4 video), the durations filled all the same.
  virtual bool GetPlaylistChunks(const IObservableAdvertisingPlaylist& playlist, int32_t kind,
                                 std::vector<DecimalSeconds>& durations, std::string& extension) = 0;

  // ---- The rules of a viewer ----
  // The ids of the main rules for protocol (mask), app, stream and user.
  virtual std::vector<std::string> GetMatchingRules(uint32_t protocol, const std::string& app,
                                                    const std::string& stream, const std::string& user) = 0;
  // Asks for the viewer's session rules (answered at once when the
  // application has no session handler); the state says how it went.
  virtual std::shared_ptr<IAdvertisingVodRulesRequest> RequestSessionRules(
      uint32_t session_id, uint32_t protocol, const std::string& app, const std::string& stream,
      const std::string& user, const std::string& client_ip, const std::string& user_agent) = 0;

 protected:
  ~IAdvertisingVodPlaylists() = default;
};
