#pragma once
// The camera of protocol "hls": pulls a live HLS stream (RFC 8216) over
// HTTP/1.1 or HTTPS. It follows a master playlist to one variant and at
// most one audio or video rendition, reloads the media playlists, fetches
// the new chunks one request at a time (AES-128 keys when chunks need
// them) and hands them on: MPEG-TS chunks are fed to the demultiplexer as
// they arrive, packed AAC/MP3 goes to the listener as PES packets, cue tags
// become SCTE-35 splices. The processor runs its reload timer and opens
// every new connection (HasRedirect / FollowRedirect).
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "core/http_common/http_response.h"
#include "core/net/base_session.h"
#include "core/net/peer_socket.h"
#include "mpegts/mpeg2ts_pull_player.h"
#include "mpegts/mpeg2ts_pull_url.h"

class ITimeService;

class Mpeg2tsHlsPlayer final : public Mpeg2tsPullPlayer {
 public:
  enum RequestKind : uint32_t { kPlaylist = 0, kChunk = 1, kKey = 2, kInit = 3 };
  static constexpr uint32_t kMaxRedirects = 5;
  // Anything held whole (a playlist, key, packed audio, encrypted chunk).
  static constexpr uint32_t kMaxHeldBody = 10u << 20;
  // Free room asked for before each read; MPEG-TS chunks never need more.
  static constexpr uint32_t kReadRoom = 65536;
  static constexpr uint32_t kMaxChunksPerLoad = 3;
  static constexpr uint16_t kFirstRenditionId = 256;
  static constexpr uint16_t kPackedAudioPid = 257;
  static constexpr uint16_t kSyntheticPmtPid = 4095;

  struct EncryptionAttrs {
    int32_t method = 0;  // 0 NONE, 1 AES-128
    std::string uri;
    std::string iv;
  };
  struct Cue {
    int32_t kind = 0;  // 0 date range, 1 cue out, 2 cue in, 3 splice point
    std::string value;
  };
  struct PlaylistEntry {
    std::string uri;
    std::shared_ptr<EncryptionAttrs> encryption;
    std::vector<Cue> cues;
    std::string init_url;
  };
  struct Chunk {
    std::string url;
    uint32_t sequence = 0;
    std::shared_ptr<EncryptionAttrs> encryption;
    std::vector<Cue> cues;
    std::string init_url;
    uint16_t rendition = 0;
  };
  struct Rendition {
    std::string playlist_url;
    uint32_t last_sequence = 0;
    std::string init_url;
    uint8_t stream_type = 0;
    std::vector<uint8_t> codec_config;
    bool skip = false;
    bool init_changed = false;
  };
  struct PendingRequest {
    std::string url;
    uint16_t rendition = 0;
    uint32_t kind = kPlaylist;
  };

  // time: the clock of reload times (null: the system clock).
  Mpeg2tsHlsPlayer(const UDPCameraInfo& settings, OS::ISelector* selector, const std::string& url,
                   IMpeg2TSTransportListener* listener = nullptr,
                   IMpeg2TSTransportListener* publish_listener = nullptr, ITimeService* time = nullptr);
  Mpeg2tsHlsPlayer(const UDPCameraInfo& settings, OS::ISelector* selector,
                   IMpeg2TSTransportListener* listener = nullptr,
                   IMpeg2TSTransportListener* publish_listener = nullptr);
  ~Mpeg2tsHlsPlayer() override;

  bool Open() override;
  bool FollowRedirect() override;
  bool HasRedirect() const override { return !next_url_.empty(); }
  bool IsChanged(const UDPCameraInfo& settings) const override;
  bool OnSocketEvent(uint32_t events) override;
  void Close() override;
  bool IsWaiting() const override { return wake_up_time_ > 0; }
  bool KeepsConnection() const override { return connection_kept_; }
  int64_t GetWaitTime() const override { return wake_up_time_; }
  bool OnWaitTimer() override;
  bool HasFallbackUrls() const override { return !settings_.fallback_urls.empty(); }
  uint64_t GetProgramsStamp() const override;
  void GetProgramsInfo(Mpeg2tsProgramsInfo& info) const override;
  bool TakeActivity() override;

  // The request engine's steps, public for the playlist and timing tests
  // (bodies handed in without a connection).
  void ParsePlaylist(const char* body, uint32_t size);
  void NextRequest();
  // The answer to the request the player asked for (its next url), handed
  // whole to the handler of its kind as if it had come with a
  // Content-Length.
  void DeliverWholeBody(const uint8_t* data, uint32_t size);

