#pragma once
// ClientSession: the HTTP/1.x session of one accepted client connection
// (plain or TLS), created and driven by its WorkerThread. It reads and
// parses a request, answers it, and then closes the connection or, when
// the client asked for a persistent one, resets itself for the next
// request. Everything runs on the worker's thread; nothing is locked.
//
// The state variable is the session's own vocabulary: every handler sets
// and tests it by these names. The event dispatch here serves the states
// of request reading, answering and closing; the handlers that wait for
// origins, cache items, live streams or advertisements add their rows.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/access_log_entry.h"
#include "core/base/mapped_file.h"
#include "core/base/url_query.h"
#include "core/seams/client_auth.h"
#include "core/http_common/http_request.h"
#include "core/http_common/http_response.h"
#include "core/live/dvr_segment_ref.h"
#include "core/live/icecast_stream_info.h"
#include "core/live/live_stream_interfaces.h"
#include "core/live/session_chunklists.h"
#include "core/seams/url_mapping.h"
#include "core/net/base_session.h"
#include "core/net/peer_socket.h"
#include "core/http_common/session.h"
#include "core/http/ads_vod_playlist_builder.h"
#include "core/http/icecast_ad_clock.h"
#include "core/http/vod_local_paths.h"
#include "core/http/worker_send_copies.h"
#include "core/http/worker_shared_objects.h"
#include "core/seams/whip_sessions.h"

class CacheItem;
// The websocket subprotocol a KWIQ client names and the 101 repeats
// (compared exactly).
inline constexpr std::string_view kKwiqSubprotocol = "kwiq.tarvex.net";
inline constexpr uint32_t kKwiqSessionType = 10;
struct DashSmilInfo;
class HlsSequencePartCondition;
class IObservableAdvertisingPlaylist;
class AdsHlsContext;
struct AdvertisingLoggerInfo;
struct AdChunkName;
struct IcecastAdState;
class LiveOpenChunk;
struct ReaderSample;
class IAdvertisingRulesAnswer;
class WorkerThread;

class CacheItem;
// Stream type of an Icecast chunk's audio by its content type: 15 (AAC in
// ADTS) for "audio/aacp", 4 (MPEG audio) for "audio/mpeg", else 0.
uint32_t GetIcecastAudioStreamType(const CacheItem* item);

class ClientSession;

// A plain HTTP/1.x connection without a request: the connection and the
// few facts that outlive a request, a tenth of a ClientSession's size. The
// worker makes it for a new plain connection and when a session parks
// between two requests; at the connection's next event it resumes a
// session (a spare one of the worker's, else a new one) that takes the
// connection back and handles that event. Deleting it closes the
// connection.
class IdleClientConnection final : public ISession, public BaseSession {
 public:
  explicit IdleClientConnection(WorkerThread* worker);
  // Adopts a new plain connection (its descriptor is registered by the
  // worker), as a ClientSession would.
  IdleClientConnection(int64_t now, int socket, WorkerThread* worker);
  ~IdleClientConnection() override;
  IdleClientConnection(const IdleClientConnection&) = delete;
  IdleClientConnection& operator=(const IdleClientConnection&) = delete;

  bool IsFinished() const override { return finished_; }
  void ProcessEvent(int fd, uint32_t events, int64_t now) override;
  void Finish() override { finished_ = true; }
  int64_t GetLastActivityTime() const override { return last_event_time_; }
  int64_t GetLastStreamCheckTime() const override { return last_stream_check_time_; }
  int GetDescriptor() const { return socket_.GetDescriptor(); }

 private:
  friend class ClientSession;
  WorkerThread* worker_;
  PeerSocket socket_;
  // The session's values that belong to the connection, not a request.
  std::string peer_ip_;
  int64_t last_event_time_ = 0;
  int64_t last_stream_check_time_ = 0;
  int64_t last_deny_check_time_ = 0;
  bool access_log_enabled_ = false;
  bool first_read_ = false;
  bool finished_ = false;
};

class ClientSession final : public ISession, public BaseSession, public ClientAuthClient {
  friend class ClientSessionAdsHost;
 public:
  enum State : uint32_t {
    kStateReadRequest = 0,
    kStateSendResponse = 1,
    kStateOriginConnect = 2,
    kStateOriginRequest = 3,
    kStateOriginRespHeader = 4,
    kStateOriginRespPlaylist = 5,
    kStateOriginRespBody = 6,
    kStateWaitCacheItem = 7,
    kStateSendCacheItem = 8,
    kStateWaitMasterPlaylist = 9,
    kStateWaitMediaPlaylist = 10,
    kStateWaitSubtitlePlaylist = 11,
    kStateWaitChunkItem = 12,
    kStateSendChunkItem = 13,
    kStateWaitLiveStream = 14,
    kStateWaitFileFragment = 15,
    kStateWaitVodItems = 16,
    kStateWaitVodSource = 17,
    kStateWaitOriginPlaylist = 18,
    kStateWaitAdContent = 19,
    kStateWaitAdChunk = 20,
    kStateWaitPartItem = 21,
    kStateWaitAdPlaylist = 22,
    kStateWaitAdTransmux = 23,
    kStateWaitAdRules = 24,
    kStateWaitBlockingReload = 25,
    kStateWaitWhipSession = 26,
    kStateWaitAuth = 27,
    kStateShutdown = 28,
    kStateFinished = 29,
  };

