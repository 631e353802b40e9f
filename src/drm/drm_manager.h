#pragma once
// The process-wide DRM manager: the protections of "drm.conf" and the
// panel's default HLS key, the key lists of protected streams, and the
// answers the packagers ask for per track (CENC) and per HLS chunk
// (AES-128).
//
// Lock order: a caller may hold a stream's lock when it calls in. The load
// lock (drm.conf cache) is taken before the main lock, and files are read
// and parsed outside the main lock so that chunk encryption never waits for
// a disk. Key-server requests are queued on the requests processor under
// the main lock (its queue lock comes second); key observers are called
// under the main lock and only record the news for their own thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unordered_map>

#include "core/client/url_request.h"
#include "core/seams/vod_drm.h"
#include "drm/cenc_encryption.h"
#include "drm/drm_settings.h"

struct VcasHttpRequest;

class Server;
class SocketBuffer;
struct CencSegmentParams;

// What a protected init segment is made with.
struct CencInitParams {
  uint32_t scheme = 0;  // 'cenc' or 'cbcs'
  std::vector<uint8_t> pssh;
  std::vector<uint8_t> key_id;       // 16 bytes, or empty
  std::vector<uint8_t> constant_iv;  // 16 bytes, or empty
};

// One track of a stream's output, as a packager asks about it.
struct CencParamsRequest {
  uint32_t hls_fmp4 = 0;  // 0 DASH, 1 HLS fMP4
  bool is_video = false;
  std::string app;
  std::string stream;
  uint64_t width = 0;  // video only
  uint64_t height = 0;
};

struct CencInitResult {
  bool is_protected = false;
  // Protected, but the key is not there yet: the track waits.
  bool failed = false;
  // Failed for good: the key this output needs (FairPlay's, for fMP4 HLS)
  // is not one the protection gives. The output cannot be served.
  bool unsupported = false;
  std::shared_ptr<const CencInitParams> params;
};

// What a protected media segment is encrypted with (copied into the track's
// fragmenter at each segment close).
struct CencSegmentParams {
  bool enabled = false;
  uint32_t scheme = 0x63626373;  // 'cbcs' until set
  // The key does not rotate: the init segment signals it, so fragments carry
  // no sample group and no pssh of their own.
  bool constant_key = false;
  std::vector<CencKey> keys;  // the first one is used; empty: written clear
  // The IV block: 'cenc' counter start or 'cbcs' constant IV; absent: the
  // fragmenter draws a random one.
  std::optional<Cenc::Block16> iv;
  std::string pssh;  // pssh boxes for each fragment (rotating keys)
  std::string hls_key_tag;
};

struct CencSegmentResult {
  bool is_protected = false;
  // Protected, but no usable key: the segment must not be produced now.
  bool failed = false;
  // Failed for good, as CencInitResult::unsupported.
  bool unsupported = false;
  CencSegmentParams params;
};

// One content key. Key-server replies fill it; the packagers read it.
struct DrmKeyDesc {
  std::string client_url;  // key URL handed to HLS clients (VCAS)
  std::string url;  // VCAS key URL: its entry in the keys-by-URL table
  std::array<uint8_t, 16> key{};
  std::vector<uint8_t> key_id;
  std::vector<uint8_t> iv;
  std::vector<uint8_t> pssh;
  // The 'cbcs' constant IV of DASH outputs without an explicit IV: drawn
  // once, so that the init segment and every later segment agree on it.
  std::vector<uint8_t> constant_iv;
  std::string track_type;
  std::string hls_key_tag;
  uint32_t cpi = 0;  // crypto period or key position
  int32_t use_count = 0;  // key lists holding it
  bool failed = false;
  int64_t requested_at = 0;  // wall-clock seconds, 0: never
  int64_t updated_at = 0;  // 0: never updated
  int64_t last_used_at = 0;
};
using DrmKeyList = std::vector<std::shared_ptr<DrmKeyDesc>>;

