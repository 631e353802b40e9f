#pragma once
// The process-wide registry of live streams by <app>/<stream>: every ingest
// registers its stream here and gets the stream's packager state; HTTP
// sessions, senders and the management API look streams up here. It also
// holds the live settings of the panel's "RtmpSettings" section (per
// application, the RTMP listening interfaces, the ABR groups), the
// challenges of the RTMP "adobe" publish authentication, and tells the
// publish notifier about every stream that comes and goes.
//
// Four locks guard disjoint data: the settings hash, the interfaces, the
// application settings (with the challenges) and the stream maps. Lock
// order while registering: the stream lock, then the new stream's own
// locks, the ring registry and its observers, the HTTP live chunk stores and
// their observers, the notifier's queue. Nothing called under the stream
// lock may register or unregister a stream.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/live/abr_settings.h"
#include "core/live/live_stream_interfaces.h"
#include "core/live/live_stream_settings.h"

struct SessionChunklistRequest;
class BaseHTTPLiveManager;

// How WriteRtmpSettingsJson shows the publish passwords.
enum class RtmpSettingsForm {
  kRulesFile,      // as they are: read back at the next start
  kManagementApi,  // "********" where one is set
};

// Why a publish was refused when LiveStreamManager::HasOutputs is false,
// after "application 'APP' ".
extern const char* const kNoOutputsReason;

class LiveStreamManager {
 public:
  static LiveStreamManager& GetInstance();

  // A registry of its own (tests); the server uses GetInstance.
  LiveStreamManager();
  ~LiveStreamManager();
  LiveStreamManager(const LiveStreamManager&) = delete;
  LiveStreamManager& operator=(const LiveStreamManager&) = delete;

  // Start-up wiring, before any stream registers.
  void SetNotificationsManager(IPublishNotifier* notifier);
  void SetThumbnailRequestQueue(std::shared_ptr<ThumbnailRequestsQueue> queue);
  void SetLiveStreamInfoFactory(LiveStreamInfoFactory factory);
  void SetIcecastLiveManager(IIcecastLiveOutput* icecast);
  IIcecastLiveOutput* GetIcecastLiveManager() const;
  // The kind-5 manager (GetMpegtsHttpLiveManager unless replaced).
  void SetMpegtsLiveManager(BaseHTTPLiveManager* manager);

  // The stream's packager state, or empty when the name is refused (unsafe
  // name, a stream that may not be replaced holds it, no factory). An
  // earlier removable stream of the name is stopped and replaced.
  LiveStreamInfoPtr registerStream(const std::string& app, const std::string& stream, uint32_t protocol,
                                   bool not_removable, bool pulled, const std::string& publish_query,
                                   const std::string& publisher_ip, const std::string& source_url);
  // Nothing when the stream is no longer registered (replaced, or twice).
  void unregisterStream(const LiveStreamInfoPtr& info);

  // 1 when the stream exists (the call was made), 0 otherwise.
  int AddSpliceCommand(const std::string& name, SpliceRequest request);
  // The stream's TakesAdBreaks: 1 or 0, -1 for an unknown stream.
  int TakesAdBreaks(const std::string& name) const;
  int SetIcecastMetadata(const std::string& name, const std::string& title, const std::string& url);

  LiveStreamInfoPtr FindStream(const std::string& name) const;
  LiveStreamInfoPtr FindStreamByDashId(uint32_t id) const;
  size_t GetStreamCount() const;
  // The three stream maps describe the same streams (tests).
  bool CheckStreamMaps() const;

  // Settings, each piece replaced whole; called by the settings reader.
  void SetRtmpSettings(const std::string& hash, RtmpInterfaceList interfaces, const LiveStreamSettings& global,
                       LiveAppSettingsMap apps, const AbrSettings& abr);
  std::string GetRtmpSettingsHash() const;
  // The ABR groups, linked to this registry's streams (never call into
  // them with the stream lock held).
  AbrSettings& GetAbrSettings() { return abr_settings_; }
  const AbrSettings& GetAbrSettings() const { return abr_settings_; }
  // False when known_hash is the current one; otherwise copies the list and
  // the hash out.
  bool GetInterfacesIfChanged(const std::string& known_hash, RtmpInterfaceList& interfaces,
                              std::string& hash) const;
  void GetAppSettings(const std::string& app, LiveStreamSettings& settings) const;
  // The application's complete pair, else the complete global pair, else
  // false.
  bool GetPublishCredentials(const std::string& app, std::string& login, std::string& password) const;
  // Sections other than RtmpSettings that take streams of an application
  // (recordings, re-publishing, transcoder inputs, MPEG-TS senders) name the
  // applications they use, one set per owner; "" (or a name with a
  // wildcard) stands for every one.
  void SetAppConsumers(const std::string& owner, std::set<std::string> apps);
  // False when a publish to app would reach nothing: RtmpSettings were
  // applied, and neither they give it a player output nor an owner names it.
  bool HasOutputs(const std::string& app) const;