  // Request methods the session serves (request_method_).
  enum RequestMethod : uint32_t { kMethodNone = 0, kMethodGet = 1, kMethodHead = 2, kMethodWhipPost = 3 };

  static constexpr int32_t kRequestBufferSize = 16384;

  // Adopts the accepted socket (its descriptor is registered by the
  // worker). tls: it came in on the HTTPS port; the handshake runs inside
  // the first read. Throws FatalSessionErrorException when TLS cannot be
  // started; the socket is then left to the caller to close.
  ClientSession(int64_t now, int socket, bool tls, WorkerThread* worker);
  // A session without a connection yet, for a parked one to resume into.
  explicit ClientSession(WorkerThread* worker);
  // Closes both connections, releases whatever the request holds and
  // writes its complete access-log line.
  ~ClientSession() override;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  bool IsFinished() const override { return state_ == kStateFinished; }
  // May throw UpgradeToHttp2Context (the first read of a TLS connection
  // that chose "h2").
  void ProcessEvent(int fd, uint32_t events, int64_t now) override;
  void Finish() override { state_ = kStateFinished; }
  // A request still being read counts from its first byte: bytes that
  // trickle in must not keep a connection that never completes a request.
  // A viewer waiting for the authorisation handler counts as active a while
  // longer: the handler's request idles out by the same timeout, and its
  // failure must still answer the viewer (403, or allow_by_default).
  int64_t GetLastActivityTime() const override {
    if (state_ == kStateWaitAuth) return last_event_time_ + kWaitAuthGraceSeconds;
    return state_ == kStateReadRequest && request_started_time_ >= 0 && request_started_time_ < last_event_time_
               ? request_started_time_
               : last_event_time_;
  }
  static constexpr int64_t kWaitAuthGraceSeconds = 10;
  int64_t GetLastStreamCheckTime() const override { return last_stream_check_time_; }

  void OnStreamChunkAdded(int64_t now) override;
  void OnStreamUnregistered() override;
  void OnCacheItemUpdated(const std::string& key, int64_t now) override;
  void OnConditionResult(int64_t condition_id, IHighFrequencyConditionChecker* checker, int64_t now) override;
  void CompleteDeferredAnswer(int64_t now) override;

  // The external authorisation's answers, delivered by the worker.
  void OnAuthSuccess(uint64_t request_id) override;
  void OnAuthFail(uint64_t request_id, uint16_t status, const std::string& location) override;
  void OnAuthRequestFailed(uint64_t request_id) override;
  // The worker's advertising notifications.
  void OnAdvertisingPlaylistStateChanged(const std::string& playlist_id, int64_t now) override;
  void OnAdvertisingContentLoaded(const std::string& content_id, int64_t now) override;
  void OnAdvertisingTransmuxerRequestCompleted(int request_id, int64_t now) override;
  void OnAdvertisingRulesRequestCompleted(int viewer_session_id, int64_t now) override;
  void OnTimer(int64_t timer_id, int64_t now) override;

  uint32_t GetState() const { return state_; }

  // Between two requests of a persistent connection with nothing buffered,
  // waited for or registered anywhere (a request's registrations all end
  // with it): the connection can be parked.
  bool CanPark() const override;
  // Hands the connection to idle, leaving this session without one (reset
  // as after a request, so a parked connection or a new one may resume
  // into it).
  void ParkInto(IdleClientConnection& idle);
  // Takes the parked connection back; idle is finished.
  void ResumeFrom(IdleClientConnection& idle);
  int GetClientSocket() const { return client_socket_.GetDescriptor(); }
  uint32_t GetSessionId() const { return session_id_; }
  uint32_t GetSessionType() const { return session_type_; }
  int32_t GetRouteKind() const { return route_kind_; }

  // The arguments a request is dispatched with; kept while the external
  // authorisation runs.
  struct PendingDispatch {
    std::string origin;
    std::string origin_path;
    std::string session_param;
    std::string path;
    std::string host;
    std::string url;
    uint64_t auth_request_id = 0;
    bool allow_by_default = false;
  };

  // Tests replace the handlers of the dispatch with a recorder: called
  // with the handler's name instead of running it.
  using DispatchHook = std::function<void(ClientSession&, const char* handler, const PendingDispatch& args)>;
  static void SetDispatchHookForTesting(DispatchHook hook);
  // What the request's routing decided (for the hook's checks).
  const std::string& GetOrigin() const { return origin_; }
  const std::string& GetOriginPath() const { return origin_path_; }
  bool IsActivateOnData() const { return activate_on_data_; }
  bool IsUntracked() const { return untracked_; }
  const std::string& GetRewrittenTarget() const { return rewritten_target_; }
  const std::string& GetAppAlias() const { return app_alias_; }

