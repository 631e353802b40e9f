#pragma once
// Http2Connection: the server side of one HTTP/2 connection, made by the
// HTTP worker for a TLS client whose handshake chose "h2" and driven
// through ISession on that worker's selector like its HTTP/1.x sessions.
// It owns the connection's states (preface, SETTINGS exchange, open,
// GOAWAY written, closing), the frame reader over one fixed input buffer,
// the handlers of every client frame, the control frames it writes itself
// (SETTINGS, SETTINGS ACK, GOAWAY, RST_STREAM, WINDOW_UPDATE, PING ACK) and
// the output buffer they are batched in. Every step returns a success flag:
// false always means the connection must close, and the event dispatch
// closes it. Used on its worker's thread only; no locks.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/access_log_entry.h"
#include "core/base/url_query.h"
#include "core/base/socket_buffer.h"
#include "core/cache/cache_item.h"
#include "core/hpack/hpack_decoder.h"
#include "core/hpack/hpack_encoder.h"
#include "core/http/vod_local_paths.h"
#include "core/http_common/session.h"
#include "core/live/session_chunklists.h"
#include "core/net/peer_socket.h"
#include "core/seams/client_auth.h"
#include "core/seams/http2_upgrade.h"
#include "core/seams/url_mapping.h"

namespace OS {
class ISelector;
}
class AdsHlsContext;
class IAdvertisingVodPlaylists;
struct Http2VodAds;
class AdvertisingPlaylistCache;
class IAdvertisingChunkMaker;
class IObservableAdvertisingPlaylist;
struct AdChunkName;
struct Http2AdReport;
class DataCache;
struct DashSmilInfo;
class Http2IoSeam;
class HlsSequencePartCondition;
class IHighFrequencyConditionChecker;
class IWhipPublishSession;
struct DvrSegmentRef;
class IUrlMapper;
class SessionManager;
class WorkerThread;

// What a stream table entry holds.
enum class ServerStreamType : uint8_t { kOptions = 1, kHeader = 2, kRequest = 3, kMemory = 4, kFile = 5 };

// The worker's objects a connection works with; any may be null (the unit
// tests and the fuzz target run a connection without a worker).
struct Http2ConnectionLinks {
  OS::ISelector* selector = nullptr;
  SessionTable* sessions = nullptr;
  WorkerThread* worker = nullptr;
  SessionManager* session_manager = nullptr;
  IUrlMapper* url_mapper = nullptr;
  DataCache* cache = nullptr;
  AdvertisingPlaylistCache* ads_playlists = nullptr;
  IAdvertisingChunkMaker* ads_chunks = nullptr;
  IHlsSessionChunklists* ads_chunklists = nullptr;
  IAdvertisingVodPlaylists* ads_vod = nullptr;
};

class Http2Connection final : public ISession, public ClientAuthClient {
 public:
  // Connection states.
  enum State : uint32_t {
    kReadingPreface = 0,
    kAwaitingSettings = 1,
    kSendingSettings = 2,
    kOpen = 3,
    kGoawaySent = 4,
    kClosing = 5,
    kFinished = 6,
  };

  // RFC 7540 error codes the connection sends.
  static constexpr uint32_t kNoError = 0;
  static constexpr uint32_t kProtocolError = 1;
  static constexpr uint32_t kInternalError = 2;
  static constexpr uint32_t kFlowControlError = 3;
  static constexpr uint32_t kFrameSizeError = 6;
  static constexpr uint32_t kRefusedStream = 7;
  static constexpr uint32_t kCompressionError = 9;
  static constexpr uint32_t kEnhanceYourCalm = 11;
  static constexpr uint32_t kHttp11Required = 13;

  static constexpr uint32_t kMaxFrameSize = 16384;
  // One frame of the largest size and its header: both buffers' fixed size.
  static constexpr uint32_t kBufferSize = kMaxFrameSize + 9;
  static constexpr uint32_t kMaxConcurrentStreams = 32;
  static constexpr uint32_t kHeaderTableSize = 4096;
  static constexpr uint32_t kMaxHeaderListSize = 4096;
  static constexpr uint32_t kMaxRequestBody = 16384;
  // Client resets of streams the server still holds: a burst, then a
  // steady rate per second (more is a rapid-reset flood).
  static constexpr int64_t kHeldResetBurst = 1000;
  static constexpr int64_t kHeldResetsPerSecond = 33;
  static constexpr uint32_t kMaxFramesPerEvent = 16;
  // TLS records of one event gather up to this much before a send: a
  // player's ten answers, or four DATA frames, per system call.
  static constexpr int kTlsGatherBytes = 65536;
  // RST_STREAM frames for unknown streams in a row that are still taken.
  static constexpr uint64_t kMaxUnknownStreamResets = 100;
  // Resets and SETTINGS ACKs that may wait for a busy output; a peer that
  // makes more of them while not reading what it is sent is flooding.
  static constexpr size_t kMaxPendingResets = 100;
  static constexpr uint32_t kMaxPendingSettingsAcks = 3;

  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  static constexpr uint32_t kPrefaceLength = 24;

  struct FrameHeader {
    uint32_t length = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t stream = 0;
    bool parsed = false;
    bool complete = false;
  };

  // A view into the header decode buffer.
  struct StringSlice {
    const char* data = nullptr;
    uint32_t length = 0;
    std::string_view view() const { return data == nullptr ? std::string_view() : std::string_view(data, length); }
  };

  // Request method codes.
  enum Method : uint32_t { kMethodNone = 0, kMethodGet = 1, kMethodPost = 2, kMethodHead = 3, kMethodOptions = 4,
                           kMethodDelete = 5 };

