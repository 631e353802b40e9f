#pragma once
// The packager state of one registered live stream, whatever brought it in.
// Every ingest tells it the stream's codecs (the Set* setters) and hands it
// the frames (the Push* entries); it spreads each frame over the stream's
// outputs: the ring of RTMP-format items read by the play and sender paths,
// the HLS MPEG-TS and continuous MPEG-TS chunk buffers, the DASH and fMP4
// HLS fragmenters, the Icecast output and the thumbnails.
//
// Threads. One ingest feeds a stream at a time, from one thread: setters,
// entries, the interleaving queues and the frame handlers run there without
// a lock and own the per-frame state. The stream lock guards what other
// threads read (codec, resolution and bandwidth texts, the chunk and segment
// lists, init segments, the publisher address); the feeding thread takes it
// only around those updates. Lock order: the registry's lock, then this
// stream's, then the DRM manager's.
//
// Large (every buffer and list is a member): made on the heap by
// MakeLiveStreamInfo only, never copied, destroyed through its own type.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/socket_buffer.h"
#include "core/base/stream_wall_clock.h"
#include "core/live/hls_sequence_tracker.h"
#include "core/live/interleaved_message_queue.h"
#include "core/live/live_stream_interfaces.h"
#include "core/live/rtmp_stream_buffer.h"
#include "formats/duration_tracker.h"
#include "formats/id3_tag.h"
#include "formats/nal_unit_buffer.h"
#include "formats/scte35.h"
#include "live/dash_live_segment_list.h"
#include "live/playlist_template.h"
#include "live/dash_splice_events.h"
#include "live/fmp4_live_segment_list.h"
#include "live/fmp4_track_fragmenter.h"
#include "live/hls_live_chunk_list.h"
#include "live/mpeg2ts_video_header.h"

class FrameBuilder;
class IChunkListObserver;
class Mpeg2tsDescriptor;

// Codec codes of a live stream (MPEG-TS stream types, plus the system's own).
namespace LiveCodec {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kMpeg1Video = 0x01;
inline constexpr uint8_t kMpeg2Video = 0x02;
inline constexpr uint8_t kAvc = 0x1B;
inline constexpr uint8_t kHevc = 0x24;
inline constexpr uint8_t kVp6 = 0x56;
inline constexpr uint8_t kVp8 = 0x58;
inline constexpr uint8_t kVp9 = 0xF9;
inline constexpr uint8_t kAv1 = 0xFA;
inline constexpr uint8_t kAac = 0x0F;
inline constexpr uint8_t kMp3 = 0x04;
inline constexpr uint8_t kAc3 = 0x81;
inline constexpr uint8_t kEac3 = 0x87;
inline constexpr uint8_t kMulaw = 0x5A;
inline constexpr uint8_t kAlaw = 0x5B;
inline constexpr uint8_t kOpus = 0xAD;
}  // namespace LiveCodec

// The thumbnail settings of a stream and its latest thumbnails.
struct LiveStreamThumbnails {
  uint32_t mp4_interval = 0;
  uint32_t jpg_interval = 0;
  uint32_t jpg_width = 0;
  uint32_t jpg_height = 0;
};

class LiveStreamInfo final : public ILiveStreamInfo, public IInterleavedMessageStream {
 public:
  explicit LiveStreamInfo(const LiveStreamInfoParams& params);
  // Removes the ring from the ring registry: only now do the stream
  // observers hear that the stream is gone.
  ~LiveStreamInfo();
  LiveStreamInfo(const LiveStreamInfo&) = delete;
  LiveStreamInfo& operator=(const LiveStreamInfo&) = delete;