  // Answers (usable by every handler): a memory body set on body_ and
  // body_size_, the current ready cache item, a local file, a fragmented
  // cache item sent fragment by fragment.
  void SendResponse(bool is_playlist, const std::string& content_type, const IcecastStreamInfo* icecast,
                    int64_t last_modified, uint16_t status, const std::string& location);
  void SendCachedItem(const std::string& cache_control);
  void SendFile(const std::string& path);
  // Takes fd over (closed with the reply); size and modified are its fstat.
  // With shared, fd is that shared descriptor's (held until the answer is out).
  void SendOpenedFile(int fd, uint64_t file_size, int64_t modified, const std::string& path,
                      VodFileRef shared = nullptr);
  void SendFragmentedItem();
  void SendNextFragment(bool request_missing);
  // Asks for a fragment the item lacks: the mapped fragment, or null when the
  // session now waits for it or has ended (before the header: with a 500).
  uint8_t* RequestMissingFragment(CacheItem* item, uint32_t index, bool header_sent);
  void StopObservingCacheItem();
  // Makes item (one reference taken by the caller) the session's current
  // cache item; reserved: this session fills it.
  void SetCacheItem(CacheItem* item, bool reserved);
  // Body setters of SendResponse.
  void SetMemoryBody(const char* data, uint64_t size) {
    body_ = data;
    body_offset_ = 0;
    body_size_ = size;
  }
  // size bytes of an open file from offset, sent with sendfile; the session
  // owns fd from here on.
  void SetFileBody(int fd, uint64_t offset, uint64_t size);
  // A ready cache item's bytes: from its shared memory with sendfile on a
  // plain socket (the descriptor stays the item's; the session holds the
  // item), else from memory.
  void SetCacheItemBody(CacheItem* item);
  void SetResponseBody(std::string body) {
    response_body_ = std::move(body);
    SetMemoryBody(response_body_.data(), response_body_.size());
  }
  void SetThumbnailTime(uint64_t time) { thumbnail_time_ = time; }
  void SetState(uint32_t state) { state_ = state; }

 private:
  // Event handlers by direction.
  void OnReadable(int fd);
  void OnWritable(int fd);
  void OnConnectionClosed(int fd);

  // Request intake.
  void ReadRequest(int fd);
  // Parses the bytes held and answers a complete request; false when the
  // request is still incomplete.
  bool ParseBufferedRequest();
  // A request that cannot fit the request buffer: 431 or 413, then closed.
  void RefuseOversizedRequest();
  void ProcessRequest();
  // The rest of the intake once method and Host passed: aliases, the route,
  // the session type, the viewer session and the authorisation.
  void RouteRequest();
  // Step 13 of the intake; false when the request could not be classified
  // (answered).
  bool ClassifySession(const std::string& routing_path, const std::string& url, const std::string& origin,
                       const std::string& origin_path, uint32_t& session_number, std::string& signature);
  void SendRedirect(const std::string& host, bool https, const std::string& path);
  void DispatchRequest(const std::string& origin, const std::string& origin_path, const std::string& session_param,
                       const std::string& path, const std::string& host, const std::string& url);
  // Runs the named handler, or the test hook instead.
  bool Hooked(const char* handler, const std::string& origin, const std::string& origin_path,
              const std::string& session_param, const std::string& path, const std::string& host,
              const std::string& url);
  // The RFC 6455 opening handshake of a KWIQ viewer, and the hand-off of
  // the connection to the websocket live senders once the 101 is written.
  void AnswerWebsocketUpgrade();
  void HandOverWebsocket();
  // WHIP ingest (see client_session_whip.cpp): an offer waits for its
  // answer in kStateWaitWhipSession; a DELETE is answered at once.
  void ProcessWhipOffer();
  void ProcessWhipDelete();
  void SendWhipAnswer(const std::shared_ptr<IWhipPublishSession>& session);
  void StartRemoteVodRequest(const std::string& path);
  std::string GetClientIp() const;
  [[noreturn]] void HandOverToHttp2(const char* bytes, int count);
  void LogRequest() const;

  // Answers.
  void SendOptionsResponse();
  bool SendCrossdomainPolicy(std::string_view target);
  bool SendMpegtsStubPlaylist(std::string_view target);
  void SendErrorResponse(uint16_t status, const std::string& location = std::string());
  // 416 for a body of size bytes, with "Content-Range: bytes */size" so
  // the client learns the length it may ask within.
  void SendRangeNotSatisfiable(uint64_t size);
  // The header block of a 200 canned answer (policy files, stub playlist).
  void RenderCannedHeader(uint64_t content_length, std::string_view content_type);
  // The prepared answer (header block and a body from memory or a file)
  // goes out; called right after preparing it and on every writable
  // event until it is complete.
  void send_resp_to_client();
  void StartResponse();
  // Sent bytes count for the viewer session.
  void CountSent(uint64_t bytes);
  void OnBodyComplete();
  // The whole answer is written: counts the bytes not counted yet and
  // completes, or leaves both to CompleteDeferredAnswer when the worker
  // takes the deferral (an answer to a woken blocking reload).
  void CompleteWrittenAnswer(uint64_t uncounted);
  // Long answers (progressive download, MPEG-TS, Icecast) end once their
  // session is deleted or their pay-per-view id denied; asked every 3 s.
  bool IsDeniedNow();
  void OnResponseComplete();
  void CloseAfterResponse();
  // Shows a prepared answer in the verbose log.
  void LogResponse() const;

