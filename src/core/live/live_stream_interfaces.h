#pragma once
// What the live stream registry needs of the layers above it. The registry
// lives with the live stream core; the packager state of a stream (the
// LiveStreamInfo of live packaging), the publish notifier and the Icecast
// output are implemented above and handed in by the top-level program.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/decimal_seconds.h"
#include "core/live/icecast_stream_info.h"
#include "core/live/live_stream_settings.h"

struct SessionChunklistRequest;
class SpliceCommand;
class IIcecastLiveOutput;
class BaseHTTPLiveManager;
// The server's queue of JPEG thumbnail requests (made by the transcoder's
// start-up); the registry only hands it on. Defined as a class by its owner,
// so it can be named here without its definition.
class ThumbnailRequestsQueue;
class HlsSequenceTracker;
class IChunkListObserver;

// An operator's splice request (management API): a cue-out (out) or a
// cue-in, with an optional break duration, now or at a 90 kHz splice time.
struct SpliceRequest {
  bool out = true;
  DecimalSeconds duration;  // 0: no break duration
  bool immediate = true;
  uint64_t time = 0;  // 90 kHz, used when not immediate
};

// One ICY metadata block on its way into the Icecast output: the stream
// byte position it applies from, and its text padded with zeros to a
// multiple of 16 bytes (at most 4080, without the ICY length byte).
struct IcyMetadataBlock {
  uint64_t position = 0;
  std::string text;
};

// Output kinds of the registry's availability answer.
namespace LiveOutputKind {
inline constexpr int kHls = 0;
inline constexpr int kDash = 1;
inline constexpr int kKwiq = 4;
inline constexpr int kIcecast = 6;
}  // namespace LiveOutputKind

// A stream's latest thumbnail (an MP4 of one key frame, or a JPEG picture),
// shared read-only with every viewer that asked for it.
struct LiveThumbnailImage {
  std::vector<uint8_t> bytes;
  int64_t time = 0;  // UTC seconds it was taken (Last-Modified of its answers)
};
using LiveThumbnail = std::shared_ptr<const LiveThumbnailImage>;

namespace LiveThumbnailKind {
inline constexpr int kMp4 = 0;
inline constexpr int kJpeg = 1;
}  // namespace LiveThumbnailKind

// Media playlist kinds of the HTTP getters.
namespace LiveMediaPlaylistKind {
inline constexpr int kMpegts = 0;
inline constexpr int kFmp4Video = 1;
inline constexpr int kFmp4Audio = 2;
}  // namespace LiveMediaPlaylistKind

// The header lines a media playlist of a LiveMediaPlaylistKind starts with.
inline std::string_view LiveMediaPlaylistHead(int kind) {
  return kind == LiveMediaPlaylistKind::kMpegts ? "#EXTM3U\n#EXT-X-VERSION:3\n"
                                                : "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
}

// A copy of what the status JSON and the ABR masters show of a stream.
struct LiveStreamDescription {
  std::string app;
  std::string stream;
  std::string audio_codec;
  std::string video_codec;
  std::string resolution;
  std::string bandwidth;
  int64_t publish_time = 0;  // seconds since 1970
  uint32_t protocol = kLiveProtocolRtmp;
  std::string publisher_ip;
  std::string source_url;
};

// As formats/scte35.h declares it (that header is not needed here).
using SpliceCommandList = std::vector<std::shared_ptr<SpliceCommand>>;

// What the DASH manifests read of a stream, copied together under its lock.
struct LiveDashState {
  bool enabled = false;
  // Enough segments are listed for players to start.
  bool ready = false;
  // Wall clock of the first segment since the last timeline reset, and of
  // the latest one; none before the first.
  std::optional<std::chrono::system_clock::time_point> start_time;
  std::optional<std::chrono::system_clock::time_point> last_segment_time;
  // 0: $Number$ templates with a fixed duration; 1: $Time$ templates with a
  // SegmentTimeline.
  uint32_t template_kind = 1;
  bool has_audio = false;
  bool audio_encrypted = false;
  bool video_encrypted = false;
  // What the encrypted tracks' ContentProtection names: the scheme ('cbcs'
  // or 'cenc') and the key id as a UUID (empty with rotating keys).
  bool audio_cbcs = false;
  bool video_cbcs = false;
  std::string audio_kid;
  std::string video_kid;
  // Seconds of one segment (the stream's chunk duration); 0 unknown.
  uint32_t segment_seconds = 0;
  // $Number$ templates: segments from the startNumber to the oldest one
  // every track still holds, -1 none (the manifest's time-shift window
  // ends there).
  int64_t oldest_index = -1;
};