  // The decoded fields of the HEADERS frame being handled.
  struct RequestHeaders {
    HpackDecoder decoder;
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t capacity = 0;
    // Where the fields past capacity are decoded and dropped, made at the
    // first such list: room for any one field of a frame (a Huffman text
    // grows by 8/5 at most).
    static constexpr uint32_t kScratchSize = 2 * kMaxFrameSize;
    std::unique_ptr<uint8_t[]> scratch;
    uint32_t method = kMethodNone;
    StringSlice path, authority, user_agent, range, x_forwarded_for, referer, if_modified_since, origin, content_type;
    void Reset();
  };

  // A WHIP offer whose body is still arriving.
  struct PendingPostRequest {
    uint32_t stream = 0;
    // Frame bytes including the 9-byte headers of its HEADERS and DATA.
    uint32_t bytes_received = 0;
    std::string path, authority, origin, referer, user_agent, client_address, body;
  };

  // The access-log entry of a POST (a WHIP offer), whose path and fields
  // were kept with its body: status 200, credentials in the query masked.
  static void FillPostAccessLogEntry(AccessLogEntry& entry, const PendingPostRequest& request);

  // PING payloads waiting for the output.
  struct PingQueue {
    uint64_t payloads[3] = {};
    uint64_t count = 0;
    uint64_t last_queued = 0;
  };

  // One entry of the stream table: a request in progress or a reply. The
  // reply classes derive from it.
  class ServerStream {
   public:
    explicit ServerStream(ServerStreamType type) : type_(type) {}
    virtual ~ServerStream() = default;
    ServerStreamType type() const { return type_; }
    // Memory and file replies: whether body bytes are left to send.
    virtual bool HasBodyLeft() const { return false; }

    // Request in progress: WINDOW_UPDATE increments that arrived before the
    // reply started, applied to its initial window then.
    int64_t window_delta = 0;
    // Its external authorisation request (0 none) and condition checker.
    uint64_t auth_request = 0;
    int64_t condition_checker = -1;
    // The cache key it waits on (empty: none).
    std::string cache_key;
    // Memory and file replies: DATA bytes the reply may still send.
    int64_t send_window = 0;

   private:
    ServerStreamType type_;
  };

  // What every reply holds: its stream, its access-log entry (written when
  // the reply goes, if it completed) and the request's Origin for CORS.
  class BaseServerStreamReply : public ServerStream {
   public:
    BaseServerStreamReply(ServerStreamType type, uint32_t stream, const AccessLogEntry& entry,
                          std::string_view origin);
    ~BaseServerStreamReply() override;
    virtual void OnComplete();
    bool HasBodyLeft() const override { return more_body; }

    bool completed = false;
    uint32_t stream_id;
    AccessLogEntry log;
    std::string origin;
    bool headers_sent = false;
    bool more_body = false;
  };

  class OptionsServerReply final : public BaseServerStreamReply {
   public:
    OptionsServerReply(uint32_t stream, const AccessLogEntry& entry, std::string_view origin)
        : BaseServerStreamReply(ServerStreamType::kOptions, stream, entry, origin) {}
  };

  // A headers-only answer: errors, redirects, 304.
  class HeaderServerReply final : public BaseServerStreamReply {
   public:
    HeaderServerReply(uint32_t stream, const AccessLogEntry& entry, std::string_view origin, uint16_t code,
                      std::string_view where)
        : BaseServerStreamReply(ServerStreamType::kHeader, stream, entry, origin), status(code), location(where) {
      log.SetStatus(code);
    }
    uint16_t status;
    std::string location;
    uint64_t range_size = UINT64_MAX;
  };

  // What the router learnt of a request; the replies copy what they need.
  struct StreamRequest {
    uint32_t bytes_received = 0;
    std::string path;
    std::string effective_url;
    std::string path_without_query;
    std::string alias_source_path;
    std::string alias_url;
    std::string alias_name;
    std::string authority;
    std::string user_agent;
    std::string referer;
    std::string range;
    bool no_session = false;
    bool on_demand_pull = false;
    bool abr = false;
    bool secure_origin = false;
    bool absolute_url = false;
    OriginSettings origin_settings;
    uint32_t route_kind = 0;
    std::string video_index;
    std::string audio_index;
    uint32_t session_type = 0;
    uint32_t session_id = 0;
    std::string ppv_id;
    std::string signature;
    std::string client_address;
    bool activate_session = false;
    // This request opened session_id (it carried no session of its own).
    bool opened_session = false;
    // Going to a remote origin: its failures are the origin's answer.
    bool origin_request = false;
    int64_t if_modified_since = 0;
    int64_t thumbnail_time = 0;
    uint64_t auth_request = 0;
    bool allow_by_default = false;
    std::string origin_base;
    std::string origin_path;
    uint64_t route_origin_id = 0;
    uint16_t origin_index = 0;
    bool no_session_parameter = false;
    // The origin path's parameters kept for origin requests.
    QueryParams query_params;
    // The live path's parts, set by the live handler.
    std::string app;
    std::string stream;
    std::string file;
    // The condition the request waited on once (-1 none): a second miss of
    // its chunk answers 404 instead of waiting again.
    int64_t condition_id = -1;
    // A WHIP offer: the publish session whose answer it waits for.
    std::shared_ptr<IWhipPublishSession> whip_session;
  };