// Key-server requests; the codes are those of the request records.
enum DrmRequestType : int32_t {
  kDrmRequestVcasCreateAsset = 0,
  kDrmRequestVcasCreateKey = 1,
  kDrmRequestVcasGetKey = 2,
  kDrmRequestVcasCpix = 3,
  kDrmRequestWidevine = 4,
  kDrmRequestEzDrm = 5,
  kDrmRequestPallyCon = 6,
  kDrmRequestKeyOs = 7,
  kDrmRequestSigmaDrm = 8,
  // A VCAS VEI key fetched by URL (the reply is the key itself).
  kDrmRequestVcasVeiKey = 9,
};
// "PallyCon", "EzDRM", ...; "<<unexpected DRM request type=N>>" otherwise.
std::string DrmRequestTypeName(int32_t type);

// A key-server request in flight, under its request id.
struct DrmRequestDesc {
  int32_t type = 0;
  std::string stream_name;  // the key-list name
  std::string content_id;
  std::string resource_id;
  std::string site_id;
  uint64_t key_position = 0;
  uint32_t first_cpi = 0;
  uint32_t cpi_count = 0;
  // The request URL with its credentials masked, for log lines.
  std::string log_url;
  // Why it failed, as the requests processor said (OnRequestFailureReason).
  std::string failure;
};

// The URL with the values of the query keys u and p (and, with
// mask_last_segment, the last path component) replaced by "***".
std::string MaskDrmUrl(const std::string& url, bool mask_last_segment);
// Bytes outside RFC 3986's unreserved characters (and '/' unless
// keep_slash is false) as %XX.
std::string PercentEncodeDrm(const std::string& text, bool keep_slash = true);

// What turns a clear fMP4 init or media segment into a protected one; live
// packaging provides it (installed at start-up), so the manager does not
// link the packagers. Null: the conversion failed.
class ICencSegmentConverter {
 public:
  virtual ~ICencSegmentConverter() = default;
  virtual std::shared_ptr<std::vector<uint8_t>> MakeVideoInit(const uint8_t* data, uint32_t size,
                                                              const CencInitParams& params) = 0;
  virtual std::shared_ptr<std::vector<uint8_t>> MakeAudioInit(const uint8_t* data, uint32_t size,
                                                              const CencInitParams& params) = 0;
  // init: the clear video init segment, for the parameter sets (may be null).
  virtual std::shared_ptr<std::vector<uint8_t>> MakeMedia(bool video, const uint8_t* data, uint32_t size,
                                                          const uint8_t* init, uint32_t init_size,
                                                          const CencSegmentParams& params, uint32_t codec) = 0;
};

// Whole seconds of CLOCK_MONOTONIC: crypto periods are counted on it.
int64_t MonotonicSeconds();

// The key route's path test: the last component is exactly "hls.key" or
// "hls_N.key" (ParseHlsKeyPath), with no query.
bool IsHlsKeyRequestPath(const std::string& path);

class DrmManager final : public IUrlRequestor {
 public:
  // Tests make their own; the server uses the one instance.
  DrmManager() = default;
  ~DrmManager() override = default;
  static DrmManager& Instance();

  // Where key-server requests go: the server's requests processor (set at
  // start-up, before any stream registers), or a processor of its own.
  void SetServer(Server* server);
  void SetRequestsProcessor(IUrlRequestHandler* processor);
  // The converter of stored segments (VOD, DVR); null: they are refused.
  void SetCencConverter(ICencSegmentConverter* converter);
  // Whole seconds of the monotonic clock (crypto periods) and of the wall
  // clock (key ages); null puts the system clock back.
  using SecondsClock = std::function<int64_t()>;
  void SetClocksForTesting(SecondsClock monotonic, SecondsClock wall);

  // IUrlRequestor: key-server replies and failures, on the processor's
  // thread.
  void OnRequestProcessed(int32_t method, const std::string& url, uint64_t range_from, uint64_t range_to,
                          HttpResponseParser& response, uint64_t request_id,
                          std::shared_ptr<PeerSocket> connection) override;
  void OnRequestFailed(int32_t method, const std::string& url, HttpResponseParser* response, uint64_t request_id,
                       std::shared_ptr<PeerSocket> connection) override;
  void OnRequestFailureReason(uint64_t request_id, const std::string& reason) override;