// What a stream's DASH manifest shows of it for one query: the state, the
// Representation elements (WriteDashRepresentationsLocked's, with the
// configured presentationTimeOffset) and the pending splice events.
struct LiveDashParts {
  LiveDashState state;
  std::string audio;
  std::string video;
  SpliceCommandList events;
};

// The packager state of one registered stream, as the registry calls it.
// The shared pointer that the factory returns destroys the object through
// its own type, so no virtual destructor is needed.
class ILiveStreamInfo {
 public:
  // Refuses every later frame and setter; called when the stream is
  // unregistered or replaced.
  virtual void Stop() = 0;
  virtual bool IsNotRemovable() const = 0;
  virtual bool IsPulled() const = 0;
  virtual uint32_t GetProtocol() const = 0;
  // Random, fixed for the stream's life.
  virtual uint32_t GetDashStreamId() const = 0;
  virtual void SetInterleavingSettings(const InterleavedCompensation& settings) = 0;
  // Any thread: kept for the feeding thread, which applies it at its next
  // frame; an unapplied earlier request is replaced.
  virtual void QueueSpliceCommand(SpliceRequest request) = 0;
  // Whether the rules' ads can be inserted into this stream's viewers:
  // only MPEG-TS HLS lists take breaks (fMP4 HLS and DASH carry the cue as
  // a marker alone). Any thread.
  virtual bool TakesAdBreaks() const { return true; }
  virtual void FillIcecastMetadata(const std::string& title, const std::string& url) = 0;
  // The stream's own lock.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // The same, for std::unique_lock<ILiveStreamInfo>.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  // Takes the stream's own lock.
  virtual void GetStreamDescription(LiveStreamDescription& description) = 0;

  // What HTTP delivery reads. The defaults answer "off" or "nothing", as a
  // stream without packaging would.
  // LiveOutputKind; any other kind is off.
  virtual bool IsOutputEnabled(int /*kind*/) const { return false; }
  // At least one HLS chunk was listed or the stream's rate is known (its
  // master names a BANDWIDTH), or the stream's HLS is refused (its master
  // then writes nothing); takes the stream lock.
  virtual bool HasHlsChunk() { return false; }
  // Appends the stream's own master playlist; false when it wrote nothing.
  virtual bool WriteMasterPlaylist(std::string& /*out*/, std::string_view /*prefix*/, std::string_view /*query*/) {
    return false;
  }
  // Appends the body of the LiveMediaPlaylistKind list after the caller's
  // header lines: 0 written, 1 that output is off, 2 nothing listed yet.
  // The caller holds the stream lock.
  virtual int WriteMediaPlaylistLocked(std::string& /*out*/, int /*kind*/, std::string_view /*query*/) { return 1; }
  // The same without the caller holding the lock: a stream that publishes
  // its rendered lists serves them without taking it.
  virtual int WriteMediaPlaylist(std::string& out, int kind, std::string_view query) {
    Lock();
    const int result = WriteMediaPlaylistLocked(out, kind, query);
    Unlock();
    return result;
  }
  // The whole answer (header lines and list) as every viewer whose query
  // is empty gets it, shared and immutable, with result 0; null with the
  // code of WriteMediaPlaylist, or with -1 when this stream renders each
  // request itself (the caller then asks WriteMediaPlaylist).
  virtual std::shared_ptr<const std::string> ShareMediaPlaylist(int /*kind*/, int& result) {
    result = -1;
    return nullptr;
  }
  // One viewer's MPEG-TS or packed-audio HLS list with its ad breaks,
  // under the stream lock; results as WriteMediaPlaylist, and 2 also when
  // the request names ad work to wait for.
  virtual int WriteSessionChunklist(std::string& /*out*/, std::string_view /*query*/,
                                    SessionChunklistRequest& /*request*/) {
    return 1;
  }
  // The part target of the current HLS list (video: the fMP4 video list);
  // empty without low-latency parts.
  virtual std::shared_ptr<HlsSequenceTracker> GetPartTarget(bool /*video*/) { return nullptr; }
  // Copies fMP4 HLS segment (or part) number of a track into out.
  virtual bool GetFmp4Segment(bool /*video*/, uint64_t /*number*/, std::vector<uint8_t>& /*out*/) { return false; }
  // The cache key of fMP4 HLS segment (or part) number of a track, which
  // delivery answers from without copying it under the stream's lock.
  virtual bool GetFmp4SegmentKey(bool /*video*/, uint64_t /*number*/, std::string& /*key*/) { return false; }
  // Copies the fMP4 HLS init segment of a map id (the list's #EXT-X-MAP
  // "video_<id>.mp4" / "audio_<id>.mp4") into out.
  virtual bool GetFmp4InitSegment(bool /*video*/, uint64_t /*map_id*/, std::vector<uint8_t>& /*out*/) { return false; }
  // The latest thumbnail of a LiveThumbnailKind; empty for none or another
  // kind. Each kind has its own small lock (never the stream lock), so the
  // registry may call these under its own lock.
  virtual LiveThumbnail GetThumbnail(int /*kind*/) const { return nullptr; }
  virtual void SetJpegThumbnail(LiveThumbnail /*jpeg*/) {}