  // Live handlers (see client_session_live.cpp).
  void ProcessLiveStreamRequest();
  void SendHlsKey();
  void SendLiveThumbnail(bool jpeg);
  // The next piece of a continuous response (route kinds 5 and 6), or the
  // session parked until the stream's next chunk, or ended.
  void PumpLiveStream(int64_t now);
  // Sends the piece just prepared: at once for a listener a new chunk woke
  // (its socket is nearly always writable), else at the writable event.
  void StartLivePiece();
  void StartContinuousMpegts(const std::string& app, const std::string& stream);
  // m_cache_item set to the chunk after live_chunk_seq_ (at first the
  // oldest for Icecast, the newest for TS; TS also sets the body); false
  // when there is none yet. A named chunk no longer ready ends the session
  // (true, state finished).
  bool TakeNextLiveChunk(bool icecast);
  void WaitForNextLiveChunk();
  // Icecast (route kind 6): oldest chunk first, ICY metadata every
  // icy_metaint_ audio bytes for listeners that asked for it.
  void StartContinuousIcecast(const std::string& app, const std::string& stream);
  // icecast_info_ and icy_metaint_ from the Icecast output.
  void LoadIcecastSettings();
  // The next piece of the current chunk (audio after a metadata block, or
  // the block due after an audio piece); false when the chunk is used up.
  bool NextIcyPiece();
  // The next piece of m_cache_item set as the body; false for a chunk that
  // cannot be sent (unknown audio, bad frame, malformed framing).
  bool PrepareIcecastChunk(uint32_t from = 0);
  // The audio of m_cache_item before limit (90 kHz, whole frames) as the
  // body; false as above.
  bool PrepareIcecastChunkUntil(uint64_t limit);
  // An ad sample (or its first piece up to the next metadata block) as the
  // body.
  bool PrepareIcecastAdSample(const uint8_t* data, uint32_t size);
  // The Icecast side of the pump: rules, schedule window, chunk choice.
  void PumpIcecast(int64_t now);
  // Listeners without advertisements follow the stream as it is written:
  // the first burst (at most kIcecastBurstBytes ending at the live edge,
  // from a frame start), then the finished chunks they have not heard and
  // the chunk being filled as it grows. 0: a piece is set; 1: waiting; 2:
  // the response cannot go on.
  int PrepareIcecastLivePiece();
  int TakeIcecastBurst();
  // The next bytes of open_chunk_ as the body (limited by the metadata
  // interval for listeners that asked for it).
  void PrepareOpenChunkPiece();
  std::string IcecastContentType() const;

  // Advertisements in Icecast responses (client_session_icecast_ads.cpp).
  // The response's advertising state, made at its start.
  void StartIcecastAds();
  bool IcecastAdsEnabled() const;
  // Builds and submits the viewer's rules request.
  std::shared_ptr<IAdvertisingRulesAnswer> RequestIcecastAdRules();
  // Parks the response until the rules request is answered (at once when
  // it already is).
  void WaitForIcecastAdRules(std::shared_ptr<IAdvertisingRulesAnswer> rules, int64_t now);
  // Adds the breaks of the answered rules for stream time up to end
  // (90 kHz) and moves both windows on.
  void ScheduleIcecastAds(const IAdvertisingRulesAnswer& rules, uint64_t end, int64_t now, uint32_t session_id);
  // 0 go on (sample read when a break is due), 1 wait for the break's
  // content, 2 stop the response.
  int ReadInsertedAdSample(ReaderSample& sample);
  void WaitForInsertedAdContent(int64_t now);
  // Chooses and prepares the next piece: 0 set as the body, 1 waiting, 2
  // the response cannot go on.
  int PrepareIcecastPiece(int64_t now);
  // A response that cannot go on: answered with status while its header
  // is not out, else closed.
  void EndIcecastResponse(uint16_t status);
  // The Icecast branches of the ads notifications; false when the call is
  // not for an Icecast wait.
  bool OnIcecastAdContentLoaded(const std::string& content_id, int64_t now);
  bool OnIcecastAdRulesCompleted(int viewer_session_id, int64_t now);
  bool OnIcecastAdTimer(int64_t timer_id, int64_t now);
  // Drops every advertising registration and timer of the response.
  void StopIcecastAds();