  // drm.conf. ParseConfig reads text only (KeyOS files through read_file).
  // LoadConfigFile keeps the last parsed table with the file's write time
  // and parses again only when the time changed or a path is given; an
  // empty path means the default one. A missing file (or no default path)
  // gives !required and leaves out unchanged.
  static bool ParseConfig(std::istream& in, const std::string& file_name, DrmProtectionTable& out,
                          const DrmFileReader& read_file = ReadDrmTextFile);
  bool LoadConfigFile(DrmProtectionTable& out, bool required, const std::string& path);
  // Loads and installs the default drm.conf; false (logged) keeps the
  // active protections, and error (when given) receives what was wrong
  // ("file:line: reason", or the file that cannot be read).
  bool LoadDrmConf(bool required, std::string* error = nullptr);
  // What the last load found wrong; empty after a good one.
  std::string GetLastLoadError();
  // Installs table, keeping the keys of applications whose key server did
  // not change in a way that makes them wrong.
  void ReplaceProtections(const DrmProtectionTable& table);
  // Why table may not replace the protections now (empty: it may): an
  // application with live streams would lose its protection or change its
  // DRM type, or its new fixed key would be served at the old key's
  // key_url while chunks under the old key are still listed.
  std::string RefusedReload(const DrmProtectionTable& table) const;
  // The panel's "HlsDRMSettings": a 24-character Base64 key becomes the
  // default key for applications without a group; then drm.conf is read
  // again (path empty: the default one). A change or removal of the key
  // while applications using it have live streams is refused with one
  // line and its hash not taken (the panel delivers it again).
  void ApplyHlsDrmSettings(const std::string& hash, const std::string& key, const std::string& url,
                           const std::string& path);
  std::string GetSettingsHash() const;
  // The "HlsDRMSettings" member of rules.conf.
  void ToJson(std::ostream& out) const;

  // The protection of the application before the first '/' of name;
  // null when none.
  std::shared_ptr<const DrmProtectionDesc> FindProtection(const std::string& name) const;
  // Removes the key lists of app and of its streams.
  void DropApplicationKeys(const std::string& app);
  // Key-server replies hand their keys in here under the key-list name;
  // the keys of a URL already listed are shared.
  void InstallStreamKeys(const std::string& name, DrmKeyList keys);
  bool HasStreamKeys(const std::string& name) const;

  // The key and IV of an HLS AES-128 chunk already encrypted by this
  // server (re-used chunks are decrypted with it). False when the key of a
  // VCAS application is not there; true with encrypted false when the
  // chunk is clear.
  bool LookupAes128Key(const std::string& app, const std::string& stream, uint64_t sequence, uint64_t duration_ms,
                       uint8_t key[16], uint8_t iv[16], bool& encrypted, std::string* client_url) const;
  bool DecryptAes128Chunk(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t sequence,
                          bool& encrypted, const std::string& app, const std::string& stream, uint64_t duration_ms);

  // protocols: the stream's output bits (HLS 1, 2, 4, DASH 256); 0 for a
  // stream without lists (RTMP only), which a reload still reaches.
  void RegisterStream(const std::string& app, const std::string& stream, uint32_t protocols);
  void UnregisterStream(const std::string& app, const std::string& stream);
  void GetCencInitParams(const CencParamsRequest& request, CencInitResult& result);
  void GetCencSegmentParams(const CencParamsRequest& request, CencSegmentResult& result);
  // True with encrypted clear when the stream needs no AES-128; true with
  // encrypted set when output holds the encrypted bytes and key_line the
  // key URI; false when protection is required but no key is usable (or
  // the output cannot grow). chunk_start_ms picks the VCAS key position.
  bool GetAes128KeyForStream(const SocketBuffer& clear, SocketBuffer& output, uint64_t sequence, bool& encrypted,
                             const std::string& app, const std::string& stream, uint64_t chunk_start_ms,
                             std::string& key_line);
  // The same for clear bytes given as (data, size).
  bool GetAes128Key(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t sequence, bool& encrypted,
                    const std::string& app, const std::string& stream, uint64_t chunk_start_ms,
                    std::string& key_line);
  // The 16-byte key served at "hls.key" for name's application: its fixed
  // hls_aes128 key, or the panel default key when that has no URL of its
  // own. False otherwise (the route answers 404).
  // version: that of the key URI asked for (0 "hls.key", N "hls_N.key"):
  // a new fixed key gets a URI of its own, and the one it replaced still
  // answers at its old URI while chunks under it may be listed.
  bool GetHlsKey(const std::string& name, uint8_t key[16], uint32_t version = 0) const;