  // ---- Live DASH. The *Locked readings need the stream lock held. ----
  virtual void GetDashStateLocked(LiveDashState& state) const { state = LiveDashState(); }
  // Lowers (time, timescale) to the earliest first DASH time of the
  // stream's tracks; time -1 means none yet.
  virtual void MergeDashStartTimeLocked(int64_t& /*time*/, uint32_t& /*timescale*/) const {}
  // Appends the audio and the video Representation elements, with the
  // query on every URL and a presentationTimeOffset when pto_time > 0
  // (at pto_timescale), and merges the stream's pending splice events into
  // splices.
  virtual void WriteDashRepresentationsLocked(std::string& /*audio*/, std::string& /*video*/,
                                              std::string_view /*query*/, int64_t /*pto_time*/,
                                              uint32_t /*pto_timescale*/, SpliceCommandList& /*splices*/) {}
  // LiveDashParts for query without the caller holding the stream lock:
  // the stream renders them once per change and fills in each query.
  // False when it cannot; the caller then locks it and uses the readings
  // above.
  virtual bool GetDashParts(std::string_view /*query*/, LiveDashParts& /*out*/) { return false; }
  // The closed-caption Accessibility elements of the stream's video set;
  // called without the stream lock.
  virtual std::string GetDashAccessibility() const { return std::string(); }
  // Copies the DASH init segment of a track (empty while there is none);
  // takes the stream lock.
  virtual void GetDashInitSegment(bool /*video*/, std::vector<uint8_t>& out) { out.clear(); }
  // Numbered DASH templates ($Number$): the number the next segment of a
  // track will carry (every lower one is stored or was lost), -1 when the
  // stream cuts no numbered DASH segments (another template, DASH off,
  // stopped). Any thread, no lock.
  virtual int64_t GetDashNextNumber(bool /*video*/) const { return -1; }
  // Timed DASH templates ($Time$): the time the segment a track is cutting
  // now will be named by (the end of its last listed one), -1 when the
  // stream cuts no timed segments or has closed none yet. Any thread, no
  // lock.
  virtual int64_t GetDashCuttingTime(bool /*video*/) const { return -1; }
  // Seconds of one live segment (the chunk duration).
  virtual uint32_t GetSegmentSeconds() const { return 0; }

  // ---- The HLS re-publisher. ----
  // Told of every new MPEG-TS chunk from now on (or no longer); a second
  // add of the same observer is ignored.
  virtual void AddHlsPublisher(IChunkListObserver* /*observer*/) {}
  virtual void RemoveHlsPublisher(IChunkListObserver* /*observer*/) {}
  // Appends the body of the MPEG-TS list from sequence cursor on; with
  // newest_only the newest chunk alone, its sequence into cursor. 0
  // written, 1 HLS off, 2 nothing listed yet. The caller holds the lock.
  virtual int WriteHlsPushChunklistLocked(std::string& /*out*/, uint64_t& /*cursor*/, bool /*newest_only*/) {
    return 1;
  }

 protected:
  ~ILiveStreamInfo() = default;
};

using LiveStreamInfoPtr = std::shared_ptr<ILiveStreamInfo>;

// Everything a new stream is made with: the registration arguments and the
// application's settings.
struct LiveStreamInfoParams {
  std::string app;
  std::string stream;
  std::string publish_query;
  uint32_t chunk_duration = 6;
  uint64_t chunk_count = 4;
  uint32_t protocols = 0;
  uint32_t dash_template = kDashTemplateTime;
  uint32_t protocol = kLiveProtocolRtmp;
  bool not_removable = false;
  bool pulled = false;
  bool icecast_metadata = false;
  uint32_t part_duration = 0;
  uint32_t mp4_thumbnail_interval = 0;
  uint32_t jpg_thumbnail_interval = 0;
  uint32_t jpg_thumbnail_width = 0;
  uint32_t jpg_thumbnail_height = 0;
  std::shared_ptr<ThumbnailRequestsQueue> thumbnail_queue;
  std::string publisher_ip;
  std::string source_url;
  // Where the stream announces its Icecast description (none in tests).
  IIcecastLiveOutput* icecast_output = nullptr;
  // Where the stream's continuous MPEG-TS chunks go (the kind-5 HTTP live
  // manager; none in tests).
  BaseHTTPLiveManager* mpegts_output = nullptr;
};

