#pragma once
// The process-wide registry of the DVR subsystem: the DVR settings from the
// panel, the live streams that exist right now (as an observer of the ring
// registry) and the archives, all keyed by "app/stream" (an application-wide
// settings entry has the key "app/").
//
// Locking: lock_ guards the settings, the live streams, the archives and the
// flags; deletion_lock_ guards only the queued deletions and is never held
// with another lock. Order: the ring registry's lock, then lock_, then an
// archive's own mutex. Work on disk (loading an archive, building the status
// JSON) runs outside lock_, so a large archive never stalls a publish or a
// lookup of another stream.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/live/abr_dvr_readings.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/live/dvr_segment_ref.h"
#include "dvr/dvr_archive.h"
#include "dvr/dvr_stream_settings.h"


class DvrManager : public LiveStreamObserver, public IAbrDvrReadings {
 public:
  using SettingsMap = std::map<std::string, DvrStreamSettings>;
  using LiveStreamMap = std::map<std::string, RtmpStreamBufferPtr>;
  using ArchiveList = std::vector<std::shared_ptr<DvrArchive>>;

  // The panel report never carries more archives than this at once.
  static constexpr uint32_t kPanelReportLimit = 2500;

  static DvrManager& Instance();
  DvrManager() = default;
  ~DvrManager() = default;
  DvrManager(const DvrManager&) = delete;
  DvrManager& operator=(const DvrManager&) = delete;

  // Start-up, before the first thread.
  void RegisterStreamObserver();

  // Settings. False when the hash equals the last accepted one (nothing
  // changes then, whatever the list holds).
  bool SetSettings(const std::string& hash, const std::vector<DvrStreamSettings>& list);
  std::string GetSettingsHash() const;
  // Copies the settings and live streams out when they changed since the
  // caller's version (which is then brought up to date).
  bool GetSettingsIfChanged(uint64_t& version, SettingsMap& settings, LiveStreamMap& live_streams);
  uint64_t GetVersion() const;

  void OnStreamAdded(const RtmpStreamBufferPtr& ring) override;
  void OnStreamRemoved(const RtmpStreamBufferPtr& ring) override;

  bool HasArchive(const std::string& key) const override;
  bool HasArchive(const std::string& app, const std::string& stream) const;
  // DVR main thread only (the only thread that changes the archives while
  // the server runs), hence no lock.
  std::shared_ptr<DvrArchive> GetArchive(const std::string& key) const;
  // The archive of a newly published stream, loaded; empty when no settings
  // entry covers it.
  std::shared_ptr<DvrArchive> CreateArchive(const std::string& app, const std::string& stream);
  // Reconciles the archives with the settings and the directories on disk;
  // the archives to read from disk are appended to to_load.
  void LoadArchives(ArchiveList& to_load);
  // Reads the queued archives; exit_requested (may be empty) interrupts.
  void ReloadArchives(const ArchiveList& to_load, const std::function<bool()>& exit_requested);
  // Shutdown, after every thread was joined.
  void DropArchives();
  bool AreArchivesLoaded() const;

  // Appends the "DvrSettings" member (no enclosing braces).
  void WriteSettingsJson(std::ostream& out) const;
  // The DVR status array, or an empty text while the archives are loading
  // (every archive) or when no asked-for archive is reportable (keys).
  void WriteStreamsJson(std::string& out, bool space_available, bool timeline, const std::set<std::string>& keys,
                        uint32_t limit, uint64_t since, uint32_t timeline_entries) const;
  void WritePanelStreamsJson(std::string& out, uint64_t since);
  void WriteTimelineJson(std::string& out, const std::set<std::string>& keys) const;

  // 0 invalid key or no such archive, 1 not ready, 2 deleted.
  int DeleteArchiveContent(const std::string& key, uint64_t target_depth, uint64_t older_than, uint64_t newer_than);
  void QueueArchiveDeletion(const std::string& key);
  void RunQueuedDeletions();
  void DeleteOutdatedContent();

  // Playback lookups: manager lock for the map search only, then the
  // archive's own mutex; "missing" for an absent or not-ready archive.
  uint64_t GetDvrWindowStart(const std::string& suffix) const override;
  bool GetVariantStreamInf(const std::string& key, uint64_t time, std::string& attributes,
                           std::string& iframe_attributes, uint64_t& bandwidth,
                           const std::string& cc_group) const override;
  bool GetVariantInfo(const std::string& key, uint64_t time, AbrDvrVariantInfo& info) const override;

  // Playback by name (HTTP sessions and the DVR transmuxer threads). The
  // live flag of media lists is whether the stream is published now.
  std::string GetHlsMasterPlaylist(const std::string& app, const std::string& stream, const std::string& query,
                                   const std::string& prefix, const std::string& path);
  std::string GetHlsChunklist(const std::string& key, const std::string& query, const std::string& path,
                              int url_type) const;
  bool GetSegmentByChunkName(const std::string& key, const std::string& name, DvrSegmentRef& out);
  bool GetThumbnailSegment(const std::string& key, const std::string& name, uint64_t& time,
                           std::string& preview_name);
  bool GetThumbnailJpg(const std::string& key, const std::string& name, DvrSegmentRef& out, uint64_t& time);
  bool GetStreamInfo(const std::string& key, uint64_t time, DvrStreamInfo& info) const;
  // The MP4 export's range lookup (UTC seconds; end 0: no end) and its
  // segment lookup by kind (0 video init, 1 audio init, 2 video, 3 audio).
  bool CreateContentSender(const std::string& key, uint64_t start, uint64_t end, std::vector<DvrRangeEntry>& video,
                           std::vector<DvrRangeEntry>& audio) const;
  bool GetSegment(DvrSegmentRef& out, const std::string& key, uint32_t kind, uint32_t period, uint64_t start) const;

  // What the DVR transmuxer threads make on request (dvr_manager_media.cpp):
  // the DASH manifest of a name (empty for a missing or not loaded archive)
  // and the stored segments of an MPEG-TS or packed-audio chunk.
  std::string GetDashManifest(const std::string& app, const std::string& stream, const std::string& path);
  bool GetDvrSegmentsForHlsChunk(const std::string& key, const std::string& name, DvrHlsChunkSegments& out);

  // The DVR root: <cache_path>/dvr (tests put in their own).
  void SetDvrRoot(std::string root);

 private:
  std::string GetDvrRoot() const;
  bool IsStreamLiveLocked(const std::string& key) const;
  // The archive under another key that uses path, or archives_.end().
  std::map<std::string, std::shared_ptr<DvrArchive>>::iterator FindArchiveByPathLocked(const std::string& path,
                                                                                         const std::string& key);
  bool IsPathLoadedLocked(const std::string& path) const;
  std::shared_ptr<DvrArchive> FindLocked(const std::string& key) const;
  // Lookup steps 1-4: the archive, locked and ready, is handed to fn.
  bool WithReadyArchive(const std::string& key, const std::function<bool(DvrArchive&)>& fn) const;

  mutable std::mutex lock_;
  std::string settings_hash_;
  mutable std::mutex deletion_lock_;
  std::set<std::string> pending_deletions_;
  bool settings_changed_ = false;
  bool archives_loaded_ = false;
  std::atomic<bool> full_report_pending_{false};
  SettingsMap settings_;
  LiveStreamMap live_streams_;
  uint64_t version_ = 0;
  std::map<std::string, std::shared_ptr<DvrArchive>> archives_;
  std::string dvr_root_;
};