  // 4 random bytes; false (value untouched) when the random source fails.
  bool GenerateRandomId(uint32_t& value) const;
  // A new challenge and its salt (16 lowercase hex digits each), kept for a
  // minute; false on a random-source failure or when too many are pending.
  bool CreateAdobeAuthChallenge(std::string& salt, std::string& challenge);
  bool CreateAdobeAuthChallenge(std::string& salt, std::string& challenge, int64_t now);
  // The salt, once; empty when unknown.
  std::string TakeAdobeAuthSalt(const std::string& challenge);
  bool CheckAdobeAuthResponse(const std::string& client_challenge, const std::string& opaque,
                              const std::string& user, const std::string& password, const std::string& response);
  // Drops challenges older than 60 s or from the future.
  void ExpireAdobeAuthChallenges(int64_t now);
  size_t GetAdobeAuthChallengeCount() const;

  // ---- HTTP delivery (live_stream_lookups.cpp). A live stream of the
  // name is served first; otherwise the ABR groups, always called after
  // the stream lock is released. Codes: 0 done, 1 not found or that output
  // off, 2 not ready yet. ----
  // wait_for_ready: a live stream with HLS on and neither a chunk nor a
  // rate its master can name answers 2. Viewers wait so (an MPEG-TS
  // camera knows its rate only from its first chunk, and a master naming
  // BANDWIDTH=0 misleads a player's variant choice: RFC 8216 4.3.4.2 wants
  // the peak rate).
  int GetMasterPlaylist(const std::string& app, const std::string& stream, const std::string& query,
                        bool wait_for_ready, const std::string& url_prefix, std::string& out) const;
  // The time-shifted master of an ABR name (dvr_suffix as ClassifyDvrUrl
  // gives it); live streams are not consulted.
  int GetDvrMasterPlaylist(const std::string& app, const std::string& stream, const std::string& query,
                           const std::string& dvr_suffix, const std::string& url_prefix, std::string& out) const;
  int GetHlsChunkList(const std::string& app, const std::string& stream, const std::string& query,
                      std::string& out) const;
  // One viewer's list with its ad breaks, of the live stream request.stream_key
  // names; 2 also when the request names ad work to wait for.
  int GetHlsChunkList(const std::string& app, const std::string& stream, const std::string& query,
                      std::string& out, SessionChunklistRequest& request) const;
  int GetHlsFmp4VideoChunkList(const std::string& app, const std::string& stream, const std::string& query,
                               std::string& out) const;
  // The whole media playlist of a LiveMediaPlaylistKind of a live stream
  // for a viewer whose query is empty, rendered once per version and shared
  // by every such viewer (sent from, never copied): null with result 1 or
  // 2 as the getters above, or -1 when this request does not share (a
  // query of its own, an ABR name, a list rendered per request): then ask
  // the getter.
  std::shared_ptr<const std::string> ShareMediaPlaylist(const std::string& app, const std::string& stream, int kind,
                                                        std::string_view query, int& result) const;
  int GetHlsFmp4AudioChunkList(const std::string& app, const std::string& stream, const std::string& query,
                               std::string& out) const;
  bool GetHlsFmp4VideoSegment(const std::string& app, const std::string& stream, uint64_t number,
                              std::vector<uint8_t>& out) const;
  bool GetHlsFmp4AudioSegment(const std::string& app, const std::string& stream, uint64_t number,
                              std::vector<uint8_t>& out) const;
  // The cache key of an fMP4 HLS segment of a stream registered under this
  // name; false otherwise (an ABR rendition's segment is only copied).
  bool GetHlsFmp4SegmentKey(const std::string& app, const std::string& stream, bool video, uint64_t number,
                            std::string& key) const;
  // The init segment of an fMP4 HLS map id of a live stream or the stream
  // an ABR rendition path resolves to.
  bool GetHlsFmp4InitSegment(const std::string& app, const std::string& stream, bool video, uint64_t map_id,
                             std::vector<uint8_t>& out) const;
  bool ResolveStreamKey(const std::string& app, const std::string& stream, std::string& out) const;
  bool ResolveAbrStreamKey(const std::string& app, const std::string& stream, std::string& out) const;
  bool ResolveStreamName(const std::string& app, const std::string& stream, std::string& out) const;
  std::shared_ptr<HlsSequenceTracker> GetChunkListSequenceTracker(const std::string& app, const std::string& stream,
                                                                  bool video) const;
  bool IsAbrName(const std::string& app, const std::string& stream) const;
  // The live DASH manifest (dynamic MPD) of a live stream, else of an ABR
  // name; base: the URL prefix of its Location element (none when empty).
  int GetDashManifest(const std::string& app, const std::string& stream, const std::string& query,
                      const std::string& base, std::string& out) const;
  // The DASH init segments of the stream whose segment names carry this
  // id (what "manifest.mpd" points to); false when no stream has the id or
  // its track has no init segment yet.
  bool GetDashVideoInitSegment(uint32_t dash_id, std::vector<uint8_t>& out) const;
  bool GetDashAudioInitSegment(uint32_t dash_id, std::vector<uint8_t>& out) const;
  // Appends <app>/<stream> of the stream with this DASH id; false when none.
  bool WriteStreamNameById(uint32_t dash_id, std::string& out) const;
  // The MPEG-TS list of a live stream for the HLS re-publisher, after the
  // header lines: cursor and first_call as WriteHlsPushChunklistLocked's
  // cursor and newest_only. 1 when not live (ABR names are not
  // re-published), else the stream's code; nothing is left in out unless 0.
  int GetHlsPushChunkList(const std::string& app, const std::string& stream, std::string& out, uint64_t& cursor,
                          bool first_call) const;
  // The re-publisher follows a live stream's chunks (or stops); nothing
  // when no live stream has the name.
  void AddHlsPublisher(const std::string& app, const std::string& stream, IChunkListObserver* publisher) const;
  void RemoveHlsPublisher(const std::string& app, const std::string& stream, IChunkListObserver* publisher) const;
  // The renditions a websocket-live (KWIQ) viewer of <app>/<stream> may
  // switch between: an ABR group's live renditions with KWIQ output, else
  // the live stream itself when its KWIQ output is on (one entry under the
  // name, no rendition). False when neither gives an entry.
  bool GetKwiqStreams(const std::string& name, AbrKwiqStreamList& out) const;
  // The latest thumbnail of a LiveThumbnailKind of a live stream, else of
  // an ABR rendition path; empty when there is none.
  LiveThumbnail GetThumbnail(const std::string& app, const std::string& stream, int kind) const;
  // The thumbnail maker's new JPEG for a live stream or rendition path;
  // dropped when neither is registered.
  void SetJpegThumbnail(const std::string& app, const std::string& stream, LiveThumbnail jpeg) const;
  // 0 unknown, 1 that output off, 2 available (or an ABR name), 3 pulled
  // on demand (LiveOutputKind).
  int GetStreamAvailability(const std::string& app, const std::string& stream, int output_kind) const;