  // ---- Registration and state (any thread, no lock unless said). ----
  // Refuses every later setter, entry and handler; the lists stay readable.
  void Stop() override;
  bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }
  bool IsNotRemovable() const override { return params_.not_removable; }
  bool IsPulled() const override { return params_.pulled; }
  uint32_t GetProtocol() const override { return params_.protocol; }
  uint32_t GetDashStreamId() const override { return static_cast<uint32_t>(dash_list_.GetId()); }
  const LiveStreamInfoParams& GetParams() const { return params_; }
  const std::string& GetApp() const { return params_.app; }
  const std::string& GetStream() const { return params_.stream; }
  const RtmpStreamBufferPtr& GetRtmpStreamBuffer() const { return ring_; }
  const RtmpStreamBufferPtr& GetRing() const { return ring_; }
  bool IsHlsEnabled() const { return hls_enabled_ || hls_mpegts_enabled_ || hls_fmp4_enabled_; }
  bool IsHlsFmp4Enabled() const { return hls_fmp4_enabled_; }
  // The stream's protection cannot be applied to its fMP4 HLS (no FairPlay
  // key for it): that output makes nothing more, its master and lists are
  // refused at once instead of awaited.
  bool IsHlsFmp4Refused() const { return hls_fmp4_refused_.load(std::memory_order_acquire); }
  bool IsDashEnabled() const { return dash_enabled_; }
  bool IsIcecastEnabled() const { return icecast_enabled_; }
  bool IsKwiqEnabled() const { return kwiq_enabled_; }
  bool IsMpegtsEnabled() const { return mpegts_enabled_; }
  // Set by the Icecast ingest before it feeds the stream.
  void SetIcecastSource(bool value) { icecast_source_ = value; }
  const LiveStreamThumbnails& GetThumbnailSettings() const { return thumbnails_; }

  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }

  // ---- Read side (stream lock taken inside). ----
  void GetStreamDescription(LiveStreamDescription& description) override;
  std::optional<std::chrono::system_clock::time_point> GetDashStartTime() const;
  std::optional<std::chrono::system_clock::time_point> GetDashLastSegmentTime() const;
  // The fMP4 HLS codec texts, bandwidths and resolution.
  void GetFmp4PlaylistInfo(Fmp4PlaylistInfo& info);
  void GetDashAudioInitSegment(std::vector<uint8_t>& out);
  void GetDashVideoInitSegment(std::vector<uint8_t>& out);
  bool GetFmp4AudioInitSegment(uint64_t map_id, std::vector<uint8_t>& out);
  bool GetFmp4VideoInitSegment(uint64_t map_id, std::vector<uint8_t>& out);
  bool IsHlsReady();
  bool IsDashReady();
  void SetPublisherIp(const std::string& address);
  // HTTP delivery's readings (live_stream_http_readings.cpp).
  bool IsOutputEnabled(int kind) const override;
  bool HasHlsChunk() override;
  bool WriteMasterPlaylist(std::string& out, std::string_view prefix, std::string_view query) override;
  int WriteMediaPlaylistLocked(std::string& out, int kind, std::string_view query) override;
  // From the list's published rendering; the stream lock is taken only to
  // render a new version (once per version, by whichever reader comes
  // first).
  int WriteMediaPlaylist(std::string& out, int kind, std::string_view query) override;
  std::shared_ptr<const std::string> ShareMediaPlaylist(int kind, int& result) override;
  int WriteSessionChunklist(std::string& out, std::string_view query, SessionChunklistRequest& request) override;
  std::shared_ptr<HlsSequenceTracker> GetPartTarget(bool video) override { return GetHlsSequenceTracker(video); }
  bool GetFmp4Segment(bool video, uint64_t number, std::vector<uint8_t>& out) override;
  bool GetFmp4SegmentKey(bool video, uint64_t number, std::string& key) override;
  bool GetDashParts(std::string_view query, LiveDashParts& out) override;
  bool GetFmp4InitSegment(bool video, uint64_t map_id, std::vector<uint8_t>& out) override;
  LiveThumbnail GetThumbnail(int kind) const override;
  void SetJpegThumbnail(LiveThumbnail jpeg) override;
  void GetDashStateLocked(LiveDashState& state) const override;
  void MergeDashStartTimeLocked(int64_t& time, uint32_t& timescale) const override;
  void WriteDashRepresentationsLocked(std::string& audio, std::string& video, std::string_view query,
                                      int64_t pto_time, uint32_t pto_timescale, SpliceCommandList& splices) override;
  std::string GetDashAccessibility() const override;
  void GetDashInitSegment(bool video, std::vector<uint8_t>& out) override;
  int64_t GetDashNextNumber(bool video) const override;
  int64_t GetDashCuttingTime(bool video) const override;
  uint32_t GetSegmentSeconds() const override { return chunk_duration_; }
  // The MP4 thumbnail maker's latest one-frame file.
  void SetMp4Thumbnail(LiveThumbnail mp4);
  // The stream's own master playlist (nothing when no HLS output is on);
  // prefix: the path before "chunks.m3u8" (no slash), query: the client's.
  void WriteMasterPlaylist(std::ostream& out, std::string_view prefix, std::string_view query);
  // The EXT-X-STREAM-INF attributes of the MPEG-TS HLS list; a *bandwidth
  // of 0 receives the average, another value is written instead of it.
  std::string GetVariantAttributes(uint64_t* bandwidth, const std::string& closed_captions_group);
  // The tracker that blocking low-latency requests wait on; empty without
  // parts or HLS.
  std::shared_ptr<HlsSequenceTracker> GetHlsSequenceTracker(bool video);
  // Merges the earliest first DASH time of the stream into (time,
  // timescale); time all ones: none yet.
  void MergeStartTime(int64_t& time, uint32_t& timescale) const;

  // ---- Chunk-list writers: the caller holds the stream lock. Results: 0
  // written, 1 output off, 2 nothing to list yet. ----
  int WriteHlsChunklist(std::ostream& out, uint64_t& first_sequence, bool last_only);
  // The full chunklist body (keys, program dates, parts, preload hint).
  int WriteLowLatencyChunklist(std::ostream& out, std::string_view query);
  int WriteFmp4VideoChunklist(std::ostream& out, const std::string& query);
  int WriteFmp4AudioChunklist(std::ostream& out, const std::string& query);
  // The caller holds the stream lock.
  DashLiveSegmentList& GetDashSegmentList() { return dash_list_; }
  // The audio and video Representation elements of the DASH manifest;
  // false when there is no video track. pto: a presentation time offset at
  // pto_timescale (0: none). splices: the caller's events, merged with the
  // stream's.
  bool WriteDashRepresentations(std::ostream& audio, std::ostream& video, const std::string& query, uint64_t pto,
                                uint32_t pto_timescale, SpliceCommandList& splices);
  // 0: $Number$ templates with a fixed duration; 1: $Time$ with a
  // SegmentTimeline.
  uint32_t GetDashTemplateKind() const { return dash_template_; }
  // True once a protected init segment was made for the DASH track.
  bool IsDashAudioEncrypted() const { return dash_audio_encrypted_; }
  bool IsDashVideoEncrypted() const { return dash_video_encrypted_; }
  const HlsLiveChunkList& GetHlsChunkList() const { return hls_list_; }
  const Fmp4LiveSegmentList& GetFmp4SegmentList() const { return fmp4_list_; }

  // One closed LL-HLS part for the HLS list (takes the lock; dropped once
  // stopped).
  void AddHlsPartLocked(uint64_t chunk_start, uint64_t duration_s, uint64_t duration_ms, const uint8_t* data,
                        uint32_t size, int format, uint64_t next_chunk_start, bool final_part, bool independent);
  // One closed chunk for the HLS list (takes the lock; dropped once
  // stopped), with the pending discontinuity and the collected cues. With
  // stored, the item the list keeps it in, with a reference for the caller
  // (null when it was not stored).
  void AddHlsChunkLocked(uint64_t start, uint64_t duration_s, uint64_t duration_ms, const uint8_t* data,
                         uint32_t size, int format, double bitrate, const std::string& key_line,
                         uint64_t next_chunk_start, CacheItem** stored = nullptr);
  // HLS re-publishers following the stream's chunks.
  void AddHlsPublisher(IChunkListObserver* observer) override;
  void RemoveHlsPublisher(IChunkListObserver* observer) override;
  int WriteHlsPushChunklistLocked(std::string& out, uint64_t& cursor, bool newest_only) override;
  void NotifyHlsPublishers();

  // ---- Interleaving. ----
  void SetInterleavingSettings(const InterleavedCompensation& settings) override;
  InterleavedCompensation GetInterleavingSettings() const;

  // ---- Codec setters (feeding thread). ----
  bool SetAudioAac(const uint8_t* config, uint32_t size, uint32_t timescale);
  void SetAudioMp3(uint32_t sample_rate, uint32_t timescale);
  void SetAudioSpeex(uint32_t timescale);
  // channel_code: AC-3 acmod << 1 | lfeon.
  void SetAudioAc3(uint32_t sample_rate, uint8_t channel_code, uint32_t timescale);
  void SetAudioEac3(uint32_t sample_rate, uint8_t channel_code, uint32_t timescale);
  void SetAudioMulaw(uint32_t sample_rate, uint32_t channels, uint32_t timescale);
  void SetAudioAlaw(uint32_t sample_rate, uint32_t channels, uint32_t timescale);
  void SetAudioOpus(const uint8_t* head, uint32_t size, uint32_t timescale);
  bool SetVideoAvc(const uint8_t* record, uint32_t size, uint32_t timescale);
  // Each a list of NAL units without start codes.
  bool SetVideoHevc(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps, uint32_t timescale);
  // False while no onMetaData came from the source.
  bool SetVideoVp6(uint32_t timescale);
  bool SetVideoVp8(uint32_t timescale);
  bool SetVideoVp9(uint32_t timescale);
  bool SetVideoAv1(const uint8_t* record, uint32_t size, uint32_t timescale);
  // stream_type 1 (MPEG-1) or 2 (MPEG-2 video); times at 90 kHz.
  bool SetVideoMpeg2(uint8_t stream_type);

  // ---- Frame entries (feeding thread). True when the frame was taken. The
  // caller's bytes may be reused once the call returns. ----
  bool PushAudio(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  bool PushAudioSpeex(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  bool PushAudioAc3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t frame_flag);
  bool PushAudioEac3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t frame_flag);
  bool PushAudioG711(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  bool PushAudioOpus(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  // key_flag 1: key frame. Access units are length-prefixed NAL units.
  bool PushVideoAvc(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t composition_offset,
                    uint8_t key_flag);
  bool PushVideoHevc(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t composition_offset,
                     uint8_t key_flag);
  // The same from an access unit assembled in a FrameBuilder: its ring item
  // is made in the builder's block when it can be, which leaves the builder
  // empty; otherwise (the interleaving queues, a block far larger than the
  // frame) the bytes are copied and the builder keeps them.
  bool PushVideoAvc(FrameBuilder& frame, uint64_t decode_time, uint32_t composition_offset, uint8_t key_flag);
  bool PushVideoHevc(FrameBuilder& frame, uint64_t decode_time, uint32_t composition_offset, uint8_t key_flag);
  bool PushVideoMpeg2(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint64_t dts, uint64_t pts,
                      uint8_t key_flag);
  bool PushVideoVp6(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key_flag);
  bool PushVideoVp8(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key_flag);
  bool PushVideoVp9(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key_flag);
  bool PushVideoAv1(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key_flag);

  // A frame the interleaving queues release.
  bool OnMessage(int32_t kind, const InterleavedMessagePtr& message);
  bool OnInterleavedMessage(int32_t kind, const InterleavedMessagePtr& message) override {
    return OnMessage(kind, message);
  }
  bool QueueInterleavedMessage(const InterleavedMessagePtr& message);

  // ---- Frame handlers (feeding thread; the entries and OnMessage call
  // them). Timestamps in the track timescale. ----
  bool ProcessAudioAacMp3(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  bool ProcessAudioSpeex(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  bool ProcessAudioAc3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t frame_flag);
  bool ProcessAudioEac3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t frame_flag);
  bool ProcessAudioG711(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  bool ProcessAudioOpus(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  // frame_type 1: key frame; header: the MPEG-TS video header current when
  // the frame entered the stream.
  bool ProcessVideoAvc(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t composition_offset,
                       int frame_type, const Mpeg2tsVideoHeaderPtr& header);
  bool ProcessVideoHevc(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t composition_offset,
                        int frame_type, const Mpeg2tsVideoHeaderPtr& header);
  // Times at 90 kHz; cut_time drives the chunk cutting.
  bool ProcessVideoMpeg2(const uint8_t* frame, uint32_t size, uint64_t cut_time, uint64_t dts, uint64_t pts,
                         int frame_type);
  bool ProcessVideoVp6(const uint8_t* frame, uint32_t size, uint64_t timestamp, int frame_type);
  bool ProcessVideoVp8(const uint8_t* frame, uint32_t size, uint64_t timestamp, int frame_type);
  bool ProcessVideoVp9(const uint8_t* frame, uint32_t size, uint64_t timestamp, int frame_type);
  bool ProcessVideoAv1(const uint8_t* frame, uint32_t size, uint64_t timestamp, int frame_type);

  // ---- Helpers shared with the cutters. ----
  void TrackHlsDuration(uint64_t decode_time, uint64_t presentation_time, uint32_t timescale);
  void EnsureDefaultAvcHeader();
  void TakeDueDashVideoEvents(SpliceCommandList& out, uint64_t timestamp);
  void TakeDueDashAudioEvents(SpliceCommandList& out, uint64_t timestamp);
  // Ten-second windows of media time; bandwidth = video + audio bit rate.
  void CountAudioBytes(uint32_t size, uint64_t timestamp);
  void CountVideoBytes(uint32_t size, uint64_t timestamp);
  // The picture size and nominal bit rates (bits/s), for every output.
  void SetResolutionAndBitrates(uint64_t width, uint64_t height, double video_bitrate, double audio_bitrate);

  // ---- MPEG-TS chunk cutting. ----
  // The wall clock of program dates (tests feed media faster than real
  // time); null restores the system clock.
  using UtcClock = std::chrono::system_clock::time_point (*)();
  static void SetUtcClock(UtcClock clock);
  bool CloseHlsChunk(uint64_t decode_time, uint64_t presentation_time, uint32_t timescale, bool force);
  bool WriteAudioPes(const uint8_t* payload, uint32_t size, uint64_t pts_90khz);
  // AAC frames get their 7-byte ADTS header in front.
  bool AppendAudioFrame(const uint8_t* frame, uint32_t size, SocketBuffer& buffer);
  bool StartVideoOutput();
  bool ResetChunkBuffers();
  // Whether the MPEG-TS output's chunk about to open would get the very
  // bytes of the HLS chunk: same cut, same packets and counters, no tables
  // or packets of its own and nothing the HLS chunk alone carries.
  bool MpegtsCanMirrorHls() const;
  // The PMT of the MPEG-TS output announces more than the HLS chunk's.
  bool MpegtsHasOwnTables() const {
    return scte35_present_ || chunk_extra_descriptor_ || audio_descriptor_ || !klv_pids_.empty();
  }
  // Ends the mirroring of the chunk in progress: the MPEG-TS output gets a
  // copy of the bytes so far and is written on its own up to the cut. False
  // (logged) when the copy does not fit.
  bool SeparateMpegtsChunk();
  bool WritesMpegtsChunk() const { return mpegts_enabled_ && !mpegts_mirrors_hls_; }
  void OpenHlsMpegtsPart(uint64_t decode_time_90khz);
  // next_chunk_start: ms; final: the chunk closes with the part.
  void CloseHlsMpegtsPart(uint64_t time_90khz, uint64_t next_chunk_start, bool final_part);
  bool AddToHlsAudioPart(const uint8_t* frame, uint32_t size, uint64_t pts_90khz);
  bool OpenHlsAudioPart(uint64_t pts_90khz);
  void CloseHlsAudioPart(uint64_t time_90khz, uint64_t next_chunk_start, bool final_part);
  // flags: bit 0 immediate commands, bit 1 timed ones due at time_90khz.
  void TakeDueSplices(SpliceCommandList& out, uint32_t flags, uint64_t time_90khz);
  // SCTE-35 commands for the HLS chunks (the side-data path and tests).
  void AddPendingSplice(std::shared_ptr<SpliceCommand> command);

  // ---- Side data (live_stream_side_data.cpp). ----
  // Operator requests and titles (any thread): one slot each behind a small
  // lock and an atomic flag; the feeding thread applies them at its next
  // frame.
  void QueueSpliceCommand(SpliceRequest request) override;
  bool TakesAdBreaks() const override { return IsHlsTsOn(); }
  void ApplyPendingSplices();
  // An AMF0 onMetaData of StreamTitle and StreamUrl; logs and keeps nothing
  // when it cannot be written.
  void FillIcecastMetadata(const std::string& title, const std::string& url) override;
  // The pending onMetaData bytes, taken (empty when none waits).
  std::string TakeIcecastMetadata();
  void ApplyPendingIcecastMetadata();
  // The source's own onMetaData body: from now on the codec setters stop
  // generating one, and the ring hands this one to players; its title
  // becomes the ICY block of the Icecast output.
  void SetIcecastMetadata(const uint8_t* body, uint32_t size);
  // A raw ICY block (a multiple of 16, at most 4080 bytes; others are
  // ignored).
  void SetIcyMetadata(const uint8_t* block, uint32_t length);
  // Both ignored once the Icecast output was announced.
  void SetFixedStreamTitle(const std::string& title);
  void SetIcecastMetadataEnabled(bool enabled);
  // The serialised tag becomes the ring's timed ID3 (a tag without frames
  // serialises to nothing); false when it does not fit.
  bool SetId3Metadata(const Id3Tag& tag);
  // One whole ID3 tag as the ring's timed ID3; false when it does not fit.
  bool PushId3Data(const SocketBuffer& tag);
  // A splice_info_section from a source or a generator: pending HLS and
  // DASH cues, the ring and the MPEG-TS output. False when it was refused
  // (or could not be written to the MPEG-TS output).
  bool ProcessScte35Section(const uint8_t* section, uint32_t length);
  // A generated immediate splice_insert: cue_in 0 is a cue-out (new event
  // id), another value a cue-in of the current event; duration at 90 kHz
  // (0: none).
  bool InsertSpliceCommand(uint32_t cue_in, uint64_t duration_90khz);
  // A DVB subtitle PES payload with its subtitling descriptor (0x59).
  bool OnDvbSubtitle(const std::shared_ptr<Mpeg2tsDescriptor>& descriptor, const uint8_t* payload, uint32_t size,
                     uint64_t pts, uint64_t dts);
  bool OnKlv(uint8_t stream_id, const uint8_t* payload, uint32_t size, uint64_t pts, uint64_t dts);
  // Takes effect at the next chunk start.
  void SetMpeg2tsDescriptor(const std::shared_ptr<Mpeg2tsDescriptor>& descriptor);
  // One 188-byte packet of a source forwarded unchanged to the MPEG-TS
  // output.
  bool PushMpegtsPacket(std::chrono::steady_clock::time_point now, const uint8_t* packet);
  void CutIcecastChunk(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  void OnDashAudio(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  void OnDashVideo(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t composition_offset,
                   bool key);
  // The DASH cuts (stream lock taken inside), the drift check and the
  // timeline restart (lock held).
  void CloseDashAudioSegment(Fmp4TrackFragmenter& fragmenter, uint64_t timestamp);
  void CloseDashVideoSegment(Fmp4TrackFragmenter& fragmenter, uint64_t decode_time, uint32_t composition_offset);
  bool CheckDashAvailability(uint64_t timestamp, uint32_t offset, bool video, Fmp4TrackFragmenter& fragmenter);
  void ResetDashTimeline(bool video, Fmp4TrackFragmenter& fragmenter, uint64_t timestamp, uint32_t offset);
  void OnHlsFmp4Audio(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  void OnHlsFmp4Video(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t composition_offset,
                      bool key);
  // The fMP4 HLS cuts (stream lock taken inside).
  void CloseFmp4AudioSegment();
  void CloseFmp4VideoSegment();
  // The program-date wall clock (SetUtcClock's).
  static std::chrono::system_clock::time_point GetUtcNow();
  // At every key frame (video timestamp): the MP4 thumbnail and the JPEG
  // request, paced by the thumbnail intervals.
  bool ShouldTakeThumbnail(uint64_t timestamp);
  // Asked when ProtectionGeneration moved: thumbnails of an application
  // protected since are stopped and dropped.
  void RecheckThumbnails();
  void TakeAvcThumbnail(uint64_t timestamp, const uint8_t* frame, uint32_t size);
  void TakeHevcThumbnail(uint64_t timestamp, const uint8_t* frame, uint32_t size);
  void RequestJpegThumbnail(const RtmpBufferItemPtr& sequence_header, const uint8_t* frame, uint32_t size);
  // codec: the sample entry 4CC of the MP4 thumbnail.
  void TakeH26xThumbnail(uint32_t codec, uint64_t timestamp, const uint8_t* frame, uint32_t size);

  // ---- Feeding-thread state, for tests and the cutters. ----
  uint8_t GetAudioType() const { return audio_type_; }
  uint8_t GetVideoType() const { return video_type_; }
  uint32_t GetAudioTimescale() const { return audio_timescale_; }
  uint32_t GetVideoTimescale() const { return video_timescale_; }
  uint8_t GetAacObjectType() const { return aac_object_type_; }
  uint8_t GetAacProfile() const { return aac_profile_; }
  uint8_t GetAacSamplingIndex() const { return aac_sampling_index_; }
  uint8_t GetAacChannels() const { return aac_channels_; }
  bool HasVideo() const { return has_video_; }
  bool IsAudioStarted() const { return audio_started_; }
  bool IsVideoStarted() const { return video_started_; }
  bool IsOutputStarted() const { return output_started_; }
  bool IsDiscontinuityPending() const { return discontinuity_pending_; }
  bool IsIcecastRegistered() const { return icecast_registered_; }
  const Mpeg2tsVideoHeaderPtr& GetMpeg2tsVideoHeader() const { return mpeg2ts_avc_header_; }
  const std::shared_ptr<Mpeg2tsDescriptor>& GetAudioDescriptor() const { return audio_descriptor_; }
  const SocketBuffer& GetHlsChunkBuffer() const { return hls_chunk_buf_; }
  // The MPEG-TS output's chunk in progress (the HLS chunk's while it
  // mirrors it).
  const SocketBuffer& GetMpegtsChunkBuffer() const { return mpegts_mirrors_hls_ ? hls_chunk_buf_ : mpegts_chunk_buf_; }
  bool IsMpegtsMirroringHls() const { return mpegts_mirrors_hls_; }
  uint64_t GetHlsSequence() const { return hls_sequence_; }
  const InterleavedMessageQueue& GetAudioQueue() const { return audio_queue_; }
  const InterleavedMessageQueue& GetVideoQueue() const { return video_queue_; }
  const DurationTracker& GetHlsDuration() const { return hls_duration_; }
  const Fmp4TrackFragmenter& GetDashVideoFragmenter() const { return dash_video_fragmenter_; }
  const Fmp4TrackFragmenter& GetDashAudioFragmenter() const { return dash_audio_fragmenter_; }
  const Fmp4TrackFragmenter& GetHlsVideoFragmenter() const { return hls_video_fragmenter_; }
  DashSpliceEventList& GetDashPendingEvents() { return dash_pending_events_; }
  const SpliceCommandList& GetPendingSplices() const { return pending_splices_; }
  uint32_t GetSpliceCounter() const { return splice_counter_; }
  bool IsScte35Present() const { return scte35_present_; }
  const std::vector<IcyMetadataBlock>& GetIcyMetadataBlocks() const { return icy_metadata_; }
  uint64_t GetIcecastPosition() const { return icecast_position_; }
  const SocketBuffer& GetIcecastBuffer() const { return icecast_buf_; }
  // The KLV stream ids that reach the MPEG-TS output, first seen first.
  const std::vector<uint8_t>& GetForwardedKlvStreams() const { return klv_forwarded_; }
  uint64_t GetPassthroughSequence() const { return passthrough_sequence_; }
  // Copies of the texts, taken under the stream lock.
  std::string GetAudioCodecText();
  std::string GetVideoCodecText();
  std::string GetResolutionText();
  std::string GetBandwidthText();

 private:
  enum class Track { kAudio, kVideo };
  // What a setter hands to the init-segment builders of one track.
  struct InitSegmentInput {
    Track track = Track::kAudio;
    uint32_t codec = 0;  // sample-entry 4CC
    const uint8_t* config = nullptr;
    uint32_t size = 0;
    uint32_t sample_rate = 0;
    uint8_t channel_code = 4;
    uint32_t timescale = 0;
    uint16_t width = 0;
    uint16_t height = 0;
  };

  // A chunk buffer with its continuity counter, when that output is on.
  struct TsOutput {
    SocketBuffer* buffer;
    uint8_t* counter;
    bool on;
  };
  // The HLS chunk and the continuous MPEG-TS chunk, with their video PID
  // counters.
  std::array<TsOutput, 2> VideoTsOutputs() {
    return {{{&hls_chunk_buf_, &cc_hls_video_, IsHlsTsOn()}, {&mpegts_chunk_buf_, &cc_ts_video_, WritesMpegtsChunk()}}};
  }
  bool IsTsOutputOn() const { return hls_enabled_ || hls_mpegts_enabled_ || mpegts_enabled_; }
  bool IsHlsTsOn() const { return hls_enabled_ || hls_mpegts_enabled_; }
  bool IsInterleavingActive() const {
    return interleaving_.enabled && audio_queue_.IsConfigured() && video_queue_.IsConfigured();
  }
  // The first steps of every codec setter for the track: a new codec code
  // flushes and resets the track's queue and restarts the outputs.
  void BeginAudioSetup(uint8_t code, int32_t kind, uint32_t timescale);
  void SetAudioAc3Family(bool enhanced, uint32_t sample_rate, uint8_t channel_code, uint32_t timescale);
  void BeginVideoSetup(uint8_t code, int32_t kind, uint32_t timescale);
  void WriteGeneratedMetadata(uint64_t width, uint64_t height, uint8_t video_type, uint8_t audio_type);
  void RegisterIcecastOutput(uint64_t audio_kbps);
  void SetAudioCodecTexts(const std::string& text, bool for_list);
  // Stream lock held.
  void BuildInitSegments(const InitSegmentInput& input, const std::string& codec_text);
  // Installs a new MPEG-TS video header unless the current one has these
  // bytes.
  void ReplaceVideoHeader(const uint8_t* bytes, uint32_t size, uint8_t nal_length_size);
  bool ParseAvcRecord(const uint8_t* record, uint32_t size, SocketBuffer& header, uint32_t& width,
                      uint32_t& height, uint32_t& frame_rate_num, uint32_t& frame_rate_den, bool& progressive);
  void StartAudioOutput();
  // A timescale of 0 cannot be converted to 90 kHz: the frame goes to the
  // ring only, and the stream says so once.
  bool CheckTsTimescale(uint32_t timescale, const char* tag);
  // built: the builder frame and size come from, which the ring item may
  // take over (nullptr for the caller's bytes).
  // The two builder entries: interleaved (copied) or straight to ProcessVideoH26x.
  bool PushBuiltVideoH26x(bool hevc, FrameBuilder& frame, uint64_t decode_time, uint32_t composition_offset,
                          uint8_t key_flag);
  bool ProcessVideoH26x(bool hevc, FrameBuilder* built, const uint8_t* frame, uint32_t size, uint64_t decode_time,
                        uint32_t composition_offset, int frame_type, const Mpeg2tsVideoHeaderPtr& header);
  // One track's bytes in ten-second windows of media time.
  void CountBytes(uint64_t& bytes, uint64_t& window, uint64_t& bitrate, uint32_t timescale, uint32_t size,
                  uint64_t timestamp);
  bool WriteVideoPes(bool hevc, const uint8_t* frame, uint32_t size, uint64_t decode_time,
                     uint32_t composition_offset, bool key, const Mpeg2tsVideoHeader* header);
  bool WriteMpeg2VideoPes(const uint8_t* frame, uint32_t size, uint64_t cut_time, uint64_t dts, uint64_t pts,
                          bool key);
  // An access unit with NAL lengths of another size than 4, rewritten with
  // 4-byte lengths into the scratch buffer; null when the lengths do not
  // add up.
  const uint8_t* ToFourByteLengths(const uint8_t* frame, uint32_t size, uint8_t nal_length_size,
                                   uint32_t& out_size);
  InterleavedMessagePtr AcquireMessage(uint32_t track, const uint8_t* frame, uint32_t size, uint64_t timestamp);
  void ResetPartStates();
  // A later MPEG-TS part as listed: its own PAT/PMT, then data and size.
  void PrefixPartPatPmt(const uint8_t*& data, uint32_t& size);
  // The PAT and PMT of the chunk being closed, into pat_pmt_.
  void WriteChunkPatPmt(const Mpeg2tsDescriptor* subtitle, bool scte35, const Mpeg2tsDescriptor* extra,
                        const Mpeg2tsDescriptor* audio, const std::set<uint16_t>& klv_pids);
  void WriteCutPatPmt();
  // After the chunk's hand-off: break bookkeeping and the collected cues.
  bool ProcessCutSplices(SpliceCommandList& collected, uint64_t duration_ms, uint64_t pts_90khz);
  // A cue-in of the last dated cue-out's event id repeats its date.
  void TakeBreakStartDate(SpliceInsertCommand& cue_in);
  // Lists the HLS chunk; the next chunk starts with the frame at pts_90khz
  // (decoded at dts_90khz). want_clear_item: returns the item it is kept in
  // when that holds the clear bytes (with a reference for the caller), else
  // null.
  CacheItem* HandOffHlsChunk(uint64_t duration_ms, uint64_t pts_90khz, uint64_t dts_90khz, uint64_t pts_ms,
                             bool want_clear_item);
  // The published rendering of a LiveMediaPlaylistKind list, made first
  // when the list has changed since; result as WriteMediaPlaylist, -1 with
  // null when the text does not split (each request renders its own).
  std::shared_ptr<const PlaylistTemplate> GetPublishedList(int kind, int& result);

  const LiveStreamInfoParams params_;
  mutable std::mutex mutex_;
  // The rendered media playlists by LiveMediaPlaylistKind; the mutex is
  // held for a pointer copy only.
  mutable std::mutex published_mutex_;
  std::shared_ptr<const PlaylistTemplate> published_lists_[3];
  // The DASH parts rendered at one version of what they show (see
  // GetDashParts), also under published_mutex_.
  struct DashSnapshot {
    uint64_t version = 0;
    uint32_t settings = 0;
    LiveDashState state;
    std::shared_ptr<const PlaylistTemplate> audio;
    std::shared_ptr<const PlaylistTemplate> video;
    SpliceCommandList events;
  };
  std::shared_ptr<const DashSnapshot> published_dash_;
  // Bumped with every change of a track's first DASH time, which the
  // presentationTimeOffset comes from.
  std::atomic<uint64_t> dash_start_version_{0};
  const uint32_t transmuxing_buffer_;
  const bool reset_video_audio_cc_;

  // Guarded by mutex_.
  std::string audio_codec_;
  std::string video_codec_;
  std::string resolution_;
  std::string bandwidth_;
  std::string publisher_ip_;
  uint64_t width_ = 0;
  uint64_t height_ = 0;
  int64_t publish_time_ = 0;
  std::optional<std::chrono::system_clock::time_point> dash_start_time_;
  std::optional<std::chrono::system_clock::time_point> dash_last_segment_time_;
  // The wall time of the chunk being built: its program date, and the date
  // of its SCTE-35 tags (written also when the list shows no dates).
  std::optional<std::chrono::system_clock::time_point> hls_chunk_time_;
  // Chunk starts (90 kHz) to wall times, from one anchor while the media
  // clock follows the wall clock.
  StreamWallClock hls_wall_clock_{5000};

  std::atomic<bool> stopped_{false};
  // has_video_ for readers on other threads.
  std::atomic<bool> has_video_flag_{false};
  HlsLiveChunkList hls_list_;
  DashLiveSegmentList dash_list_;
  Fmp4LiveSegmentList fmp4_list_;
  const uint32_t dash_template_;
  RtmpStreamBufferPtr ring_;

  // Feeding thread.
  bool output_started_ = false;
  bool first_chunk_ = true;
  SocketBuffer audio_pes_;
  uint64_t audio_pes_pts_ = 0;
  uint32_t audio_pes_frames_ = 0;
  uint64_t audio_base_ts_ = UINT64_MAX;
  Mpeg2tsVideoHeaderPtr mpeg2ts_avc_header_;
  uint32_t mpeg2ts_avc_header_version_seen_ = 0;
  uint32_t mpeg2ts_avc_header_counter_ = 0;
  bool discontinuity_pending_ = false;
  // The format and tracks of the last HLS chunk (format * 2, plus 1 with
  // video); -1 before the first.
  int hls_chunk_tracks_ = -1;
  uint8_t aac_object_type_ = 0;
  uint8_t aac_profile_ = 0;
  uint8_t aac_sampling_index_ = 0;
  uint8_t aac_channels_ = 0;
  uint8_t pat_pmt_[376] = {};
  bool video_started_ = false;
  bool audio_started_ = false;
  SocketBuffer hls_chunk_buf_;
  SocketBuffer mpegts_chunk_buf_;
  // The chunk in progress of the MPEG-TS output is the HLS chunk's bytes:
  // only hls_chunk_buf_ is written (mpegts_chunk_buf_ keeps its empty PAT/PMT
  // room), the cut hands those bytes to both outputs, and the MPEG-TS
  // counters take the HLS ones when the mirroring ends.
  bool mpegts_mirrors_hls_ = false;
  SocketBuffer icecast_buf_;
  SocketBuffer fmp4_segment_buf_;
  uint64_t hls_sequence_ = 0;
  bool has_video_ = false;
  uint64_t hls_chunk_start_ = 0;
  uint64_t hls_chunk_start_90k_ = 0;
  DurationTracker hls_duration_;
  uint64_t hls_slot_ = 0;
  uint64_t icecast_chunk_start_ = 0;
  uint64_t icecast_slot_ = 0;
  uint64_t dash_video_slot_ = UINT64_MAX;
  uint64_t dash_audio_slot_ = UINT64_MAX;
  uint64_t fmp4_video_slot_ = UINT64_MAX;
  uint64_t fmp4_audio_slot_ = UINT64_MAX;
  Fmp4TrackFragmenter dash_audio_fragmenter_{false};
  Fmp4TrackFragmenter dash_video_fragmenter_{true};
  Fmp4TrackFragmenter hls_audio_fragmenter_{false};
  Fmp4TrackFragmenter hls_video_fragmenter_{true};
  DurationTracker fmp4_audio_duration_;
  DurationTracker fmp4_video_duration_;
  uint8_t cc_psi_ = 0;
  uint8_t cc_hls_audio_ = 0;
  uint8_t cc_hls_video_ = 0;
  uint8_t cc_ts_audio_ = 0;
  uint8_t cc_ts_video_ = 0;
  const uint32_t chunk_duration_;
  SocketBuffer pending_id3_;
  bool hls_enabled_ = false;
  bool hls_mpegts_enabled_ = false;
  bool hls_fmp4_enabled_ = false;
  std::atomic<bool> hls_fmp4_refused_{false};
  bool mpegts_enabled_ = false;
  bool icecast_enabled_ = false;
  bool icecast_source_ = false;
  bool dash_enabled_ = false;
  bool kwiq_enabled_ = false;
  uint32_t video_timescale_ = 1000;
  uint32_t audio_timescale_ = 1000;
  uint64_t video_bytes_ = 0;
  uint64_t audio_bytes_ = 0;
  uint64_t video_window_ = 0;
  uint64_t audio_window_ = 0;
  uint64_t video_bitrate_ = 0;
  uint64_t audio_bitrate_ = 0;
  uint32_t audio_windows_closed_ = 0;
  bool icecast_registered_ = false;
  uint8_t video_type_ = LiveCodec::kNone;
  uint8_t audio_type_ = LiveCodec::kNone;
  bool need_metadata_ = true;
  InterleavedCompensation interleaving_;
  InterleavedMessageQueue video_queue_;
  InterleavedMessageQueue audio_queue_;
  bool vp8_resolution_known_ = false;
  bool vp9_resolution_known_ = false;
  bool dash_video_encrypted_ = false;
  bool dash_audio_encrypted_ = false;
  // What the DASH manifest names of each encrypted track.
  bool dash_video_cbcs_ = false;
  bool dash_audio_cbcs_ = false;
  std::string dash_video_kid_;
  std::string dash_audio_kid_;
  SpliceCommandList chunk_splices_;
  SpliceCommandList pending_splices_;
  uint32_t splice_flag_ = 1;
  Pts33 splice_pts_;
  uint32_t splice_event_id_ = 0;
  // The last cue-out's event id and chunk date, for the DATERANGE of the
  // cue-in of that id (also one that comes after the planned duration).
  struct DatedCueOut {
    uint32_t event_id = 0;
    std::chrono::system_clock::time_point date;
  };
  std::optional<DatedCueOut> dated_cue_out_;
  // The last Event id given out in the DASH EventStream.
  uint32_t dash_event_serial_ = 0;
  uint64_t cue_out_elapsed_ = 0;
  uint64_t cue_out_duration_ = 0;
  bool auto_cue_in_sent_ = false;
  bool scte35_present_ = false;
  uint8_t cc_scte35_ = 0;
  void SetDashTrackStart(uint64_t& start, uint64_t value) {
    dash_start_version_.fetch_add(1, std::memory_order_acq_rel);
    start = value;
  }
  uint64_t dash_video_start_ = UINT64_MAX;
  uint64_t dash_audio_start_ = UINT64_MAX;
  uint8_t cc_hls_subtitle_ = 0;
  uint8_t cc_ts_subtitle_ = 0;
  std::shared_ptr<Mpeg2tsDescriptor> subtitle_descriptor_;
  std::shared_ptr<Mpeg2tsDescriptor> pending_subtitle_;
  std::shared_ptr<Mpeg2tsDescriptor> chunk_extra_descriptor_;
  std::shared_ptr<Mpeg2tsDescriptor> pending_extra_;
  // The fixed Icecast title (none yet).
  std::string icecast_title_;
  uint64_t icecast_position_ = 0;
  bool timescale_zero_logged_ = false;

  // Operator requests from other threads, each in one slot behind its own
  // small lock; the flag is raised after the slot was filled.
  std::mutex splice_mutex_;
  std::optional<SpliceRequest> queued_splice_;
  std::atomic<int> splices_pending_{0};
  std::mutex icecast_metadata_mutex_;
  std::string pending_icecast_metadata_;
  std::atomic<int> icecast_metadata_pending_{0};
  uint32_t splice_counter_ = 1;
  // Icecast output (feeding thread).
  uint32_t icecast_chunk_duration_ = 6;  // seconds, 1-10
  bool icecast_metadata_enabled_ = false;
  std::vector<IcyMetadataBlock> icy_metadata_;
  // Title mode: (byte position, 90 kHz time) of each frame of the chunk.
  std::vector<std::pair<uint64_t, uint64_t>> icy_list_;
  uint64_t icecast_chunk_position_ = 0;
  // KLV: the counters of the ids forwarded to the MPEG-TS output, their
  // PIDs for its PMT, and the ids in the order first seen.
  uint32_t max_forwarded_klv_ = 0;
  std::map<uint8_t, uint8_t> klv_streams_;
  std::set<uint16_t> klv_pids_;
  std::vector<uint8_t> klv_forwarded_;
  // MPEG-TS passthrough.
  std::chrono::steady_clock::time_point passthrough_chunk_time_;
  uint64_t passthrough_sequence_ = 0;

  const uint32_t hls_part_duration_;
  // The cutter's settings, read once.
  const int32_t split_chunk_on_ad_marker_;
  const bool init_hls_sequence_by_timestamp_;
  const bool program_dates_;
  const bool reset_pat_pmt_cc_;
  const bool auto_splice_in_;
  const bool splice_out_cont_;
  // Bytes at the start of hls_chunk_buf_ that are not media (PAT/PMT room
  // or the ID3 tag).
  uint32_t hls_chunk_header_size_ = 0;
  // Low-latency part of an MPEG-TS chunk: the bytes from offset on.
  static constexpr uint32_t kPartBufferStep = 256 * 1024;
  static constexpr uint32_t kPartBufferMax = 64 * 1024 * 1024;
  struct HlsTsPart {
    bool open = false;
    SocketBuffer encrypted{kPartBufferStep, kPartBufferMax};
    // A later part of the chunk as listed: a PAT/PMT of its own, then its
    // bytes of the chunk.
    SocketBuffer standalone{kPartBufferStep, kPartBufferMax};
    DurationTracker duration;
    uint64_t start = 0;
    uint64_t index = 0;
    uint32_t offset = 0;
    // The part's first video access unit is written (with the parameter
    // sets in front); independent: it was a key frame, or there is no
    // video.
    bool video_written = false;
    bool independent = false;
  };
  // Low-latency part of a packed-audio chunk, with an ID3 tag of its own.
  struct HlsAudioPart {
    bool open = false;
    SocketBuffer clear{kPartBufferStep, kPartBufferMax};
    SocketBuffer encrypted{kPartBufferStep, kPartBufferMax};
    DurationTracker duration;
    uint64_t start = 0;
    uint64_t index = 0;
  };
  HlsTsPart hls_ts_part_;
  HlsAudioPart hls_audio_part_;
  std::string part_key_line_;
  LiveStreamThumbnails thumbnails_;
  uint64_t thumbnail_slot_ = 0;
  // The protections' generation the thumbnails were checked under; 0
  // (never one) checks them again at the first picture.
  uint64_t thumbnails_generation_ = 0;
  std::atomic<bool> thumbnails_refused_{false};
  // MP4 thumbnails no reader holds any more come back here (their last
  // holder's release, on any thread), to be written again.
  struct Mp4ThumbnailPool {
    std::mutex mutex;
    std::vector<std::unique_ptr<LiveThumbnailImage>> spare;
  };
  std::shared_ptr<Mp4ThumbnailPool> mp4_pool_;
  // The boxes of the last MP4 thumbnail around its frame, for the next key
  // frames of the same configuration: only the two sizes change.
  struct Mp4ThumbnailTemplate {
    RtmpBufferItemPtr header;
    uint32_t codec = 0;
    uint32_t timescale = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint8_t> ftyp;
    std::vector<uint8_t> moov;
    // Where the moov holds the sample's size.
    uint32_t sample_size_at = 0;
  };
  Mp4ThumbnailTemplate mp4_template_;
  // Writes the thumbnail of frame into image (sized by the call); false
  // when it cannot be made.
  bool BuildMp4Thumbnail(LiveThumbnailImage& image, const RtmpBufferItemPtr& header, uint32_t codec,
                         const uint8_t* frame, uint32_t size);
  // The latest thumbnails, each swapped whole under its own lock; the flags
  // say "there is one" to the frame thread without taking the locks.
  mutable std::mutex mp4_thumbnail_mutex_;
  LiveThumbnail mp4_thumbnail_;
  mutable std::mutex jpeg_thumbnail_mutex_;
  LiveThumbnail jpeg_thumbnail_;
  std::atomic<bool> has_mp4_thumbnail_{false};
  std::atomic<bool> has_jpeg_thumbnail_{false};
  std::mutex publishers_mutex_;
  std::vector<IChunkListObserver*> hls_publishers_;
  DashSpliceEventList dash_pending_events_;
  SpliceCommandList dash_video_events_;
  SpliceCommandList dash_audio_events_;
  // A low-latency part of an fMP4 HLS track: its own fragmenter gets every
  // sample the segment fragmenter gets.
  struct Fmp4Part {
    explicit Fmp4Part(bool video) : fragmenter(video) {}
    bool open = false;
    bool started = false;
    DurationTracker duration;
    uint64_t start = 0;
    bool independent = false;
    Fmp4TrackFragmenter fragmenter;
    uint64_t total_seconds = 0;
    uint64_t total_milliseconds = 0;
  };
  // Closes the part when it is long enough, or when final.
  void CloseFmp4Part(Fmp4Part& part, uint32_t timescale, uint64_t timestamp, uint32_t offset, bool final_part);
  void AddFmp4AudioPartSample(const uint8_t* frame, uint32_t size, uint64_t timestamp);
  void AddFmp4VideoPartSample(const uint8_t* frame, uint32_t size, uint64_t decode_time,
                              uint32_t composition_offset, bool key);
  // The protection of a part: what its segment's fragmenter would get now.
  // False on a DRM error.
  bool ProtectFmp4Part(Fmp4Part& part, const Fmp4TrackFragmenter& segment);
  // Marks the fMP4 HLS output refused when the DRM manager says it can
  // never be protected (true then); logged the first time only.
  bool RefuseHlsFmp4If(bool unsupported);
  // A DASH track's init segment is encrypted with these parameters.
  void NoteDashEncryption(bool video, const CencInitParams& params);
  // The first DASH segment is listed, its last sample (time s of the
  // track's timescale) arriving now.
  void SetDashStartTime(uint64_t s, uint32_t timescale);
  Fmp4Part fmp4_audio_part_{false};
  Fmp4Part fmp4_video_part_{true};
  std::vector<uint8_t> fmp4_codec_scratch_;
  // A kept codec configuration read back at a DASH segment close.
  std::vector<uint8_t> dash_codec_scratch_;
  std::shared_ptr<Mpeg2tsDescriptor> audio_descriptor_;
  // An access unit rewritten with 4-byte NAL lengths (rare sources only).
  SocketBuffer nal_scratch_;
  // Reused while the queues keep no reference to it.
  InterleavedMessagePtr spare_message_;
};

// One track's first DASH time into (time, timescale), the earlier of the
// two in the timescale of the track that holds it; time -1: none yet.
void MergeTrackStartTime(int64_t& time, uint32_t& timescale, uint64_t start, uint32_t track_timescale);

// Bits per second of a passthrough chunk of bytes gathered in ms
// milliseconds, in decimal; empty when ms is 0.
std::string PassthroughBitrateText(uint64_t bytes, uint64_t ms);

// The factory the top-level program gives the registry.
LiveStreamInfoPtr MakeLiveStreamInfo(const LiveStreamInfoParams& params);
// The stream behind a registration (empty when it is not a LiveStreamInfo).
std::shared_ptr<LiveStreamInfo> AsLiveStreamInfo(const LiveStreamInfoPtr& info);
