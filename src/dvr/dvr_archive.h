#pragma once
// The recorded history of one live stream: a directory of buckets holding
// segment files (storage format 1: a bucket per 10 minutes, a file per
// segment) or containers (format 2), each bucket with its segment database,
// and the in-memory index of all of it. Stores segments handed over by the
// stream's writer, removes old content by depth, size, free space or time
// range, and loads archives of earlier runs.
//
// Locking: mutex_ guards everything. AddSegment, AddThumbnail, ResetPeriod,
// UpdateSettings, DeleteOutdated and DeleteRange take it; queries expect the
// caller to hold it (GetMutex). LoadArchive and DeleteRangeNoLock run while
// the archive is not ready, which keeps every lock-holding user away.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/server/thumbnail_requests_queue.h"
#include "dvr/dvr_archive_index.h"
#include "dvr/dvr_index_arena.h"
#include "dvr/dvr_playback.h"
#include "dvr/dvr_segment_db.h"
#include "dvr/dvr_stream_settings.h"

struct DvrParsedBucket;

// The free-space figures of the volume that holds a path (statvfs by
// default); tests put in their own.
class IDvrDiskSpace {
 public:
  virtual ~IDvrDiskSpace() = default;
  virtual bool GetSpace(const std::string& path, uint64_t& capacity, uint64_t& free, uint64_t& available,
                        std::error_code& error) = 0;
};
std::shared_ptr<IDvrDiskSpace> MakeStatvfsDiskSpace();

struct DvrTimelineEntry {
  uint64_t start = 0;     // seconds since 1970
  uint64_t duration = 0;  // seconds
  uint64_t end = 0;       // seconds since 1970
};

struct DvrRangeEntry {
  uint32_t period = 0;
  uint64_t start_time = 0;
  uint64_t duration = 0;
  uint32_t size = 0;
};

inline constexpr uint64_t kDvrBucketLengthMs = 600000;
inline constexpr uint64_t kDvrDbLimit = 4194304;
inline constexpr uint32_t kDvrDbFillerStep = 524288;
inline constexpr uint32_t kDvrDbFillerMargin = 512;

class DvrArchive {
 public:
  DvrArchive(std::string app, std::string stream, std::string path, const DvrStreamSettings& settings);
  ~DvrArchive();
  DvrArchive(const DvrArchive&) = delete;
  DvrArchive& operator=(const DvrArchive&) = delete;

  // Environment (tests): the free-space source and the clock of UNIX seconds.
  void SetDiskSpace(std::shared_ptr<IDvrDiskSpace> disk_space) { disk_space_ = std::move(disk_space); }
  void SetClock(std::function<uint64_t()> now_seconds) { now_seconds_ = std::move(now_seconds); }

  std::mutex& GetMutex() { return mutex_; }
  bool IsReady() const { return state_.load() == 2; }
  uint32_t GetState() const { return state_.load(); }
  void SetState(uint32_t state, uint64_t reset_time = 0, uint64_t change_time = 0);
  bool IsStorageFormatChanged() const { return static_cast<uint32_t>(settings_.storage_format) != storage_format_; }

  // --- storing (lock taken inside)
  bool AddSegment(uint32_t type, const uint8_t* data, uint32_t size, uint64_t time, uint64_t start_time,
                  uint64_t duration, std::shared_ptr<DvrStreamProperties> props, uint64_t proto_start_time,
                  uint8_t cc, const SpliceCommandList* commands,
                  std::shared_ptr<ThumbnailRequest>* thumbnail_request);
  void AddThumbnail(ThumbnailResultsQueue& queue);
  void ResetPeriod();
  // The writer's side data, between stores (no lock).
  void SetId3Info(std::shared_ptr<const std::vector<uint8_t>> id3_info);
  void SetDvbDescriptor(std::shared_ptr<Mpeg2tsDescriptor> descriptor) { dvb_descriptor_ = std::move(descriptor); }

  // --- loading and deletions
  bool LoadArchive(const std::function<bool()>& exit_requested = nullptr);
  // Threads parsing segment databases during a load, at most 3; 0 (the
  // default) picks one fewer than the cores.
  static void SetLoadReaderThreads(unsigned threads);
  static size_t GetLoadReaderThreads();
  bool UpdateSettings(const DvrStreamSettings& settings, const std::string& path);
  void DeleteOutdated();
  bool DeleteRange(uint64_t target_depth, uint64_t older_than, uint64_t newer_than);
  bool DeleteRangeNoLock(uint64_t target_depth, uint64_t older_than, uint64_t newer_than);