  // A request still being processed, parked in the stream table.
  class RequestServerReply final : public BaseServerStreamReply {
   public:
    RequestServerReply(uint32_t stream, const AccessLogEntry& entry, std::string_view origin, StreamRequest req,
                       uint32_t method_code)
        : BaseServerStreamReply(ServerStreamType::kRequest, stream, entry, origin),
          request(std::move(req)),
          method(method_code) {}
    StreamRequest request;
    uint32_t method;
    // "_HLS_msn" and "_HLS_part" of the origin path (ReadLowLatencyParams).
    std::string low_latency_msn;
    std::string low_latency_part;
    // The cache item the request is answered from or waits on.
    CacheItemRef item;
    // What a parked request waits for; 0 none.
    int32_t wait_state = 0;
    // Local and remote VOD: the item was reserved by this request and is
    // canceled if the request goes before a producer took it over.
    bool item_reserved = false;
    // Remote sources a DASH manifest of a SMIL set waits for (wait state
    // 8), one reference each, the SMIL entries and the SMIL's key kept for
    // the second pass.
    std::map<std::string, CacheItemRef> required_items;
    std::shared_ptr<DashSmilInfo> smil_items;
    std::string smil_source_key;
    // The VOD name the answer is made from, its SMIL rendition token and
    // the DASH Location element that replaces "<%Location%>".
    std::string vod_file;
    std::string rendition;
    std::string dash_location;
    // The unreported break of a requested ad chunk (handed to the reply).
    std::shared_ptr<Http2AdReport> ad_report;
    // VOD playlists with ads: the viewer's rules and the playlist build,
    // kept across parks (http2_vod_ads.cpp).
    std::shared_ptr<Http2VodAds> vod_ads;
    // A continuation: the memory reply that waits here for more of its
    // fragmented or growing item (always a MemoryServerReply).
    std::unique_ptr<ServerStream> parked;
    ~RequestServerReply() override;
  };

  // A local file sent with byte ranges: read straight into the output
  // buffer behind each DATA frame header from a descriptor kept open for
  // the reply.
  class FileServerReply final : public BaseServerStreamReply {
   public:
    FileServerReply(const RequestServerReply& request, std::string file);
    ~FileServerReply() override;
    // Opens the file and applies the Range; false leaves error_status set.
    bool Open();
    std::string path;
    std::string client_address;
    std::string ppv_id;
    int fd = -1;
    uint64_t file_size = 0;
    uint64_t sent = 0;
    std::string content_type;
    uint64_t modified = 0;
    std::string range_text;
    uint32_t method;
    uint32_t session_id;
    bool activate_session;
    bool has_range = false;
    uint64_t range_start = 0;
    uint64_t range_end = 0;
    uint64_t length = 0;
    uint16_t error_status = 0;
  };

  // A body in memory: a string the reply owns or bytes that outlive it.
  class MemoryServerReply final : public BaseServerStreamReply {
   public:
    MemoryServerReply(const RequestServerReply& request, bool is_playlist, std::string_view type,
                      uint64_t modified);
    // The body; sent only for GET and POST (HEAD gets the headers alone).
    void SetBody(std::string text);
    void SetData(const uint8_t* bytes, uint64_t size);
    // Applies the Range text once; false: answer 416.
    bool ApplyRange();

    std::string body;
    uint64_t position = 0;
    const uint8_t* data = nullptr;
    uint64_t total = 0;
    bool playlist;
    std::string content_type;
    uint64_t last_modified;
    std::string range_text;
    bool range_applied = false;
    bool has_range = false;
    int64_t thumbnail_time = 0;
    uint32_t method;
    uint32_t session_id;
    bool activate_session;
    uint64_t range_start = 0;
    uint64_t range_end = 0;
    uint64_t length = 0;
    uint32_t status = 200;
    std::string location;
    // Keeps a body the reply does not own alive (a thumbnail).
    std::shared_ptr<const void> keep;
    // An ad chunk's break, reported when the whole body went out.
    std::shared_ptr<Http2AdReport> ad_report;
    // Sends ad_report when the whole body went out (from the destructor).
    void ReportAdBreak() const;

    // A body from a cache item that is fragmented (window mode: one mapped
    // fragment at a time) or still being written (follows growing).
    ~MemoryServerReply() override;
    // The item's capacity as the body, its bytes coming window by window.
    void SetWindowSource(uint64_t size);
    CacheItemRef item;
    bool window_mode = false;
    bool follows_growing = false;
    bool fragment_mode = false;
    bool origin_tls = false;
    OriginSettings origin_settings;
    int32_t next_fragment = -1;
    int32_t current_fragment = -1;
    // The fragment asked for last and not seen since (-1 none): a resumed
    // reply asks again only for another one.
    int32_t requested_fragment = -1;
    uint64_t window_start = 0;
    uint64_t window_end = 0;
    // Set while the reply waits: it is parked inside it.
    std::unique_ptr<RequestServerReply> continuation;
  };

  using RequestPtr = std::unique_ptr<RequestServerReply>;

  // seam: null for the TLS socket of the context; otherwise the connection
  // reads and writes there and the context's socket is only a name.
  Http2Connection(int64_t now, UpgradeToHttp2Context& context, const Http2ConnectionLinks& links,
                  Http2IoSeam* seam = nullptr);
  ~Http2Connection() override;
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // ISession
  bool IsFinished() const override { return state_ == kFinished; }
  void ProcessEvent(int fd, uint32_t events, int64_t now) override;
  void Finish() override { state_ = kFinished; }
  int64_t GetLastActivityTime() const override { return last_event_time_; }
  int64_t GetLastStreamCheckTime() const override { return static_cast<int64_t>(last_stream_check_time_); }

