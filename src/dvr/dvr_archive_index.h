#pragma once
// The in-memory records of a DVR archive: codec properties of init segments,
// bucket directories, segment files, segments and periods. Every field is
// guarded by the owning archive's lock; readers keep only shared copies of
// files (through DvrSegmentRef), whose holder counts decide when a file may
// be deleted.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/live/dvr_segment_ref.h"
#include "formats/scte35.h"

class Mpeg2tsDescriptor;
class OfstreamCache;

struct DvrStreamProperties {
  uint32_t timescale = 0;
  // Video.
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t avc_profile_indication = 0;
  uint8_t avc_profile_compatibility = 0;
  uint8_t avc_level_indication = 0;
  // Audio.
  uint32_t sampling_rate = 0;
  uint16_t channels = 0;
  uint8_t aac_object_type = 0;
  // Video: 1 AVC, 2 HEVC, 3 MPEG-2; audio: 1 AAC, 2 MP3, 3 AC-3, 4 E-AC-3.
  uint8_t object_type = 0;
  std::string codec;
  std::string alt_codec;  // never stored; derived when installed
};

class DvrBucketDir {
 public:
  DvrBucketDir(std::string archive_path, uint64_t start_time)
      : archive_path(std::move(archive_path)), start_time(start_time) {}
  std::string GetPath() const;
  std::string GetDbPath() const;
  void SetDbEndOffset(uint64_t offset) { db_end_offset = offset; }
  uint64_t GetDbEndOffset() const { return db_end_offset; }
  // Deletes the directory with its database; a directory holding any other
  // file stays.
  bool Remove(std::shared_ptr<OfstreamCache>& cache);

  std::string archive_path;
  uint64_t start_time;
  uint64_t db_end_offset = 0;
};

class DvrArchiveSegment;

class DvrSegmentFile final : public IDvrSegmentFile {
 public:
  DvrSegmentFile(std::shared_ptr<DvrBucketDir> bucket, uint64_t start_time, uint32_t type)
      : bucket(std::move(bucket)), start_time(start_time), type(type) {}
  std::string GetPath() const override;
  std::string GetName() const;
  std::string GetDbPath() const { return bucket->GetDbPath(); }
  std::shared_ptr<DvrBucketDir> GetBucket() const { return bucket; }
  void AddRemovedInitSegment(std::shared_ptr<DvrArchiveSegment> segment) {
    removed_init_segments.push_back(std::move(segment));
  }
  // Marks the parked init segments' records and deletes the file.
  bool Remove(std::shared_ptr<OfstreamCache>& cache);

  std::shared_ptr<DvrBucketDir> bucket;
  std::vector<std::shared_ptr<DvrArchiveSegment>> removed_init_segments;
  uint64_t start_time;
  uint64_t size = 0;
  uint32_t type;
  uint32_t segment_count = 0;
};

// The files one bucket's records name, by name. A loader keeps one table
// for all buckets and clears it between them: its slots and their names'
// storage stay, so a format-1 bucket (a file per segment) costs no
// allocation to look its files up. Names arrive about in ascending order
// as the writer makes them: one a few places back goes in place, any other
// order to a map.
class DvrRecordFiles {
 public:
  // The file of that name; an empty pointer for the caller to set when the
  // name is new.
  std::shared_ptr<DvrSegmentFile>& Find(std::string_view name);
  // The file of the greatest name, or null.
  std::shared_ptr<DvrSegmentFile> Last() const;
  bool empty() const { return used_ == 0 && others_.empty(); }
  void Clear();

 private:
  static constexpr std::ptrdiff_t kNearEnd = 8;
  std::vector<std::pair<std::string, std::shared_ptr<DvrSegmentFile>>> sorted_;
  size_t used_ = 0;
  std::map<std::string, std::shared_ptr<DvrSegmentFile>, std::less<>> others_;
};

class DvrArchiveSegment {
 public:
  DvrArchiveSegment() = default;
  DvrArchiveSegment(const DvrArchiveSegment&) = delete;
  DvrArchiveSegment& operator=(const DvrArchiveSegment&) = delete;
  virtual ~DvrArchiveSegment() = default;