  // --- removal (lock held by the caller)
  bool RemoveSegment(const DvrSegmentPtr& segment, bool quiet, std::shared_ptr<OfstreamCache>& cache);
  void RemovePendingFiles(std::shared_ptr<OfstreamCache>& cache);
  // 0 nothing removed, 1 content removed, 2 up to the end of the newest period.
  int Cleanup(bool automatic, uint32_t target_depth, uint64_t target_size, uint64_t min_free_bytes,
              uint64_t min_free_percent, uint64_t older_than, uint64_t newer_than);

  // --- queries (lock held by the caller)
  uint64_t GetDuration() const;
  void GetTimeline(std::vector<DvrTimelineEntry>& out) const;
  size_t GetPeriodCount() const { return periods_.size(); }
  bool FindPeriodByTime(uint64_t utc_seconds, std::map<uint32_t, DvrArchivePeriod>::const_iterator& out) const;
  DvrSegmentPtr FindVideoSegment(uint32_t period, uint64_t start_time) const;
  const std::map<uint32_t, DvrArchivePeriod>& GetPeriods() const { return periods_; }
  uint64_t GetTotalBytes() const { return total_bytes_; }
  uint64_t GetVideoBytes() const { return video_bytes_; }
  uint64_t GetAudioBytes() const { return audio_bytes_; }
  uint32_t GetCurrentPeriod() const { return current_period_; }
  uint32_t GetSegmentCounter() const { return segment_counter_; }
  uint32_t GetAudioSegmentCounter() const { return audio_segment_counter_; }
  uint64_t GetFirstSegmentTime() const { return first_segment_time_; }
  uint64_t GetTimelineResetTime() const { return timeline_reset_time_; }
  uint64_t GetTimelineChangeTime() const { return timeline_change_time_; }
  const std::string& GetPath() const { return path_; }
  const std::string& GetApp() const { return app_; }
  const std::string& GetStream() const { return stream_; }
  // The archive as one compact JSON object of the DVR status: only its
  // "stream" when since (seconds, 0: none) is later than both change
  // stamps; the timeline limited to the newest timeline_entries (0: all).
  // Takes the mutex itself.
  std::string GetTimelineJson(bool space_available, bool timeline, uint64_t since, uint32_t timeline_entries);
  uint32_t GetStorageFormat() const { return storage_format_; }
  std::shared_ptr<DvrBucketDir> GetCurrentBucket() const { return current_bucket_; }
  std::shared_ptr<DvrSegmentFile> GetCurrentFile() const { return current_file_; }
  uint64_t GetDbAllocatedSize() const { return db_allocated_size_; }
  size_t GetPendingFileCount() const { return segment_files_to_delete_.size(); }
  void Reset();

  // --- manifest helpers (lock held by the caller)
  void StartAdBreak(const SpliceCommandList& commands, uint64_t duration, const DvrArchivePeriod& period,
                    uint32_t type);
  std::shared_ptr<SpliceCommand> ContinueAdBreak(uint64_t start, uint64_t duration, const DvrArchivePeriod& period,
                                                 uint32_t type);
  void ClearAdBreak() {
    cue_elapsed_ms_ = 0;
    cue_duration_ms_ = 0;
  }
  static void WriteScte35HlsTags(std::ostream& out, int marker_format, const DvrSegmentPtr& segment);
  static void WriteScte35HlsTags(std::ostream& out, int marker_format, const DvrArchiveSegment& segment);
  void CollectSubtitleSegments(std::vector<DvrSegmentRef>& out, const DvrArchivePeriod& period, uint64_t start,
                               uint64_t length, uint32_t timescale) const;
  static void AppendSegmentRange(std::vector<DvrRangeEntry>& out, const DvrArchiveSegment& segment);
  static void FindFirstVideoSegmentAt(const std::multimap<uint64_t, DvrSegmentPtr>& timeline, uint64_t utc_seconds,
                                      std::multimap<uint64_t, DvrSegmentPtr>::const_iterator& out);
  static std::map<uint64_t, DvrSegmentPtr>::const_iterator FindFirstAudioSegmentAt(
      const std::map<uint64_t, DvrSegmentPtr>& audio_segments, uint64_t utc_seconds,
      std::map<uint64_t, DvrSegmentPtr>::const_iterator& out);