  // Live HLS and DASH waits: the worker's re-check of the observed stream,
  // cache items being stored, blocking reload and part conditions.
  void OnStreamChunkAdded(int64_t now) override;
  void OnCacheItemUpdated(const std::string& key, int64_t now) override;
  void OnAdvertisingPlaylistStateChanged(const std::string& playlist_id, int64_t now) override;
  void OnAdvertisingContentLoaded(const std::string& content_id, int64_t now) override;
  void OnAdvertisingTransmuxerRequestCompleted(int request_id, int64_t now) override;
  void OnAdvertisingRulesRequestCompleted(int viewer_session_id, int64_t now) override;
  void OnTimer(int64_t timer_id, int64_t now) override;
  void OnConditionResult(int64_t condition_id, IHighFrequencyConditionChecker* checker, int64_t now) override;
  // What the connection has registered, for tests and statistics.
  size_t LiveWaitCount() const { return live_waits_.size(); }
  size_t CacheWaitCount() const { return cache_waits_.size(); }
  size_t AdsPlaylistWaitCount() const { return ads_playlist_waits_.size(); }
  size_t AdsListWaitCount() const { return ads_list_waits_.size(); }
  size_t VodAdsWaitCount() const { return vod_ads_waits_.size(); }
  size_t ConditionCount() const { return condition_checkers_.size(); }
  const std::string& ObservedLiveStream() const { return observed_live_key_; }

  // ClientAuthClient: the answers for requests parked while the external
  // handler decides.
  void OnAuthSuccess(uint64_t request_id) override;
  void OnAuthFail(uint64_t request_id, uint16_t status, const std::string& location) override;
  void OnAuthRequestFailed(uint64_t request_id) override;
  // Requests waiting for an authorisation answer.
  size_t PendingAuthCount() const { return auth_requests_.size(); }

  // Used by the replies and request handlers.
  bool OutputBusy() const { return output_.Size() > 0 || streams_pending_; }
  bool FlushOutput();
  bool EnableWriteEvents();
  bool DisableWriteEvents();
  bool SendGoaway(uint32_t code);
  bool SendRstStream(uint32_t stream, uint32_t code);
  bool SendWindowUpdate(uint64_t increment);
  void Close();

  // Answers: each ends a stream or queues its reply for the scheduler;
  // false means the connection must close.
  // A 416 names the body size it refused a range of (content-range
  // "bytes */size") when range_size is not kNoRangeSize.
  static constexpr uint64_t kNoRangeSize = UINT64_MAX;
  bool SendHeaderReply(uint32_t stream, const AccessLogEntry& entry, std::string_view origin, uint16_t status,
                       std::string_view location, uint64_t range_size = kNoRangeSize);
  bool SendErrorReply(const RequestServerReply& request, uint16_t status, std::string_view location = {});
  bool SendOptionsReply(uint32_t stream, const AccessLogEntry& entry, std::string_view origin);
  bool SendMemoryReply(const RequestServerReply& request, std::string body, bool playlist,
                       std::string_view content_type, uint64_t last_modified, uint32_t status = 200,
                       std::string_view location = {});
  bool SubmitMemoryReply(std::unique_ptr<MemoryServerReply> reply);
  // 200 with the bytes of a Ready item the request holds (or is given).
  bool SendCachedItemReply(RequestServerReply& request, CacheItemRef item);
  // 302 to the same https URL with the viewer's session id added.
  bool SendSessionRedirect(const RequestServerReply& request);
  // The query generated URLs carry for the request's viewer ("&amp;"
  // between parameters with escape, for XML manifests).
  static std::string BuildSessionQuery(const RequestServerReply& request, bool escape, bool append_params);
  static void ReadLowLatencyParams(RequestServerReply& request);