  virtual void GetLocation(DvrSegmentRef& out) const;
  virtual std::shared_ptr<const SpliceCommandList> GetScte35Commands() const { return nullptr; }
  virtual void GetId3Info(uint64_t& offset, uint32_t& size) const {
    offset = 0;
    size = 0;
  }
  std::string GetPath() const { return file ? file->GetPath() : std::string(); }

  uint64_t time = 0;
  uint64_t start_time = 0;
  uint64_t duration = 0;
  uint32_t period = 0;
  uint32_t number = 0;
  std::shared_ptr<DvrSegmentFile> file;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint64_t db_offset = 0;
  uint32_t type = 0;
  uint8_t cc = 0;
};

class DvrArchiveInitSegment final : public DvrArchiveSegment {
 public:
  std::shared_ptr<DvrStreamProperties> props;
  std::shared_ptr<std::vector<uint8_t>> data_copy;
};

class DvrArchiveSegmentWithExtraData final : public DvrArchiveSegment {
 public:
  DvrArchiveSegmentWithExtraData(std::shared_ptr<const SpliceCommandList> commands, uint64_t id3_offset,
                                 uint32_t id3_size)
      : scte35_commands(std::move(commands)), id3_offset(id3_offset), id3_size(id3_size) {}
  void GetLocation(DvrSegmentRef& out) const override;
  std::shared_ptr<const SpliceCommandList> GetScte35Commands() const override { return scte35_commands; }
  void GetId3Info(uint64_t& offset, uint32_t& size) const override {
    offset = id3_offset;
    size = id3_size;
  }

  std::shared_ptr<const SpliceCommandList> scte35_commands;
  uint64_t id3_offset;
  uint32_t id3_size;
};

using DvrSegmentPtr = std::shared_ptr<DvrArchiveSegment>;
using DvrInitSegmentPtr = std::shared_ptr<DvrArchiveInitSegment>;

// A stored media segment as the list and manifest builders walk it: the
// figures they print, copied out of the segment when it is indexed.
struct DvrSpan {
  uint64_t time = 0;        // ms since 1970
  uint64_t start_time = 0;  // in the track's timescale
  uint64_t duration = 0;
  const DvrArchiveSegment* segment = nullptr;  // held by the period's maps
  uint32_t size = 0;
  uint32_t number = 0;
  uint32_t period = 0;
};

// The spans of one track of a period in one array, ordered by start (equal
// starts in the order added, as the period's maps keep them). A 24-hour
// list or manifest walks some 14,000 of them per track once a second per
// name: reading them in order costs a fraction of stepping through map
// nodes to the segments they point to. Recording adds at the end and
// cleanups remove from the front, both without moving the others.
class DvrSpanList {
 public:
  void Add(const DvrArchiveSegment& segment);
  // The span of old_segment now describes segment (a replaced audio entry).
  void Replace(const DvrArchiveSegment& old_segment, const DvrArchiveSegment& segment);
  void Remove(const DvrArchiveSegment& segment);
  // When fewer than next more spans would fit, room for expected more at
  // once, though never for more than three times as many as it holds: the
  // loader expects the buckets left to hold as many as the last, and spares
  // the copies of growing the array step by step; a period that ends early
  // wastes a bounded share, which ShrinkIfSparse gives back.
  void ReserveAhead(size_t next, size_t expected) {
    if (spans_.capacity() - spans_.size() >= next) return;
    spans_.reserve(spans_.size() + std::max(next, std::min(expected, 3 * spans_.size())));
  }
  void ShrinkIfSparse() {
    if (spans_.capacity() > 2 * spans_.size() + 64) spans_.shrink_to_fit();
  }