  // Advertisement chunks (client_session_ads.cpp). RequestAdChunk: false
  // when the caller must answer 500; true when an answer started or a wait
  // was set up.
  void ProcessLiveAdChunkRequest();
  // A name no chunk is made for unless its time was listed to this viewer
  // (IsAdChunkNameServable; viewer's table, null: no viewer) is answered
  // 404 here: true when it was.
  bool AnswerUnlistedAdChunk(const std::string& file, const AdsHlsContext* viewer, const std::string& table);
  bool RequestAdChunk(const std::string& file, const std::string& app);
  void FailAdChunk();
  void ContinueAdChunkRequest(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist);
  // The reserved m_cache_item handed to its job, then waited for.
  bool QueueAdChunkJob(const AdChunkName& name, const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                       const std::string& key);
  // m_cache_item, filled by another session's job, waited for.
  bool ObserveAdChunk(const std::string& key);
  // False when the worker refused the registration (answered 500 when
  // answer_refusal is set).
  bool WaitForAdsPlaylist(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist, int64_t now,
                          bool answer_refusal);
  void StopWaitingForAdsPlaylist();
  // A per-viewer chunk list that answered 2 with ad work named in
  // ads_list_: this session now waits for it (or has answered a refusal);
  // false when nothing was named.
  bool WaitForAdsWork(const std::string& app, const std::string& stream, int64_t now);
  // Ends every ad wait of the chunk list (not the playlist's).
  void StopWaitingForAdsWork();
  // A wait of the chunk list ended: rendered again.
  void ResumeAdsChunkList(int64_t now);
  // Once an ad chunk of a break listed to this viewer went out whole: the
  // break's one report (session handler and advertisement log).
  void ReportInsertedAd();

  // Advertisements in VOD playlists (client_session_vod_ads.cpp).
  // StartAdsPlaylist: in place of SendPlaylist for a media playlist whose
  // request holds ad rules; every outcome is an answer or a wait.
  void StartAdsPlaylist(std::string text, uint32_t width, uint32_t height, bool audio_only, int64_t last_modified);
  // Runs or resumes the build of ads_context_ and answers when it ends.
  void BuildAdsPlaylist(bool timed_out);
  void ProcessVodAdChunkRequest(const std::string& path);
  // The viewer's rules request answered: the VOD request runs again.
  void ResumeVodAfterAdsRules(int64_t now);
  // Ends the VOD playlist's wait for an ad content.
  void StopWaitingForVodAdContent();

  // Live HLS and DASH (client_session_live.cpp).
  void ResumeLivePlaylist(int64_t now);
  void ProcessLiveChunkRequest(const std::string& app, const std::string& stream, const std::string& file);
  void AnswerLiveMasterPlaylist(const std::string& app, const std::string& stream, bool may_wait);
  void AnswerLiveDashManifest(const std::string& app, const std::string& stream, bool may_wait);
  // response_body_ as a playlist answer.
  void AnswerLivePlaylist(const char* content_type);
  // The ready m_cache_item (304 for an If-Modified-Since at or after it).
  void AnswerReadyItem();
  // m_cache_item = the item of key (a reference taken); false when absent.
  bool FindLiveCacheItem(const std::string& key);
  std::string MakeLiveQuery(bool xml) const;
  // 0 rendered into response_body_, 1 not found (status holds 404 or 400),
  // 2 wait (a condition in *slot, or the stream). slot null: no blocking.
  int GetLiveChunkList(const std::string& app, const std::string& stream, const std::string& query, int64_t now,
                       uint16_t& status, std::unique_ptr<HlsSequencePartCondition>* slot);
  int GetLiveFmp4ChunkList(const std::string& app, const std::string& stream, const std::string& query, bool video,
                           uint16_t& status, std::unique_ptr<HlsSequencePartCondition>* slot);
  bool PrepareBlockingReload(const std::string& app, const std::string& stream, bool video, uint16_t& status,
                             std::unique_ptr<HlsSequencePartCondition>& slot);
  void WaitForLiveStream(const std::string& app, const std::string& stream);
  // Ends the stream observation of a parked playlist.
  void FinishLiveWait();
  void WaitForCondition(std::unique_ptr<IHighFrequencyConditionChecker> condition);

  // Cache waits.
  void AnswerRemoteFile();
  // Drops the current cache item: canceled first when this session
  // reserved it and did not fill it, no longer observed, its mapped
  // fragment released, its reference dropped.
  void ReleaseCacheItem();
  // The Range rule for a body of size bytes: offset and length, or false
  // after answering 416.
  bool ApplyRange(uint64_t size, uint64_t& offset, uint64_t& length, const char* invalid_format);
  // "Content-Disposition: attachment" when the URL's attachment parameter
  // is "true" in any case.
  bool WantsAttachment() const;