  // Local VOD ("file://" routes): files, pre-transmuxed playlists and
  // manifests, SMIL masters, side-car subtitles, and everything made by the
  // transmuxer threads.
  bool ProcessLocalVodRequest(RequestPtr reply, bool no_session_parameter);
  // Remote storage ("file_http(s)://"): files from the cached object,
  // generated names once their media file is cached (http2_remote_vod.cpp).
  bool ProcessRemoteVodRequest(RequestPtr reply);
  // Edge mode (http2_origin.cpp): origin objects through the shared cache,
  // fetched by a DownloaderSession; playlists and manifests wait for their
  // whole item (wait state kWaitOriginPlaylist) and are rewritten per viewer.
  static constexpr int32_t kWaitOriginPlaylist = 9;
  bool ProcessOriginRequest(RequestPtr reply);
  bool StartOriginDownload(RequestServerReply& reply, CacheItem* item);
  bool SendOriginManifestItem(RequestPtr reply);
  bool ProcessRemoteFile(RequestPtr reply, const std::string& key);
  // Observes key for the parked request; false after answering 500.
  bool ObserveOrFail(RequestServerReply& reply, const std::string& key);
  bool SubmitFileReply(RequestServerReply& request, const std::string& path);
  // The answer item of a VOD name: answered, waited for, or reserved and
  // queued for the transmuxer threads.
  // The remote source of a generated name is cached (a SMIL file: its
  // first fragment): the name is made, or the SMIL master answered.
  bool ContinueWithRemoteSource(RequestPtr reply);
  bool RequestVodItems(RequestPtr reply, const std::string& vod_file, const std::string& source_key,
                       const std::string& rendition);
  // A ready transmuxed playlist or manifest, rewritten for the viewer.
  bool SendVodPlaylistItem(RequestPtr reply);
  // A VOD media or subtitle list with the viewer's ad rules: rewritten with
  // the breaks they schedule (parking while an ad is not ready), answered
  // as a playlist of content_type.
  bool StartAdsPlaylist(RequestPtr reply, std::string playlist, uint32_t width, uint32_t height,
                        bool subtitles_follow_audio, std::string_view content_type, int64_t last_modified);
  // Runs the request's build again (timed_out: its content wait ran out).
  bool SendAdsPlaylistByMode(RequestPtr reply, bool timed_out);
  // Answers an item the request holds once it is ready, parking the stream
  // on key until then; 500 for a fragmented or canceled item.
  bool AwaitCacheItem(RequestPtr reply, const std::string& key);
  // Time-shifted playback (route kinds 7, 8 and 9; http2_dvr.cpp): masters
  // and stored segments at once, everything else through an item a DVR
  // transmuxer thread makes.
  bool ProcessDvrRequest(RequestPtr reply);
  bool RequestDvrItem(RequestPtr reply, const std::string& key, const std::string& stream_key,
                      const std::string& chunk_name);
  // Stored bytes of the archive from a read-only mapping that lives as long
  // as the reply.
  bool SendDvrSegment(RequestPtr reply, const DvrSegmentRef& segment, const char* content_type);
  // WHIP (http2_whip.cpp): an offer whose body is complete, the answer once
  // its publish session has one, and the deletion of a resource.
  bool ProcessWhipPost(PendingPostRequest& post);
  bool SendWhipAnswer(RequestPtr reply);
  bool ProcessWhipDelete(uint32_t stream, const AccessLogEntry& entry, std::string_view origin);
  // A parked request whose item became ready, by its wait state.
  bool SendReadyItemByWaitState(RequestPtr reply);
  // The request's item, fragmented: sent fragment by fragment as they
  // arrive (wait states 6 and 8 answer 500 until remote VOD serves them).
  bool SendFragmentedItemReply(RequestPtr reply, const std::string& key);
  // The request's item while it is still being written: sent up to its
  // last written byte, going on as it grows.
  bool SendReadyCacheItem(RequestPtr reply);

  uint32_t GetState() const { return state_; }
  uint64_t GetSendWindow() const { return send_window_; }
  const HpackEncoder& GetEncoder() const { return encoder_; }
  bool WriteEventsOn() const { return write_events_on_; }
  const std::string& GetPeerAddress() const { return peer_address_; }
  uint32_t GetPeerInitialWindow() const { return peer_initial_window_; }
  // The stream table; tests enter requests and replies here.
  std::map<uint32_t, std::unique_ptr<ServerStream>>& Streams() { return streams_; }

 private:
  // Results of SendBytes.
  enum SendResult { kSent, kWouldBlock, kSendError };

  // The event's gathered TLS records go out; write events wait for what
  // the socket did not take.
  void EndGathering();
  bool ProcessInput();
  bool RunInputStep();
  bool ProcessInputRest();
  bool ProcessOutput();
  bool ReadMore(uint32_t n);
  size_t TransportPending() const;
  // Input the open connection still has to read from inside TLS.
  bool InputHeldInTls() const;
  bool CheckPreface(bool buffered);
  bool ReadFrame();
  void CompactInput();
  void ConsumeFrame();
  void DropInput();
  bool DrainInput();
  bool GoawayDecided() const { return goaway_pending_ || state_ == kGoawaySent; }
  bool HasQueuedControl() const;
  const uint8_t* Payload() const { return input_.Data() + input_offset_ + 9; }

  bool OnSettingsFrame();
  bool SendSettings();
  bool SendSettingsAck();
  bool SendFrame(const uint8_t* bytes, uint32_t length);
  SendResult SendBytes();
  bool SendPending();
  bool SendStreams();
  bool RunScheduler();
  // Bytes sent per viewer session, counted once per scheduler run instead
  // of once per DATA frame (the session manager takes a lock each time).
  void CountSent(uint32_t session_id, uint32_t bytes, bool activate);
  void FlushSentCounts();
  bool SendPingAck(const uint8_t* payload);
  bool ApplyInitialWindow(uint32_t value);
  // Takes a parked request out of the stream table for an auth answer.
  std::unique_ptr<RequestServerReply> TakeAuthRequest(uint64_t request_id);
  // Drops what an erased stream still has registered.
  void ReleaseRegistrations(uint32_t stream, ServerStream& entry);
  bool TakeHeldResetToken();