  // What the playlists and the VOD/DVR packagers ask. The key URI of the
  // playlist's key line (empty: no key line).
  bool IsHlsAes128Enabled(const std::string& name) const;
  std::string GetHlsKeyUrl(const std::string& name) const;
  bool IsKeyServerProtected(const std::string& app) const;
  // The stream is served with common encryption (VOD fMP4 and DASH): its
  // keys are set up (requested once) and true returned.
  bool EnsureStreamProtection(const std::string& app, const std::string& stream);
  // True for CPIX key servers; tag receives the FairPlay key line of the
  // stream's single key when there is one, and is left alone otherwise.
  bool IsCpixProtected(const std::string& app, const std::string& stream, std::string& tag) const;
  // False: no key-server protection, the keys are there, or they failed for
  // good (the caller then fails its segment). True: observer is told once,
  // under "app/stream", when they arrive or fail (set-up started when
  // needed).
  bool RequestMissingKeys(const std::string& app, const std::string& stream, IDrmKeysObserver* observer);
  // Drops the key lists of streams that are not live and whose keys all
  // went unused for 1800 s. now: wall-clock seconds, 0 for the clock.
  void CleanupKeys(int64_t now = 0);

  // One-shot waiters for a key list (called at most once each, with the
  // main lock possibly held: they must not call back in).
  void AddKeyObserver(const std::string& name, IDrmKeysObserver* observer);
  void NotifyKeyObservers(const std::string& name, bool failed);
  // Marks the keys of periods first to first + count - 1 (unsigned: count 0
  // reaches every key from first on) failed and tells the observers.
  void MarkKeysFailed(const std::string& name, uint32_t first, uint32_t count);
  size_t GetKeyObserverCount(const std::string& name) const;
  // The key list of name (copies of its keys), empty when there is none.
  std::vector<DrmKeyDesc> GetStreamKeys(const std::string& name) const;
  size_t GetPendingRequestCount() const;
  // Request ids: never 0. The setter is for tests of the wrap.
  uint64_t NextRequestIdForTesting();
  void SetLastRequestIdForTesting(uint64_t value);
  // kind: 0 video init, 1 audio init, 2 video media, 3 audio media; video
  // codec 1 H.264, 2 H.265, 0 other. Null: keys or parameters missing.
  std::shared_ptr<std::vector<uint8_t>> encryptCencChunk(const std::string& app, const std::string& stream,
                                                         const uint8_t* data, uint32_t size, int kind,
                                                         const uint8_t* init, uint32_t init_size, bool hls,
                                                         int video_codec);