  // Local VOD (client_session_vod.cpp).
  void ProcessLocalVodRequest(const std::string& session_param, const std::string& request_path);
  // Time-shifted playback (client_session_dvr.cpp).
  void ProcessDvrRequest();
  void RequestDvrCacheItem(const std::string& key, const std::string& stream_name, const std::string& chunk_name);
  bool SendDvrStoredBytes(const DvrSegmentRef& ref, const char* content_type);
  void SendEmptyWebVtt();
  void RequestVodItems(const std::string& path, const std::string& remote_source, const std::string& video_text,
                       const std::string& audio_text, const std::string& rendition, const std::string& request_path);
  void SendPreTransmuxedPlaylist(bool master, bool master_fmp4, bool media, bool subtitle, const std::string& file,
                                 const std::string& request_path);
  void SendPreTransmuxedManifest(const std::string& file, const std::string& request_path);
  // The text of a pre-transmuxed file and its last write time; false, with
  // the 500 answered, when either cannot be had.
  bool LoadPreTransmuxedFile(const std::string& file, std::string& text, int64_t& modified);
  void SendSmilPlaylist(const std::string& smil_path, const std::string& request_path, bool tls, bool fmp4);
  // 0 go on (no ad rules), 1 waiting for rules, 2 error.
  int PrepareVodAdRules(const std::string& path, const std::string& request_path, bool masters);
  bool BuildDashLocation(const std::string& request_path, bool numbered);
  void RedirectWithSessionId();
  void SendPlaylist(std::string body, const char* content_type, int64_t last_modified);
  // 304 answered for an If-Modified-Since not older than the file.
  bool AnswerIfNotModified(const std::string& file);
  uint32_t VodWaitStateFor(const std::string& path);
  void ObserveVodItem(const std::string& key, const std::string& path);
  void AnswerVodPlaylist();
  void ResetVodState();

  // Edge proxying of HTTP origins (client_session_origin.cpp).
  void ProcessOriginRequest(const std::string& host, const std::string& target, const std::string& origin,
                            const std::string& origin_path);
  // redirect: the request of a followed origin redirect (always GET, no
  // Range, no X-Forwarded-For).
  void BuildOriginRequest(const std::string& host, const std::string& target, const std::string& range,
                          const std::string& origin, const std::string& origin_path, bool redirect = false);
  void ConnectOrigin();
  void OnOriginConnected();
  void OnSockOut();
  void RequestOriginDirect();
  void OnOriginResp(int fd);
  // A 200/206 answer whose header is complete.
  void OnOriginContent();
  void ServeDownloadedItem(const std::string& key);
  void StartOriginRelay(const std::string& content_type);
  void SendAsyncResponse();
  void PrepareAndSendChunk();
  void RelayOriginResponse();
  // The origin's answer (or the edge's own failure) to the request that
  // opened the viewer's session, for its sessions-log line.
  void RecordOpeningStatus(uint16_t code);
  void FollowOriginRedirect(const std::string& location);
  void SwitchToNextOrigin();
  void ProcessOriginPlaylistResponse();
  void ProcessCachedOriginPlaylist();
  void ProcessOriginPlaylist(const char* text, size_t length, int type, const std::string& server,
                             const std::vector<std::pair<HttpView, HttpView>>* headers);
  void SendPlaylistProbeAnswer();
  // Parses the origin header buffer from its start; false after answering.
  bool ReparseOriginResponse();
  void ReleaseOriginBuffers();
  std::string OriginTarget() const;

  // Remote VOD storage (client_session_remote.cpp).
  void ProcessRemoteVodRequest(const std::string& request_path);
  void ProcessRemoteFile(const std::string& key);
  void ProcessRemoteGeneratedName(std::string key, VodNameClass name_class);
  // A remote file that is in the cache whole.
  void AnswerReadyRemoteFile();
  // A tracked progressive download of remote storage asked without its
  // session id, with self-redirects on: it is sent to its session URL first.
  bool RedirectsRemotePdToSession() const;
  // The transmuxed name's media file is in the cache (fragmented or whole).
  void ContinueWithRemoteSource();
  // Registers for key and remembers it; false after answering 500.
  bool ObserveCacheKey(const std::string& key);
  bool StartRemoteFetch(const std::string& key);
  void WaitForRemoteItem(const std::string& key, CacheItem* item);
  // The HLS master of a SMIL set kept on the storage: made from the SMIL
  // file's first fragment once it is cached.
  void WaitForRemoteSmil(const std::string& smil_key);
  void AnswerRemoteSmilMaster();
  // The DASH manifest of such a set: every rendition's media file is
  // fetched into the cache before the one transmux request is queued.
  void ContinueRemoteSmilManifest();
  // Reserves and requests the renditions not cached yet; false after
  // failing to start one (nothing is left reserved by this session).
  bool RequestSmilSources(const DashSmilInfo& smil);
  void OnRequiredItemUpdated(const std::string& key);
  void DropRequiredItems();

  // Keep-alive reset and teardown.
  void ResetForNextRequest();
  // The request buffer and the answer's strings are held only while there
  // is a request: taken when its bytes arrive, given back when the session
  // waits for the next one (an idle keep-alive connection holds none).
  void TakeRequestBuffers();
  void GiveBackRequestBuffers();
  void ReleaseBodySources();
  void CloseOrigin();
  void CloseClient();
  // Out of the selector and the worker's table, then closed.
  void CloseConnection(PeerSocket& socket);
  // Erases the worker's entry for fd when it is this session's.
  void LeaveWorkerTable(int fd);
  // Requests that arrived behind the one just answered (pipelined) are
  // served here, one after the other, without waiting for another event.
  void ServeBufferedRequests();