// Called under the registry's stream lock; it must not call back into the
// registry. Null when the stream cannot be made.
using LiveStreamInfoFactory = std::function<LiveStreamInfoPtr(const LiveStreamInfoParams& params)>;

// The publish and unpublish notifier, as the registry tells it about
// streams. Called under the registry's stream lock.
class IPublishNotifier {
 public:
  virtual bool IsEnabled() const = 0;
  virtual void QueuePublish(const std::string& name, uint32_t protocol, const std::string& publisher,
                            bool has_publisher) = 0;
  virtual void QueueUnpublish(const std::string& name, uint32_t protocol) = 0;

 protected:
  ~IPublishNotifier() = default;
};

// The Icecast HTTP live output: keeps the Icecast description of every
// stream with Icecast output (set by the stream's packager), and forgets a
// stream's Icecast state and its chunks when the stream goes (called under
// the registry's stream lock).
class IIcecastLiveOutput {
 public:
  virtual void UnregisterStream(const std::string& key) = 0;
  // 1 with a copy of the description of "app/stream" when one is kept,
  // else 0 (the HTTP listeners announce it).
  virtual int GetStreamSettings(const std::string& /*key*/, IcecastStreamInfo& /*info*/) const { return 0; }
  // source_name: the stream's fixed title, when it has one.
  virtual void SetStreamInfo(const std::string& app, const std::string& stream, const IcecastStreamInfo& info,
                             const std::string& source_name) = 0;
  // The audio rate measured over the last window, in kbit/s: replaces a
  // stand-in bit rate of "app/stream" (declared ones stay).
  virtual void SetMeasuredBitrate(const std::string& /*key*/, uint64_t /*kbps*/) {}
  // A raw ICY block of the stream (length a multiple of 16, at most 4080);
  // with parse, its StreamTitle and StreamUrl are kept as well.
  virtual void SetIcyMetadata(const std::string& /*app*/, const std::string& /*stream*/, const uint8_t* /*block*/,
                              uint32_t /*length*/, const void* /*extra*/, bool /*parse*/, bool /*second*/) {}
  // One finished chunk of the stream's audio (kind 4 AAC in ADTS, 5 MP3),
  // with the stream's fixed title (frames: byte position and 90 kHz time of
  // each frame), with the ICY blocks that apply inside it (first_position:
  // the stream byte position of its first byte), or alone. An output that
  // keeps no chunks ignores them.
  virtual void AddChunkWithTitle(const std::string& /*app*/, const std::string& /*stream*/, uint64_t /*start*/,
                                 uint64_t /*duration_s*/, uint64_t /*duration_ms*/, const uint8_t* /*data*/,
                                 uint32_t /*size*/, int /*kind*/,
                                 const std::vector<std::pair<uint64_t, uint64_t>>& /*frames*/) {}
  virtual void AddChunkWithMetadata(const std::string& /*app*/, const std::string& /*stream*/, uint64_t /*start*/,
                                    uint64_t /*duration_s*/, uint64_t /*duration_ms*/, const uint8_t* /*data*/,
                                    uint32_t /*size*/, int /*kind*/, const std::vector<IcyMetadataBlock>& /*blocks*/,
                                    uint64_t /*first_position*/) {}
  virtual void AddPlainChunk(const std::string& /*app*/, const std::string& /*stream*/, uint64_t /*start*/,
                             uint64_t /*duration_s*/, uint64_t /*duration_ms*/, const uint8_t* /*data*/,
                             uint32_t /*size*/, int /*kind*/) {}
  // Audio just written to the chunk being built (offset: where it starts
  // in it; first_position: the stream byte position of the chunk's first
  // byte; blocks: the ICY blocks that apply in it so far), so that
  // listeners at the live edge hear it before the chunk is finished.
  virtual void AddOpenChunkAudio(const std::string& /*app*/, const std::string& /*stream*/, const uint8_t* /*data*/,
                               uint32_t /*size*/, uint32_t /*offset*/, uint64_t /*first_position*/, int /*kind*/,
                               const std::vector<IcyMetadataBlock>& /*blocks*/) {}

 protected:
  ~IIcecastLiveOutput() = default;
};