  // A protected stream whose key is not there yet (key server down,
  // refusing or answering nonsense): its protected lists and segments are
  // answered 503 until the key comes. Costs one atomic load while no
  // stream waits.
  bool IsKeyPending(const std::string& app, const std::string& stream) const;
  // The same for stored DASH (the DVR window): true while the stream's
  // key-server key is not usable, the wait told and the key asked for
  // (again, when it failed) as a live packager would.
  bool IsCencKeyMissing(const std::string& app, const std::string& stream);
  // Outputs an application's protection cannot cover: MPEG-TS HLS under a
  // key server (its CENC/CBCS keys are never handed out on the key route),
  // DASH under the AES-128 kinds (VCAS HLS, hls_aes128), and under every
  // kind the outputs no DRM type encrypts (RTMP and RTSP playback,
  // continuous MPEG-TS over HTTP, Icecast, KWIQ websocket, live and DVR
  // thumbnails, the MPEG-TS outputs of "UDPSenderSettings" (UDP, SRT),
  // re-publishing to other servers and the DVR's MP4 export).
  // True refuses the output; the first refusal per application and output
  // since the settings last changed is logged (tell false: not logged, for
  // the running sessions and jobs that ask again after a reload, which
  // said itself what it ends).
  enum ProtectedOutput {
    kOutputHlsTs = 0,
    kOutputDash = 1,
    kOutputRtmp = 2,
    kOutputRtsp = 3,
    kOutputMpegts = 4,
    kOutputIcecast = 5,
    kOutputKwiq = 6,
    kOutputThumbnail = 7,
    kOutputDvrThumbnail = 8,
    kOutputMpegtsSender = 9,
    kOutputRepublish = 10,
    kOutputDvrExport = 11,
  };
  bool RefusesOutput(const std::string& app, const std::string& stream, ProtectedOutput output, bool tell = true);

  bool IsStreamRegistered(const std::string& app, const std::string& stream) const;
  size_t GetRegisteredStreamCount() const;