  SessionTable* worker_sessions_;
  WorkerSharedObjects shared_;
  WorkerThread* worker_;
  uint32_t session_type_ = 0;
  uint32_t state_ = kStateReadRequest;
  PeerSocket client_socket_;
  // Null while the session waits for a request with nothing buffered.
  std::unique_ptr<char[]> request_buffer_;
  int32_t request_size_ = 0;
  int32_t request_buffer_size_ = kRequestBufferSize;
  // Bytes of request_buffer_ that the current request occupies once it is
  // complete; the rest (pipelined) is kept for the next one.
  int32_t request_length_ = 0;
  HttpRequest request_;
  uint32_t session_id_ = 0;
  bool session_registered_ = false;
  // The request went to a remote origin: its failures are the origin's.
  bool to_origin_ = false;
  bool untracked_ = false;
  // The answer's header block, rendered into reserved storage (taken with
  // the request buffer).
  std::string response_header_;
  uint32_t response_header_sent_ = 0;
  // The request's target as routing read it (cleared, not freed, per request).
  std::string request_url_;
  std::string response_body_;
  const char* body_ = nullptr;
  uint64_t body_offset_ = 0;
  uint64_t body_size_ = 0;
  uint64_t body_sent_ = 0;
  // Some byte of the current answer went out: a later error can no longer
  // be answered, only end the connection.
  bool answer_started_ = false;
  // The body size the next 416 names in its Content-Range.
  static constexpr uint64_t kNoRangeSize = UINT64_MAX;
  uint64_t unsatisfied_range_size_ = kNoRangeSize;
  PeerSocket origin_socket_;
  bool keep_alive_ = false;
  int32_t file_fd_ = -1;
  // file_fd_ is the session's to close (not a cache item's).
  bool file_fd_owned_ = true;
  // The worker's copy file_fd_ belongs to, when the body comes from one.
  WorkerSendCopies::CopyPtr send_copy_;
  // The open-file cache's file file_fd_ belongs to, when the body comes from one.
  VodFileRef shared_file_;
  uint64_t file_offset_ = 0;
  uint64_t file_remaining_ = 0;
  AccessLogEntry access_log_entry_;
  int64_t last_event_time_;
  // When the first byte of the request being read arrived; -1 when none is.
  int64_t request_started_time_ = -1;
  int64_t last_stream_check_time_;
  // When a playlist request began to wait for its stream's first chunk.
  int64_t live_wait_started_ = 0;
  int64_t last_deny_check_time_ = 0;
  // While a new chunk wakes a parked continuous listener, the time it came
  // (its first piece is written at once); -1 otherwise.
  int64_t live_piece_at_once_time_ = -1;
  std::string client_ip_;
  // The connection's peer address, read once.
  std::string peer_ip_;
  int32_t route_kind_ = 0;
  uint32_t request_method_ = kMethodNone;
  std::string user_agent_;
  int64_t condition_id_ = -1;
  // Set while a condition's result is answered; the bytes a deferred
  // completion still has to count.
  bool may_defer_completion_ = false;
  uint64_t deferred_uncounted_ = 0;
  bool first_read_ = true;
  bool websocket_upgrade_ = false;

  // Cache items.
  CacheItem* m_cache_item = nullptr;
  bool cache_item_reserved_ = false;
  std::string observed_item_key_;
  bool fragment_header_sent_ = false;
  uint64_t range_remaining_ = 0;
  int32_t requested_fragment_ = -1;
  int32_t mapped_fragment_ = -1;
  uint64_t thumbnail_time_ = 0;
  // Which request a finished wait resumes: 0 master, 1 chunk list, 2 fMP4
  // video list, 3 fMP4 audio list, 4 an ad chunk.
  uint32_t ads_mode_ = 0;
  // The ad playlist an ad chunk request waits for; the content of the
  // chunk asked for, its uri, and the application its cache key is made
  // for.
  std::shared_ptr<IObservableAdvertisingPlaylist> awaited_ads_playlist_;
  // The per-viewer chunk list's request and what it waits for.
  std::unique_ptr<SessionChunklistRequest> ads_list_;
  std::string ads_list_app_;
  std::string ads_list_stream_;
  std::string awaited_ads_content_;
  std::shared_ptr<IObservableAdvertisingTransmuxerRequest> awaited_ads_job_;
  bool awaiting_ads_rules_ = false;
  int64_t ads_timer_id_ = -1;
  std::string inserted_ad_id_;
  std::string inserted_ad_uri_;
  std::string ad_chunk_app_;
  // The break the requested chunk belongs to, while unreported, and the
  // "/app/stream" it is reported under.
  std::shared_ptr<AdvertisingLoggerInfo> inserted_ad_;
  std::string ad_stream_path_;
  // The VOD playlist rewrite of this request, and the viewer's rules
  // request it waits for (or that was answered while it waited).
  AdsPlaylistContext ads_context_;
  std::shared_ptr<IAdvertisingVodRulesRequest> ads_rules_request_;
  // Bytes of an fMP4 segment or a DASH init segment: the answer is sent
  // from here.
  std::vector<uint8_t> segment_bytes_;
  // Keeps the thumbnail's bytes alive while they are sent.
  LiveThumbnail thumbnail_;
  // A stored DVR segment or jpg being sent: its mapped bytes, then the
  // file they lie in (kept on disk while held); released in that order.
  std::shared_ptr<IDvrSegmentFile> dvr_segment_file_;
  std::unique_ptr<MappedRegion> dvr_region_;