  // HEADERS blocks encoded straight into the output buffer.
  uint8_t* BeginHeaders(uint8_t*& position);
  bool EncodeHeader(uint8_t*& position, std::string_view name, std::string_view value);
  bool EncodeCommonHeaders(uint8_t*& position, std::string_view status);
  bool EncodeCorsHeaders(uint8_t*& position, std::string_view origin);
  uint32_t EndHeaders(uint8_t* start, uint8_t* position, uint32_t stream, bool end_stream);
  bool WriteOptionsHeaders(OptionsServerReply& reply);
  bool WriteHeaderReplyHeaders(HeaderServerReply& reply);
  bool WriteMemoryHeaders(MemoryServerReply& reply);
  bool WriteMemoryReply(MemoryServerReply& reply, bool& wrote, bool& window_blocked);
  // The DATA bytes one frame may carry now: the free output up to one TLS
  // record and the frame size limit (0: no room).
  uint64_t DataFrameRoom() const;
  // Up to wanted bytes of the connection and stream windows, taken;
  // window_blocked when they gave less.
  uint64_t TakeSendWindow(ServerStream& reply, uint64_t wanted, bool& window_blocked);
  // What the write added since held, into the access log and the viewer's traffic.
  void CountReplyBytes(BaseServerStreamReply& reply, uint32_t held, uint32_t session_id, bool activate, bool& wrote);
  // Windows of a fragmented or growing item: 0 send up to end, 1 fail
  // the stream, 2 parked (waits for the cache).
  int PrepareFragmentWindow(MemoryServerReply& reply, uint64_t position, uint64_t& end);
  int PrepareProgressiveWindow(MemoryServerReply& reply, uint64_t position, uint64_t& end);
  int GetMissingFragment(MemoryServerReply& reply, uint32_t index, uint8_t*& mapping);
  void ParkMemoryReply(MemoryServerReply& reply, int32_t wait_state);
  // Submits a continuation's parked memory reply again.
  bool ResumeParkedReply(RequestPtr continuation);
  bool WriteFileHeaders(FileServerReply& reply);
  bool WriteFileReply(FileServerReply& reply, bool& wrote, bool& window_blocked);
  bool FailFileReply(const FileServerReply& reply);
  // The viewer of a file reply was terminated or denied (checked at most
  // once every 3 seconds per connection).
  bool IsClientDenied(const FileServerReply& reply);
  // Local VOD steps.
  bool SendPretransmuxedPlaylist(RequestPtr reply, bool master, bool master_fmp4, bool media, bool subtitle,
                                 const std::string& file);
  bool SendPretransmuxedManifest(RequestPtr reply, const std::string& file);
  bool SendSmilPlaylist(RequestPtr reply, const VodRoot& root, const std::string& smil_path, bool fmp4);
  bool SetDashLocation(RequestServerReply& reply, bool numbered);
  // Reserves and asks for the remote sources of a SMIL set not cached
  // yet (one observation each); false after a refused fetch, with nothing
  // left registered.
  bool RequestSmilSources(RequestServerReply& reply, const DashSmilInfo& smil);
  void DropRequiredItems(RequestServerReply& reply);
  // Which ad rules apply to a VOD name (http2_vod_ads.cpp): 0 go on (the
  // rules, if any, are in the request's vod_ads); 1 the viewer's session
  // rules are being asked for (WaitForSessionRulesRequest); 2 refused
  // (404). masters: master playlists are rewritten too (pre-packaged).
  int PrepareVodAds(RequestServerReply& reply, const std::string& file, bool masters);
  static bool HasVodAdRules(const RequestServerReply& reply);
  // The name is answered with ads: a cache key of its own.
  static bool IsVodAdsMarked(const RequestServerReply& reply);
  // The viewer's ads context the request found (none: null).
  static const std::shared_ptr<AdsHlsContext>& VodAdsViewer(const RequestServerReply& reply);
  // Parks the request until its session rules are answered, then runs its
  // VOD handler (remote: the storage one) again.
  bool WaitForSessionRulesRequest(RequestPtr reply, bool remote);
  bool ResumeVodAdsRules(uint32_t stream);
  // The build's waits, by stream: a content and its timer, an ad playlist
  // (shared with the ad chunks' playlist waits), the session rules.
  class VodAdsHost;
  struct VodAdsWait {
    std::string content;
    int64_t timer = -1;
    std::string playlist;
    bool rules = false;
    bool remote = false;
    uint32_t rules_session = 0;
  };
  bool WaitForVodAdContent(uint32_t stream, const std::string& content_id, int32_t seconds);
  void DropVodAdContentWait(uint32_t stream);
  bool WaitForVodAdPlaylist(uint32_t stream, const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist);
  void DropVodAdPlaylistWait(uint32_t stream);
  void DropVodAdsWait(uint32_t stream);
  // The wait ended (timed_out: the content's timer fired): the build goes on.
  bool ResumeVodAds(uint32_t stream, int64_t now, bool timed_out);
  int64_t AdsNow() const { return current_time_ > last_event_time_ ? current_time_ : last_event_time_; }
  // 304 when If-Modified-Since covers the file's last write.
  bool NotModifiedSince(const RequestServerReply& reply, const std::string& file) const;
  // A memory or file reply: its first frames when the output is free, else
  // its entry for the scheduler.
  bool StartBodyReply(std::unique_ptr<BaseServerStreamReply> reply);
  bool WriteBodyReply(BaseServerStreamReply& reply, bool& wrote, bool& window_blocked);
  // One scheduler step of a memory or file reply; false ends the connection.
  // stop: the run ends here (output left unsent, or the reply continues next).
  bool ScheduleBodyReply(std::map<uint32_t, std::unique_ptr<ServerStream>>::iterator& entry, bool& stop);

  bool ProcessFrames();
  bool DispatchFrame();
  bool OnHeadersFrame();
  bool OnDataFrame();
  bool OnPriorityFrame();
  bool OnRstStreamFrame();
  bool OnPingFrame();
  bool OnGoawayFrame();
  bool OnWindowUpdateFrame();
  bool OnStreamWindowUpdate(uint32_t stream, uint32_t increment);
  bool StoreRequestHeader(const uint8_t* name, uint32_t name_length, const uint8_t* value, uint32_t value_length);
  // Routes one request without body: answers, parks or resets its stream.
  bool ProcessRequest(uint32_t stream, uint32_t header_bytes);
  // Runs the handler of the request's route kind and origin.
  bool DispatchRequest(std::unique_ptr<RequestServerReply> reply, const std::string& origin_base,
                       const std::string& origin_path, bool no_session_parameter);
  bool SendEmptyWebVtt(std::unique_ptr<RequestServerReply> reply);

