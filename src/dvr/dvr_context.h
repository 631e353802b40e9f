#pragma once
// The recorder of one live stream: reads the stream's item ring with a
// cursor of its own, cuts audio and video into fMP4 segments on a grid of
// segment_duration slots (a video segment only ever ends at a key frame),
// turns codec configurations into the period's init segments, carries
// SCTE-35 markers with the segments they start, gathers DVB subtitles into
// subtitle segments and hands everything to the stream's DvrArchive.
//
// Threads: Process, the frame handlers and the destructor run on one
// thread at a time (the serving writer thread; the destructor on whoever
// drops the last reference after the writer let go). Settings and priority
// changes from other threads reach the context through its writer's pending
// lists (DvrWriterThread), so the recorder reads its settings without a
// lock; GetSettings copies them under a small lock for other threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "core/live/rtmp_stream_buffer.h"
#include "core/server/thumbnail_requests_queue.h"
#include "formats/scte35.h"
#include "live/fmp4_track_fragmenter.h"
#include "dvr/dvr_archive.h"
#include "dvr/dvr_stream_settings.h"

class DvrWriterThread;

class DvrContext {
 public:
  // UTC milliseconds since 1970.
  using Clock = std::function<uint64_t()>;
  static constexpr uint64_t kNone = ~0ull;
  static constexpr uint32_t kThumbnailResultsCapacity = 10;
  static constexpr uint32_t kSubtitleBlobStep = 0x40000;
  static constexpr uint32_t kSubtitleTableStep = 1024;
  static constexpr uint32_t kHevcInitCapacity = 20480;

  // clock: null for the system clock. subtitle_limit: the largest subtitle
  // segment (0: the live_transmuxing_buffer setting).
  DvrContext(RtmpStreamBufferPtr stream_buffer, const DvrStreamSettings& settings,
             std::shared_ptr<DvrArchive> archive, Clock clock = nullptr, uint32_t subtitle_limit = 0);
  virtual ~DvrContext();
  DvrContext(const DvrContext&) = delete;
  DvrContext& operator=(const DvrContext&) = delete;

  // One pass: 0 the ring was drained (or overtook the reader), 1 nothing to
  // do (archive not ready, nothing new), 2 a handler failed.
  int Process();
  void Reset(uint64_t reset_time, bool drop_cursor, RtmpBufferItemPtr item);
  // False when the call started a new period (the current frame is lost or
  // was kept as the pending item).
  bool StoreVideoSegment(uint64_t ts, uint32_t cts, uint64_t segment_time, uint64_t proto_start, uint8_t cc,
                         const SpliceCommandList& markers);
  bool StoreAudioSegment(uint64_t ts, uint64_t segment_time, uint64_t proto_start, uint8_t cc,
                         const SpliceCommandList& markers);
  // On the serving thread (the writer applies queued updates): copies
  // segment_duration, drop_invalid_segments, keep_proto_timestamps and
  // id3_info.
  void UpdateSettings(const DvrStreamSettings& settings);

  const RtmpStreamBufferPtr& GetStreamBuffer() const { return stream_buffer_; }
  const std::shared_ptr<DvrArchive>& GetArchive() const { return archive_; }
  // A copy, safe from any thread.
  DvrStreamSettings GetSettings() const;
  int32_t GetPriority() const { return priority_.load(std::memory_order_relaxed); }
  void SetPriority(int32_t priority);
  std::shared_ptr<DvrWriterThread> GetWriterThread() const;
  void SetWriterThread(std::shared_ptr<DvrWriterThread> writer);
  void SetNextWriterThread(std::shared_ptr<DvrWriterThread> writer);
  void SwitchToNextWriterThread();
  const std::string& GetStreamName() const { return name_; }
  const std::shared_ptr<ThumbnailResultsQueue>& GetThumbnailResults() const { return thumbnail_results_; }

  // Frame handlers: true to go on with the next item.
  bool ProcessAudioMessage(const RtmpBufferItemPtr& item);
  bool ProcessAvcMessage(const RtmpBufferItemPtr& item);
  bool ProcessHevcFrame(const RtmpBufferItemPtr& item, bool key_frame);
  bool ProcessHevcSequenceHeader(const RtmpBufferItemPtr& item);
  bool ProcessMpeg2VideoFrame(const RtmpBufferItemPtr& item, bool key_frame);
  bool ProcessScte35(const RtmpBufferItemPtr& item);
  bool ProcessDvbSubtitle(const RtmpBufferItemPtr& item);
  // cc carries on from segment to segment: each stored segment continues the
  // counter of the one before, as a viewer crossing them reads one stream.
  bool BuildDvbSubtitlesSegment(std::vector<RtmpBufferItemPtr>& packets, uint64_t time, uint8_t& cc);
  void CollectDueMarkers(SpliceCommandList& out, uint64_t timestamp, uint32_t timescale);
  void AttachMarkersToVideo();
  void UpdateSubtitleDescriptor();

  // Read-outs for tests and status.
  uint8_t GetVideoCc() const { return video_cc_; }
  uint8_t GetAudioCc() const { return audio_cc_; }
  bool HasPendingItem() const { return pending_item_ != nullptr; }
  bool MarkersRideWithAudio() const { return markers_ride_with_audio_; }