  // --- playback (lock held by the caller; dvr_archive_playlists.cpp and
  // dvr_archive_lookup.cpp). Texts are empty for a refusal.
  std::string GetHlsMasterPlaylist(const std::string& query, const std::string& prefix, const std::string& path);
  std::string GetHlsChunklist(const std::string& query, const std::string& path, bool live, int url_type);
  std::string GetHlsStreamInf(int form, uint64_t start_ms, std::string& iframe_attributes, uint64_t* bandwidth,
                              bool* has_video, bool* has_audio, const std::string& cc_group);
  std::string GetIFrameStreamInf(const DvrArchivePeriod& period, int form) const;
  bool GetStreamInfo(uint64_t start_ms, DvrStreamInfo& out);
  bool IsIFramePlaylistEnabled() const;
  bool GetSegment(DvrSegmentRef& out, uint32_t kind, uint32_t period, uint64_t start) const;
  bool GetSegmentByChunkName(const std::string& name, DvrSegmentRef& out) const;
  bool GetDvrSegmentsForHlsChunk(const std::string& name, DvrHlsChunkSegments* out) const;
  bool GetThumbnailSegment(const std::string& name, DvrPreviewRef* out) const;
  bool GetThumbnailJpg(const std::string& name, DvrSegmentRef* out, uint64_t* time) const;
  // DASH playback (dvr_archive_dash.cpp). The spans of the stored media
  // segments from one second to another (to 0: no end), video and audio in
  // time order; false without periods.
  bool GetSegmentsInRange(uint64_t from, uint64_t to, std::vector<DvrRangeEntry>& video,
                          std::vector<DvrRangeEntry>& audio) const;
  // The manifest of a "manifest_dvr" name: dynamic while live (the stream
  // is published and the archive writable) or for a timeshift, static
  // otherwise. Marks and re-bases periods for the dynamic timeline.
  std::string GetDashManifest(const std::string& path, bool live, const std::string& accessibility);
  // The clock of windows and end marks, ms since 1970 (the test clock when set).
  int64_t NowMillis() const;

  // --- records
  std::string SerializeSegmentRecord(const DvrArchiveSegment& segment, uint64_t proto_start_time) const;
  bool AppendDbRecord(const std::string& db_path, DvrArchiveSegment& segment, uint64_t proto_start_time);
  bool OpenSegmentsDb(const std::string& db_path);
  static bool DeleteDbRecord(const std::string& db_path, const DvrArchiveSegment& segment,
                             std::shared_ptr<OfstreamCache>& cache);
  void GrowFileSize(DvrSegmentFile& file, uint64_t end);
  // The loader's bucket: records parsed from now on name files in it.
  void BeginBucket(uint64_t start_time);
  // One parsed record into a segment (no disk access); files new to the
  // bucket's table are created in the bucket begun last.
  DvrSegmentPtr ParseSegmentRecords(json_object* record, DvrRecordFiles& files, DvrArchivePeriod* period,
                                    uint32_t& format);