  // Live HLS and DASH (route kinds 3 and 4). Each takes the request; it
  // answers it or parks it in the stream table under one registration.
  // What a request waiting for its live stream renders on a re-check.
  enum LivePlaylistKind : int32_t { kLiveMaster = 0, kLiveChunks = 1, kLiveFmp4Video = 2, kLiveFmp4Audio = 3 };
  struct LiveWait {
    std::string app;
    std::string stream;
    int32_t kind = kLiveMaster;
  };
  bool ProcessLiveStreamRequest(RequestPtr reply);
  bool ProcessLiveHlsRequest(RequestPtr reply, const std::string& decoded);
  bool ProcessLiveDashRequest(RequestPtr reply, const std::string& decoded);
  bool ProcessLiveChunkRequest(RequestPtr reply);
  // Advertisement chunks (http2_ads.cpp), as over HTTP/1.x: served from the
  // cache, or made by the adtmux threads into the item this request
  // reserved once the chunk's ad playlist is built. Requests of one
  // connection that wait for one playlist share its registration.
  bool ProcessLiveAdChunkRequest(RequestPtr reply);
  // VOD routes: the chunk's break is looked up in the viewer's "vod" table.
  bool ProcessVodAdChunkRequest(RequestPtr reply);
  // A name no chunk is made for unless its time was listed to the viewer
  // (IsAdChunkNameServable; viewer's table, null: no viewer): the caller
  // answers 404.
  bool IsUnlistedAdChunk(RequestServerReply& reply, const AdsHlsContext* viewer, const std::string& table);
  void AttachAdReport(RequestServerReply& reply, const std::shared_ptr<AdsHlsContext>& context,
                      const std::string& table, const std::string& app, const std::string& stream);
  bool RequestAdChunk(RequestPtr reply);
  bool ContinueAdChunkRequest(RequestPtr reply, const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist);
  bool QueueAdChunkJob(RequestPtr reply, const AdChunkName& name,
                       const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist, const std::string& key);
  // Parks reply (taken) until the playlist is built; false, reply left
  // with the caller, when the worker refused the registration.
  bool WaitForAdsPlaylist(RequestPtr& reply, const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist);
  // The stream's request taken back out of the playlist's wait.
  RequestPtr StopWaitingForAdsPlaylist(const std::string& playlist_id, uint32_t stream);
  // Per-viewer chunk lists (http2_ads.cpp): a list that answered 2 with ad
  // work named in ads_list_ parks its request (taken) on that work; false
  // (reply left) when nothing was named.
  bool WaitForAdsWork(RequestPtr& reply, const std::string& app, const std::string& stream, bool& ok);
  // The stream's list wait ends (its registrations go) and the list is
  // rendered again.
  bool ResumeAdsList(uint32_t stream, int64_t now);
  void DropAdsListWait(uint32_t stream);
  bool AnswerLiveCacheItem(RequestPtr reply, CacheItemRef item);
  bool AnswerLiveSegment(RequestPtr reply, std::vector<uint8_t>& bytes, bool video);
  // master/manifest: 0 rendered, 1 unknown (404), 2 not ready, -1 failed (500).
  int RenderLiveMaster(RequestServerReply& reply, const std::string& app, const std::string& stream, std::string& body);
  int RenderLiveManifest(RequestServerReply& reply, const std::string& app, const std::string& stream,
                         std::string& body);
  bool PrepareBlockingReload(RequestServerReply& reply, const std::string& app, const std::string& stream, bool video,
                             uint16_t& status, std::unique_ptr<HlsSequencePartCondition>& slot);
  // A list of 0 is in body, or in shared when it is the stream's one
  // rendering for viewers without a query (body then stays empty).
  int RenderLiveChunkList(RequestServerReply& reply, std::string& body, std::shared_ptr<const std::string>& shared,
                          const std::string& app, const std::string& stream, const std::string& query,
                          uint16_t& status, std::unique_ptr<HlsSequencePartCondition>* slot);
  int RenderLiveFmp4ChunkList(RequestServerReply& reply, std::string& body, std::shared_ptr<const std::string>& shared,
                              const std::string& app, const std::string& stream, const std::string& query, bool video,
                              uint16_t& status, std::unique_ptr<HlsSequencePartCondition>* slot);
  // 200 with a rendered list: shared when set (sent from it), else body.
  bool SendLiveListReply(const RequestServerReply& request, std::string body,
                         std::shared_ptr<const std::string> shared);
  bool WaitForLiveStream(const std::string& app, const std::string& stream, RequestPtr reply, int32_t kind);
  bool WaitForCondition(RequestPtr reply, std::unique_ptr<IHighFrequencyConditionChecker> checker);
  // still_waiting: the request was parked again.
  bool ResumeLivePlaylistRequest(RequestPtr reply, const LiveWait& wait, int64_t now, bool& still_waiting);
  void StopObservingLiveStream();
  // Registers the stream for the key (the first one registers the
  // connection with the worker); false when the worker refuses.
  bool ObserveCacheItem(const std::string& key, uint32_t stream);
  void UnobserveCacheItem(const std::string& key, uint32_t stream);
  void ForgetCacheKey(const std::string& key);
  // Takes a parked request out of the stream table; null when the entry is
  // gone or holds no request.
  RequestPtr TakeParkedRequest(uint32_t stream);
  void Park(RequestPtr reply);
  bool SendHlsKey(std::unique_ptr<RequestServerReply> reply);
  bool SendThumbnail(std::unique_ptr<RequestServerReply> reply, bool jpeg);
  // Handlers that come later: the stream is reset with HTTP_1_1_REQUIRED
  // and the client repeats the request over HTTP/1.1.
  bool ReferToHttp11(const RequestServerReply& reply);
  bool SendRedirect(uint32_t stream, const AccessLogEntry& entry, std::string_view origin, const std::string& host,
                    bool https, const std::string& path);
  std::string GetClientAddress() const;
  void FillAccessLogEntry(AccessLogEntry& entry, const std::string& client_address, uint32_t bytes_received,
                          int32_t status) const;
  static bool IsCrossDomainPolicyFile(std::string_view path);
  static bool IsFakeMpegtsPlaylist(std::string_view path);