 private:
  enum class VideoCodec { kAvc, kHevc, kMpeg2 };
  uint64_t Now() const;
  uint64_t NextSegmentTime(uint64_t previous) const;
  // Segments are dated when captured, by their media time from one offset
  // to the wall clock for both tracks: the smallest distance between a
  // frame's arrival and its media time (a writer that starts behind the
  // live edge reads the ring's first seconds in a burst; a publisher
  // catches up after connecting). Dates are given when a segment is stored.
  void NoteArrival(uint64_t media_ms, const RtmpBufferItemPtr& item);
  // Later than previous.
  uint64_t CaptureDate(uint64_t media_ms, uint64_t previous) const;
  // The date of an init segment stored now: before any segment it serves.
  uint64_t InitTime();
  static uint64_t MediaMs(uint64_t timestamp, uint32_t timescale);
  // How far the media clock may move from the wall clock before the offset
  // starts over; also how far back a segment may be dated.
  static constexpr int64_t kCaptureDriftMs = 30000;
  uint64_t SlotOf(uint64_t timestamp, uint32_t timescale) const;
  // The steps AVC, HEVC and MPEG-2 video frames share.
  bool HandleVideoFrame(VideoCodec codec, const RtmpBufferItemPtr& item, const uint8_t* payload, uint32_t size,
                        bool key_frame);
  bool HandleAudioFrame(const RtmpBufferItemPtr& item, const uint8_t* payload, uint32_t size);
  bool StoreMpeg2Init(const uint8_t* key_frame, uint32_t size);
  void StoreGeneratedAudioInit();
  // The period restart after a backwards fragment start; false always.
  bool RestartOnOverrun(const char* format, uint64_t previous, uint64_t start, const RtmpBufferItemPtr& item);
  void StartNewPeriod(RtmpBufferItemPtr item);
  bool Dispatch(const RtmpBufferItemPtr& item);
  void HandOverId3();
  bool ResetPeriodForProtoStart(const char* kind, uint64_t segment_time, uint64_t start, uint64_t proto_start);

  std::shared_ptr<DvrArchive> archive_;
  RtmpStreamBufferPtr stream_buffer_;
  mutable std::mutex writer_lock_;
  std::shared_ptr<DvrWriterThread> writer_thread_;
  std::shared_ptr<DvrWriterThread> next_writer_thread_;
  std::string name_;
  // Written on the serving thread (and by SwitchToNextWriterThread while no
  // writer holds the context) under settings_lock_; read there without it.
  mutable std::mutex settings_lock_;
  DvrStreamSettings settings_;
  std::atomic<int32_t> priority_{0};
  Clock clock_;

  uint64_t video_header_sequence_ = kNone;
  uint64_t audio_header_sequence_ = kNone;
  bool has_cursor_ = false;
  int64_t cursor_ = -1;
  bool waiting_for_key_frame_ = true;
  bool avc_header_seen_ = false;
  bool aac_header_seen_ = false;
  bool mp3_init_stored_ = false;
  bool ac3_init_stored_ = false;
  bool eac3_init_stored_ = false;
  bool mpeg2_init_stored_ = false;
  uint64_t reset_time_seen_ = 0;
  uint64_t video_slot_ = kNone;
  uint64_t audio_slot_ = kNone;
  uint64_t subtitle_slot_ = kNone;
  int64_t capture_offset_ = 0;  // wall ms minus media ms
  bool capture_offset_set_ = false;
  uint64_t init_floor_ = 0;  // the period's first init date, 0 before
  uint64_t pass_newest_ms_ = 0;  // the ring's newest item when this pass began
  uint64_t video_start_ms_ = 0;  // media ms of the open segments
  uint64_t audio_start_ms_ = 0;
  uint64_t video_last_date_ = 0;  // dates of the last stored segments
  uint64_t audio_last_date_ = 0;
  uint64_t video_segment_time_ = 0;
  uint64_t audio_segment_time_ = 0;
  uint64_t subtitle_segment_time_ = 0;
  uint64_t video_proto_start_ = 0;
  uint64_t audio_proto_start_ = 0;
  uint64_t last_video_ts_ = 0;
  uint32_t last_video_cts_ = 0;
  uint64_t last_audio_ts_ = 0;
  uint32_t key_frame_extra_bytes_ = 0;
  uint8_t audio_cc_at_start_ = 0;
  uint8_t video_cc_at_start_ = 0;
  uint8_t audio_cc_ = 0;
  uint8_t video_cc_ = 0;
  uint8_t subtitle_cc_ = 0;
  Fmp4TrackFragmenter video_fragmenter_{true};
  Fmp4TrackFragmenter audio_fragmenter_{false};
  std::shared_ptr<ThumbnailResultsQueue> thumbnail_results_;
  RtmpBufferItemPtr pending_item_;
  SpliceCommandList segment_markers_;
  bool markers_ride_with_audio_ = true;
  SpliceCommandList pending_markers_;
  uint32_t not_in_break_ = 1;
  Pts33 last_cue_out_time_;
  // The ring's ID3 version last handed to the archive (0: none yet).
  uint64_t id3_version_ = 0;
  std::vector<RtmpBufferItemPtr> subtitle_packets_;
  SocketBuffer subtitle_blob_;
  SocketBuffer subtitle_table_;
  // Audio frames carry a PCR in chunks without video.
  bool audio_only_chunks_ = false;
};

using DvrContextPtr = std::shared_ptr<DvrContext>;