  const DvrSpan* begin() const {
    Settle();
    return spans_.data() + head_;
  }
  const DvrSpan* end() const {
    Settle();
    return spans_.data() + spans_.size();
  }
  size_t size() const { return spans_.size() - head_; }
  size_t capacity() const { return spans_.capacity(); }
  bool empty() const { return spans_.size() == head_; }
  const DvrSpan& front() const { return *begin(); }
  const DvrSpan& back() const { return *(end() - 1); }
  // The first span whose time in whole seconds is at least utc_seconds
  // (binary search; the times rise with the starts within a period).
  const DvrSpan* FirstAt(uint64_t utc_seconds) const;

 private:
  // Out-of-order adds go in place when this close to the end; farther
  // back (a damaged database, say) they are appended and the list sorted
  // once before it is next read, so loading stays linear.
  static constexpr size_t kNearEnd = 64;
  void Settle() const {
    if (unsorted_) Sort();
  }
  void Sort() const;

  mutable std::vector<DvrSpan> spans_;
  mutable size_t head_ = 0;
  mutable bool unsorted_ = false;
};

struct DvrArchivePeriod {
  explicit DvrArchivePeriod(uint32_t number = 0) : number(number) {}

  uint32_t GetVideoTimescale() const;
  uint32_t GetAudioTimescale() const;
  uint8_t GetVideoObjectType() const;
  uint8_t GetAudioObjectType() const;
  std::string GetVideoCodec(bool alternative) const;
  std::string GetAudioCodec() const;
  uint64_t GetStartTime(uint64_t divisor) const;
  uint64_t GetEndTime() const;
  uint64_t GetDurationMs() const;
  uint64_t GetDurationSeconds() const;
  bool HasVideoProps() const { return video_init && video_init->props; }
  bool HasAudioProps() const { return audio_init && audio_init->props; }
  void SetVideoInit(DvrInitSegmentPtr segment);
  void SetAudioInit(DvrInitSegmentPtr segment);
  void SetVideoBase(uint64_t time, uint64_t start);
  void SetAudioBase(uint64_t time, uint64_t start);
  // Moves the decode-time bases to the first remaining segment.
  void ResetTimeBases();

  uint32_t number;
  DvrInitSegmentPtr audio_init;
  DvrInitSegmentPtr video_init;
  std::multimap<uint64_t, DvrSegmentPtr> timeline;
  std::map<uint64_t, DvrSegmentPtr> audio_segments;
  std::map<uint64_t, DvrSegmentPtr> thumbnails;
  std::shared_ptr<Mpeg2tsDescriptor> dvb_descriptor;
  std::map<uint64_t, DvrSegmentPtr> subtitle_segments;
  // The video segments of timeline and the audio segments of
  // audio_segments, as spans; kept with them by the archive.
  DvrSpanList video_spans;
  DvrSpanList audio_spans;
  uint64_t video_count = 0;
  uint64_t audio_count = 0;
  uint64_t video_duration = 0;
  uint64_t audio_duration = 0;
  uint64_t base_time = 0;
  uint64_t video_base = 0;
  uint64_t audio_base = 0;
  bool video_base_set = false;
  bool audio_base_set = false;
  // Dynamic DASH manifests: the period was compared with its older
  // neighbour, and its start on that timeline when a gap re-based it
  // (ms since 1970, 0: its first segment's time).
  bool dash_gap_checked = false;
  uint64_t dash_start_ms = 0;
};

// One segment database kept open across the "//" marks of a removal pass.
class OfstreamCache {
 public:
  OfstreamCache() = default;
  OfstreamCache(const OfstreamCache&) = delete;
  OfstreamCache& operator=(const OfstreamCache&) = delete;
  ~OfstreamCache() { Close(); }

  // The open database when it is path; otherwise closes it and opens path
  // for reading and writing without truncation. False when it cannot.
  bool Open(const std::string& path);
  void Close();
  bool WriteAt(uint64_t offset, const void* data, size_t length);
  const std::string& GetOpenPath() const { return path_; }
  int OpenCount() const { return open_count_; }

 private:
  int fd_ = -1;
  std::string path_;
  int open_count_ = 0;
};

// "<width><separator><height>".
std::string FormatResolution(uint16_t width, char separator, uint16_t height);