  OS::ISelector* selector_;
  PeerSocket socket_;
  int fd_;
  Http2IoSeam* seam_;
  SessionTable* sessions_;
  SessionManager* session_manager_;
  IUrlMapper* url_mapper_;
  DataCache* cache_;
  AdvertisingPlaylistCache* ads_playlists_;
  IAdvertisingChunkMaker* ads_chunks_;
  // Ad playlists waited for, by id: the playlist and the waiting streams.
  struct AdsPlaylistWait {
    std::shared_ptr<IObservableAdvertisingPlaylist> playlist;
    std::set<uint32_t> streams;
  };
  std::map<std::string, AdsPlaylistWait> ads_playlist_waits_;
  IHlsSessionChunklists* ads_chunklists_;
  // Per-viewer chunk lists waiting for ad work, by stream; the
  // connection's registrations with the worker (contents and rules
  // counted by waiting stream).
  struct AdsListWait {
    std::string app;
    std::string stream;
    std::string content;
    std::shared_ptr<IObservableAdvertisingTransmuxerRequest> job;
    bool playlist = false;
    bool rules = false;
    uint32_t rules_session = 0;
    int64_t timer = -1;
  };
  std::map<uint32_t, AdsListWait> ads_list_waits_;
  std::map<std::string, int> ads_content_observed_;
  std::map<uint32_t, int> ads_rules_observed_;
  std::map<int64_t, uint32_t> ads_timers_;
  IAdvertisingVodPlaylists* ads_vod_;
  std::map<uint32_t, VodAdsWait> vod_ads_waits_;
  // The last per-viewer rendering's request, read right after it.
  SessionChunklistRequest ads_list_;
  WorkerThread* worker_;
  bool whip_;

  uint32_t state_ = kReadingPreface;
  int64_t last_event_time_ = 0;
  uint64_t last_stream_check_time_ = 0;
  int64_t last_ppv_check_ = 0;
  uint32_t output_offset_ = 0;
  bool write_events_on_ = false;
  // Inside an event: TLS records gather and leave at its end.
  bool gathering_ = false;
  // Write events stay on only for TLS bytes still held: off once they left.
  bool write_events_for_held_ = false;
  SocketBuffer input_;
  uint32_t input_offset_ = 0;
  bool read_done_ = false;
  // The last read of this event found the socket empty.
  bool input_blocked_ = false;
  bool streams_pending_ = false;
  FrameHeader frame_;
  std::map<uint32_t, PendingPostRequest> pending_posts_;
  bool settings_ack_received_ = false;
  uint32_t encoder_table_size_ = kHeaderTableSize;
  uint32_t header_table_size_ = kHeaderTableSize;
  uint32_t max_frame_size_ = kMaxFrameSize;
  uint32_t peer_initial_window_ = 65535;
  uint64_t send_window_ = 65535;
  bool blocked_on_connection_window_ = false;
  uint32_t max_concurrent_streams_ = kMaxConcurrentStreams;
  uint32_t max_header_list_size_ = kMaxHeaderListSize;
  uint64_t receive_window_ = 65535;
  uint64_t pending_window_increment_ = 0;
  RequestHeaders request_;
  std::map<uint32_t, std::unique_ptr<ServerStream>> streams_;
  std::map<uint64_t, uint32_t> auth_requests_;
  std::map<int64_t, uint32_t> condition_checkers_;
  SocketBuffer output_;
  HpackEncoder encoder_;
  uint32_t goaway_code_ = 0;
  bool goaway_pending_ = false;
  uint32_t dropped_bytes_ = 0;
  uint32_t next_stream_id_ = 1;
  uint64_t unknown_stream_resets_ = 0;
  int64_t held_reset_tokens_ = kHeldResetBurst;
  // DATA frames the scheduler wrote in this writable event.
  uint32_t frames_this_event_ = 0;
  int64_t held_reset_refill_time_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pending_resets_;
  uint32_t pending_settings_acks_ = 0;
  PingQueue ping_queue_;
  std::string peer_address_;
  // The now of the notification a resumed request runs in.
  int64_t current_time_ = 0;
  // Live waits: one observed stream for the whole connection.
  std::map<uint32_t, LiveWait> live_waits_;
  std::string observed_live_key_;
  int observed_live_kind_ = 0;
  // Cache waits: streams by key, one worker registration per key.
  std::map<std::string, std::set<uint32_t>, std::less<>> cache_waits_;
  // Scratch of the notifications, reused.
  std::vector<uint32_t> wait_scratch_;
  struct SentCount {
    uint32_t session_id;
    uint32_t bytes;
    bool activate;
  };
  std::vector<SentCount> sent_counts_;
};

// The factory the HTTP worker asks for the session of a connection that
// chose "h2" (see http2_upgrade.h); programs register it with
// SetHttp2SessionFactory.
ISession* MakeHttp2Connection(int64_t now, UpgradeToHttp2Context& context, WorkerThread& worker);