  const std::string& GetCurrentUrl() const { return current_url_; }
  const std::string& GetNextUrl() const { return next_url_; }
  uint32_t GetRequestKind() const { return request_kind_; }
  const std::list<Chunk>& GetChunkQueue() const { return chunks_; }
  const std::map<uint16_t, Rendition>& GetRenditions() const { return renditions_; }
  std::string GetRequestText() const { return request_text_; }
  // Bytes the receive buffer holds storage for.
  uint32_t GetReceiveCapacity() const { return receive_.Capacity(); }

 private:
  int64_t Now() const;
  bool BuildRequest();
  void OnWritable() override;
  void OnReadable() override;
  void ProcessResponseHeader();
  void ProcessPlainBody();
  void ProcessChunkedBody(bool complete);
  void CompletePlaylist(const uint8_t* data, uint32_t size);
  bool StartPlaylistRound(bool after_chunks);
  void ScheduleReload();
  void StartRequest(const std::string& url, uint32_t kind);
  bool CanReuseConnection(const std::string& url, std::string* path);
  bool ReuseConnection(const std::string& url, uint32_t kind);
  bool ResolveUrl(std::string& out, const std::string& uri);
  bool ResolveSegmentUrl(const std::string& playlist_url, const std::string& uri, std::string& out);
  // False when the player shut down.
  bool ChooseChunks(Rendition& rendition, uint16_t id, const std::vector<PlaylistEntry>& entries, uint32_t first);
  void DeliverCues(const Chunk& chunk);
  bool StoreKey(const uint8_t* data, uint32_t size);
  bool DecryptAndDeliver(const uint8_t* data, uint32_t size);
  void DeliverChunkData(const uint8_t* data, uint32_t size, bool complete);
  void ProcessPackedAudio(const uint8_t* data, uint32_t size);
  bool ProcessInitSegment(const uint8_t* data, uint32_t size);
  // Asks the listener for the PIDs to follow when the stream wants it or
  // the rendition's initialization segment changed.
  void UpdateFmp4Programs(uint16_t id, Rendition& rendition);
  void ProcessFmp4Segment(const uint8_t* data, uint32_t size, uint16_t id, Rendition& rendition, bool video);
  bool ParseId3Frames(const uint8_t* frames, uint32_t size, int64_t& pts);
  void DeliverPackedMp3(int64_t pts, const uint8_t* data, uint32_t size);
  uint64_t CollectStreamTypes(Mpeg2tsTypeMap* types) const;
  std::string Masked(const std::string& url) const { return MaskUrlCredentials(url); }

  ITimeService* time_;
  std::string configured_url_;
  std::string current_url_;
  PullUrlParts url_;
  SocketBuffer request_{4096, 16384};
  SocketBuffer receive_{kReadRoom, kMaxHeldBody};
  SocketBuffer decrypted_{524288, kMaxHeldBody};
  HttpResponseParser parser_;
  std::string request_text_;
  std::string next_url_;
  uint32_t redirect_count_ = 0;
  uint32_t request_kind_ = kPlaylist;
  int64_t wake_up_time_ = 0;
  uint32_t remaining_body_ = 0;
  std::list<Chunk> chunks_;
  std::map<uint16_t, Rendition> renditions_;
  std::list<std::string> key_order_;
  std::map<std::string, std::vector<uint8_t>> keys_;
  uint32_t encryption_method_ = 0;
  uint8_t key_[16] = {};
  uint8_t iv_[16] = {};
  // The key uri the chunk in front names (the cache key, whatever url
  // finally answered it).
  std::string key_uri_;
  // Likewise the initialization segment uri the playlist names.
  std::string init_uri_;
  SocketBuffer sample_{1024, kMaxHeldBody};
  uint16_t current_rendition_ = 0;
  bool keep_alive_granted_ = false;
  bool connection_kept_ = false;
  uint32_t chunk_kind_ = 0;  // 0 unknown, 1 MPEG-TS, 2 packed audio
  uint8_t packed_audio_type_ = 0;
  std::vector<uint8_t> previous_id3_;
  std::unique_ptr<SocketBuffer> rebuilt_id3_;
  std::deque<PendingRequest> pending_;
  bool cycle_idle_ = false;
  uint32_t shortest_target_duration_ = 8;
  bool activity_ = false;
};