  // The status JSON of every stream, by application (replaces out).
  void WriteStatusJson(std::string& out) const;
  // The member "RtmpSettings" and its object.
  void WriteRtmpSettingsJson(std::ostream& out, RtmpSettingsForm form = RtmpSettingsForm::kRulesFile) const;

  static constexpr size_t kMaxAdobeAuthChallenges = 10000;
  static constexpr int64_t kAdobeAuthChallengeLifetime = 60;

 private:
  struct AuthChallenge {
    std::string salt;
    int64_t created = 0;
  };

  // Stream lock held.
  void DropOutputs(const std::string& name);
  int GetMediaPlaylist(const std::string& app, const std::string& stream, const std::string& query,
                       std::string& out, int kind) const;
  bool GetFmp4Segment(const std::string& app, const std::string& stream, bool video, uint64_t number,
                      std::vector<uint8_t>& out) const;
  bool GetDashInitSegment(uint32_t dash_id, bool video, std::vector<uint8_t>& out) const;

  mutable std::mutex hash_lock_;
  mutable std::mutex interfaces_lock_;
  mutable std::mutex app_settings_lock_;
  // Readers (every HTTP request) share it; registration and settings take it
  // alone.
  mutable std::shared_mutex stream_lock_;

  std::string settings_hash_;
  RtmpInterfaceList interfaces_;
  LiveStreamSettings global_settings_;
  LiveAppSettingsMap app_settings_;
  std::map<std::string, std::set<std::string>> app_consumers_;
  std::map<std::string, AuthChallenge> challenges_;
  std::map<std::string, LiveStreamInfoPtr> streams_;
  std::map<const ILiveStreamInfo*, std::string> names_;
  std::map<uint32_t, LiveStreamInfoPtr> streams_by_id_;
  IPublishNotifier* notifier_ = nullptr;
  AbrSettings abr_settings_;
  std::shared_ptr<ThumbnailRequestsQueue> thumbnail_queue_;
  LiveStreamInfoFactory factory_;
  IIcecastLiveOutput* icecast_ = nullptr;
  BaseHTTPLiveManager* mpegts_ = nullptr;
};