 private:
  // Under mutex_.
  // The key-list name: "app/stream", or "app" when the protection shares
  // one list among its streams.
  static std::string KeyListName(const DrmProtectionDesc& protection, const std::string& app,
                                 const std::string& stream);
  void SetupStreamProtectionLocked(const std::string& app, const std::string& stream, uint32_t protocols);
  uint64_t NextRequestIdLocked();
  // The wait of a stream ("app/stream") for its key: one line when it
  // starts, one when the key of its list (name) arrives. A failed key is
  // asked again, at most every 2 s, while a packager still wants it.
  void NoteKeyMissingLocked(const std::string& app, const std::string& stream);
  // A key-server attempt for the key list name failed (url masked, reason
  // in words): the first failure of a run is one error line naming both,
  // then one line a minute while the failures go on, each attempt at
  // verbose; the key's arrival ends the run (NoteKeyArrivedLocked).
  void NoteKeyFailureLocked(const std::string& name, const std::string& type, const std::string& url,
                            const std::string& reason);
  // How long a failed key waits before it is asked again: 2 s after the
  // first failure of a run, doubling up to 10 s while it lasts.
  int64_t KeyRetryDelayLocked(const std::string& name) const;
  // Whether a failed key of the list name, last asked for at asked_at
  // (wall-clock seconds), is asked again now: the one pace of every
  // key-server kind (a clock set back since waits for it).
  bool KeyRetryDueLocked(const std::string& name, int64_t asked_at) const;
  // A key-server attempt failed: told (NoteKeyFailureLocked) and the keys
  // of the periods first..first+count-1 (count 0: all) fail; nothing is
  // sent again at once, the packagers still wanting the key ask again at
  // the pace of KeyRetryDueLocked.
  void FailKeyRequestLocked(const std::string& name, int32_t type, const std::string& url, const std::string& reason,
                            uint32_t first, uint32_t count);
  void NoteKeyArrivedLocked(const std::string& name);
  void NoteVcasKeyArrivedLocked(const DrmKeyDesc& key);
  void RetryFailedKeyLocked(const DrmProtectionDesc& protection, const std::string& app, const std::string& stream,
                            const std::string& name);
  bool IsWaitingLocked(const std::string& name) const;
  IUrlRequestHandler* RequestsProcessor() const;
  void MarkKeysFailedLocked(const std::string& name, uint32_t first, uint32_t count);
  void ReleaseKeysLocked(const DrmKeyList& keys, const std::string& name, const char* reason);
  int64_t MonotonicNowLocked() const;
  int64_t WallNowLocked() const;
  // The key of a track: the single CPIX key, or the Widevine key of the
  // track type (with rotation: of the current crypto period, asking for the
  // current and the next one as needed and dropping past ones).
  std::shared_ptr<DrmKeyDesc> SelectKeyLocked(const std::string& name, const DrmProtectionDesc& protection,
                                              DrmKeyList& keys, const CencParamsRequest& track);
  // A Widevine key received, or asked for recently enough not to be asked
  // again now (a failed one at the pace of KeyRetryDueLocked).
  bool IsWidevineKeyFreshLocked(const std::string& name, const DrmKeyDesc& key) const;
  void RemoveExpiredKeysLocked(const std::string& name, uint32_t cpi, DrmKeyList& keys);
  // Appends waiting keys for the periods of first..first+count-1 that the
  // list lacks and sends the request.
  void RequestWidevineKeysLocked(const DrmProtectionDesc& protection, const std::string& name, uint32_t first,
                                 uint32_t count, DrmKeyList& keys);
  void ApplyWidevineReplyLocked(const DrmRequestDesc& request, int status, const uint8_t* body, size_t length,
                                uint64_t request_id);
  // VCAS HLS keys: one per key position, shared by URL.
  void SetupVcasKeysLocked(const DrmProtectionDesc& protection, const std::string& stream, const std::string& name);
  // failed_only: only the keys that failed, for a packager still waiting
  // (a key whose request is under way is not asked twice); name is the
  // list's, for the failure lines and the pace.
  void RefreshVcasKeysLocked(const DrmKeyServerDesc& server, const std::string& name, DrmKeyList& keys,
                             bool failed_only = false);
  // POSTs a built VCAS request with the encoder token and files desc
  // under its request id; false (told as a failed attempt) when not sent.
  bool SendVcasPostLocked(const DrmKeyServerDesc& server, VcasHttpRequest built, DrmRequestDesc desc);
  void SendVcasCreateAssetLocked(const DrmKeyServerDesc& server, const std::string& site_id, const std::string& name,
                                 const std::string& asset_id);
  bool SendVcasCreateKeyLocked(const DrmKeyServerDesc& server, const std::string& site_id, const std::string& name,
                               const std::string& asset_id, uint64_t position);
  void ApplyVcasCreateAssetReplyLocked(const DrmRequestDesc& request, const std::string& url, const uint8_t* body,
                                       size_t length);
  void ApplyVcasKeyReplyLocked(const DrmRequestDesc& request, const std::string& url, const uint8_t* body,
                               size_t length);
  // A VCAS VEI key fetch: the key of url from the body.
  void ApplyVcasVeiReplyLocked(const DrmRequestDesc& request, const std::string& url, HttpResponseParser& response);
  // Whether a VCAS key is fetched now: a failed one at the pace of every
  // kind, a received one every two minutes.
  bool IsVcasKeyDueLocked(const std::string& name, const DrmKeyDesc& key) const;
  // The URL of the key a VCAS key fetch or CreateKey is for ("" when the
  // settings are gone).
  std::string VcasKeyUrlOfLocked(const DrmRequestDesc& request, const std::string& url) const;
  // The VCAS key a failed key fetch or CreateKey (request, sent to url)
  // was for fails, told as a failed attempt of its list.
  void FailVcasKeyLocked(const DrmRequestDesc& request, const std::string& url, const std::string& reason);
  void EraseKeyListLocked(const std::string& name, const char* reason);
  // The CPIX senders; a refusal is logged and nothing is remembered.
  void RequestCpixKeyLocked(int32_t type, const DrmKeyServerDesc& server, const std::string& name,
                            const std::string& content_id, const std::string& resource_id);
  void RequestEzDrmKeyLocked(const DrmKeyServerDesc& server, const std::string& name,
                             const std::string& content_id);
  void ProcessKeyServerReplyLocked(const std::string& url, HttpResponseParser& response, uint64_t request_id);
  void ApplyCpixReplyLocked(const DrmRequestDesc& request, const uint8_t* body, size_t length);
  std::shared_ptr<DrmProtectionDesc> FindProtectionLocked(const std::string& name) const;
  std::string GetHlsKeyUrlLocked(const std::string& name) const;
  void DropApplicationKeysLocked(const std::string& app);
  void ClearProtectionsLocked();
  void ReplaceProtectionsLocked(const DrmProtectionTable& table);
  // The VCAS key of a chunk; false (logged) when it is not usable.
  bool SelectVcasKeyLocked(const DrmProtectionDesc& protection, const std::string& app, const std::string& stream,
                           uint64_t duration_ms, bool touch, uint8_t key[16], std::string* client_url) const;
  // LoadConfigFile's result: 1 loaded (or nothing to load), 0 missing file
  // or no path, -1 open or parse failure. Under load_mutex_.
  int LoadConfigFileState(DrmProtectionTable& out, const std::string& path, bool path_given);
  std::string RefusedReloadLocked(const DrmProtectionTable& table) const;
  bool HasLiveStreamLocked(const std::string& app) const;
  // The output bits its live streams registered with (HLS 1, 2, 4, DASH
  // 256), with kLiveStreamMark set when it has any; 0: none.
  static constexpr uint32_t kLiveStreamMark = 0x80000000u;
  uint32_t LiveProtocolsLocked(const std::string& app) const;
  // "application 'a'" or "applications 'a' and 'b'": those without a group
  // whose live streams list MPEG-TS HLS under the default key; empty: none.
  std::string DefaultKeyUsersLocked() const;
  // The "DRM settings loaded" line of a parse that is now in force (under
  // load_mutex_).
  void LogLoadedLocked(const DrmProtectionTable& table);
  // The fixed keys of table's hls_aes128 applications: a key that changed
  // takes the next version, the one it replaced is kept (the last few).
  void NoteHlsKeysLocked(const DrmProtectionTable& table);