 private:
  uint64_t NowSeconds() const;
  bool CreateBucketDirectory(const std::shared_ptr<DvrBucketDir>& bucket, bool log_created);
  void OpenFormat2Bucket(uint64_t time);
  DvrInitSegmentPtr AddInitSegment(const std::shared_ptr<DvrSegmentFile>& container, const DvrInitSegmentPtr& init,
                                   uint64_t proto_start_time);
  // The index steps of a stored or loaded segment; false when a subtitles
  // segment brings no descriptor for a period that has none.
  bool IndexSegment(DvrArchivePeriod& period, const DvrSegmentPtr& segment, const uint8_t* data);
  void RollBack(DvrSegmentFile& file, uint64_t offset, uint64_t size_before, bool id3_cut);
  // Indexes one bucket's database as the reader parsed it.
  bool LoadBucket(const DvrParsedBucket& bucket, size_t buckets_left, DvrArchivePeriod*& current,
                  std::shared_ptr<DvrSegmentFile>& last, bool& failed, uint32_t& loaded, DvrRecordFiles& files);
  DvrSegmentPtr MakeSegment(const DvrSegmentRecord& record, DvrRecordFiles& files, DvrArchivePeriod* period,
                            uint32_t& format);
  // Indexes one loaded segment found at offset of its db; false when the
  // bucket must stop (failed is then set).
  bool IndexLoadedSegment(const DvrSegmentPtr& segment, uint64_t offset, uint32_t format, DvrArchivePeriod*& current,
                          bool& failed, uint32_t& loaded);
  bool RemAS(std::map<uint64_t, DvrSegmentPtr>::iterator position, DvrArchivePeriod& period,
             std::shared_ptr<OfstreamCache>& cache);
  bool RemSS(std::map<uint64_t, DvrSegmentPtr>::iterator position, DvrArchivePeriod& period,
             std::shared_ptr<OfstreamCache>& cache);
  void RemS(std::multimap<uint64_t, DvrSegmentPtr>::iterator position, DvrArchivePeriod& period,
            std::shared_ptr<OfstreamCache>& cache);
  void ApplyCleanupResult(int result);

  std::string app_;
  std::string stream_;
  std::string path_;
  DvrStreamSettings settings_;
  uint32_t storage_format_;
  uint64_t first_segment_time_ = 0;
  std::mutex mutex_;
  // Where the segment and file objects are made; they may outlive it.
  DvrIndexArena index_arena_;
  std::atomic<uint32_t> state_{0};
  uint64_t audio_bytes_ = 0;
  uint64_t video_bytes_ = 0;
  uint64_t total_bytes_ = 0;
  uint32_t current_period_ = 0;
  uint32_t segment_counter_ = 0;
  uint32_t audio_segment_counter_ = 0;
  uint64_t bucket_start_time_ = 0;
  std::shared_ptr<DvrBucketDir> current_bucket_;
  std::shared_ptr<DvrSegmentFile> current_file_;
  uint64_t timeline_reset_time_ = 0;
  uint64_t timeline_change_time_ = 0;
  std::map<uint32_t, DvrArchivePeriod> periods_;
  std::set<std::shared_ptr<DvrSegmentFile>> segment_files_to_delete_;
  uint64_t db_allocated_size_ = 0;
  bool new_bucket_pending_ = false;
  uint64_t cue_elapsed_ms_ = 0;
  uint64_t cue_duration_ms_ = 0;
  bool cue_tracks_audio_ = false;
  std::shared_ptr<const std::vector<uint8_t>> id3_info_;
  bool id3_info_pending_ = false;
  uint64_t id3_info_offset_ = 0;
  std::shared_ptr<Mpeg2tsDescriptor> dvb_descriptor_;
  uint32_t subtitle_search_limit_ = 5;
  std::shared_ptr<IDvrDiskSpace> disk_space_;
  std::function<uint64_t()> now_seconds_;
};

// The DASH SegmentTimeline's S elements, merged into runs when compact.
class SegmentTimelineWriter {
 public:
  SegmentTimelineWriter(std::ostream* out, bool compact) : out_(out), compact_(compact) {}
  // Appends to text instead (the manifest's one reserved string).
  SegmentTimelineWriter(std::string* text, bool compact) : text_(text), compact_(compact) {}
  // Writes nowhere (the runs are only counted through).
  SegmentTimelineWriter(std::nullptr_t, bool compact) : compact_(compact) {}
  void Add(uint64_t time, uint64_t duration);
  void Finish();

 private:
  void Close();
  void Write(const char* text);
  void WriteAttribute(const char* name, uint64_t value);

  bool entry_open_ = false;
  uint64_t next_time_ = 0;
  uint64_t duration_ = 0;
  uint64_t repeat_ = 0;
  std::ostream* out_ = nullptr;
  std::string* text_ = nullptr;
  bool compact_;
};

// A DVR DASH manifest name ("manifest_dvr" with its range or timeshift
// suffix): the window in ms since 1970 (to 0: up to now).
bool ParseDvrManifestName(std::string_view path, int64_t now_ms, uint64_t& from, uint64_t& to, bool& timeshift,
                          bool& range, std::string& suffix);