  // Routing.
  PendingDispatch pending_dispatch_;
  std::string origin_;
  std::string origin_path_;
  std::string unaliased_path_;
  std::string app_alias_;
  std::string rewritten_target_;
  std::string request_path_;
  std::string vod_path_;
  std::string vod_rendition_;
  std::string video_index_param_;
  std::string audio_index_param_;
  QueryParams request_params_;
  // The DASH Location element of a generated manifest.
  std::string dash_location_;
  std::shared_ptr<DashSmilInfo> vod_smil_info_;
  // Rendition files a remote SMIL manifest still waits for, each with the
  // reference taken when it was reserved; and the SMIL key they belong to.
  std::vector<std::pair<std::string, CacheItem*>> required_items_;
  std::string vod_request_key_;
  // The directory of the local-directory route of the request.
  VodRoot vod_root_;
  bool origin_tls_ = false;
  OriginSettings origin_settings_;
  std::string auth_sign_;
  std::string ppv_id_;
  bool absolute_url_ = false;
  bool activate_on_data_ = false;
  bool apple_webkit_icecast_ = false;
  bool on_demand_pull_ = false;
  bool dvr_live_source_ = false;
  uint64_t route_origin_id_ = 0;
  uint16_t origin_attempt_ = 0;
  uint16_t origin_count_ = 0;
  // The origin fetch of the current request.
  std::string origin_request_;
  uint32_t origin_request_sent_ = 0;
  uint32_t origin_redirects_ = 0;
  // Header (and a whole playlist) of the origin's answer; made on first use
  // and kept (enlarged for playlists) across the connection's requests.
  std::unique_ptr<char[]> origin_header_buffer_;
  int32_t origin_header_size_ = 0;
  int32_t origin_header_buffer_size_ = 0;
  std::unique_ptr<HttpResponseParser> origin_response_;
  std::string origin_cache_key_;
  bool origin_playlist_cacheable_ = false;
  // The relay ring of an answer that is not cached: only while relaying.
  std::unique_ptr<char[]> origin_resp_body_;
  uint64_t origin_resp_body_size_ = 0;
  uint64_t origin_resp_body_received_ = 0;
  uint64_t origin_resp_body_sent_ = 0;
  bool origin_relay_ended_ = false;
  bool client_out_armed_ = false;
  bool origin_in_armed_ = false;

  // Live streams (the live handlers' members).
  std::string live_stream_key_;
  // The protections' generation a continuous answer was last checked
  // under; 0 (never one) checks it with the first chunk.
  uint64_t protection_generation_ = 0;
  std::string observed_stream_key_;
  int64_t live_chunk_seq_ = -1;
  bool stream_unregistered_ = false;
  bool icy_metadata_requested_ = false;
  std::string live_chunk_name_;
  IcecastStreamInfo icecast_info_;
  bool icecast_info_found_ = false;
  uint64_t icy_metaint_ = 0;
  uint64_t chunk_stream_pos_ = 0;
  uint32_t metadata_index_start_ = 0;
  uint32_t metadata_index_size_ = 0;
  uint32_t metadata_index_pos_ = 0;
  uint32_t piece_audio_size_ = 0;
  uint32_t chunk_audio_sent_ = 0;
  uint64_t bytes_since_metadata_ = 0;
  bool metadata_block_sent_ = false;
  // Position of the last metadata entry sent; none yet at first, so an
  // entry at stream position 0 is sent too.
  uint64_t last_metadata_pos_ = UINT64_MAX;
  bool body_is_ad_ = false;
  const uint8_t* ad_sample_data_ = nullptr;
  // Audio time sent and live audio displaced by advertisements.
  IcecastAdClock icecast_clock_;
  std::unique_ptr<IcecastAdState> icecast_ads_;
  // The chunk the stream is filling while this listener reads it (listeners
  // without advertisements), and the bytes of it taken so far.
  std::shared_ptr<const LiveOpenChunk> open_chunk_;
  uint32_t open_offset_ = 0;
  // ServeBufferedRequests is running further up the stack.
  bool serving_buffered_ = false;
  // The live list being sent when it is the stream's shared rendering
  // (viewers with an empty query): held until the answer is out.
  std::shared_ptr<const std::string> shared_list_;
  // The list was rendered into the worker's scratch buffer
  // (WorkerThread::GetListScratch), not into response_body_.
  bool list_in_scratch_ = false;
  // The live list's render target: the worker's scratch buffer, emptied.
  std::string& ListRenderTarget();
};