  // Held while drm.conf is read and parsed, around the cache below, and
  // until a loaded table is installed; taken before mutex_, which is held
  // only for the swap.
  std::mutex load_mutex_;
  std::string load_error_;
  DrmProtectionTable conf_protections_;
  int64_t conf_mtime_ = 0;
  std::string conf_parsed_path_;  // parsed by the last load, not yet said

  mutable std::mutex mutex_;
  std::string settings_hash_;
  std::string refused_key_hash_;  // a default key change refused, said once
  std::string default_key_url_;
  bool has_default_key_ = false;
  std::array<uint8_t, 16> default_key_{};
  DrmProtectionTable protections_;
  std::map<std::string, DrmKeyList> stream_keys_;
  std::map<std::string, std::shared_ptr<DrmKeyDesc>> keys_by_url_;
  std::map<std::string, uint32_t> live_streams_;  // "app/stream": output bits
  Server* server_ = nullptr;
  IUrlRequestHandler* processor_ = nullptr;
  ICencSegmentConverter* converter_ = nullptr;
  uint64_t last_request_id_ = 0;
  std::map<uint64_t, DrmRequestDesc> pending_requests_;
  SecondsClock monotonic_clock_;
  SecondsClock wall_clock_;

  struct KeyFailures {
    int64_t first_at = 0;  // wall-clock seconds
    int64_t told_at = 0;
    int64_t last_at = 0;  // the last failure
    uint32_t count = 0;
    uint32_t rounds = 0;  // of attempts, for the pace
  };
  std::map<std::string, KeyFailures> key_failures_;  // by key-list name
  std::set<std::string> key_waits_;  // "app/stream"
  std::atomic<size_t> key_wait_count_{0};
  std::set<std::pair<std::string, int>> refusals_told_;

  struct HlsKeyVersion {
    uint32_t version = 0;
    std::array<uint8_t, 16> key{};
  };
  struct HlsKeyHistory {
    HlsKeyVersion current;
    std::vector<HlsKeyVersion> retired;  // oldest first
  };
  std::map<std::string, HlsKeyHistory> hls_keys_;  // by application
  uint32_t last_hls_key_version_ = 0;
  // That of the application before the first '/' of name; null: none.
  const HlsKeyHistory* HlsKeyHistoryLocked(const std::string& name) const;

  mutable std::mutex observers_mutex_;
  std::unordered_map<std::string, std::vector<IDrmKeysObserver*>> key_observers_;
};
