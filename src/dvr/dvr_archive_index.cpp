#include "dvr/dvr_archive_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "formats/avc_config.h"
#include "dvr/dvr_segment_db.h"
#include "dvr/dvr_url.h"

namespace fs = std::filesystem;

namespace {

DvrSpan MakeSpan(const DvrArchiveSegment& segment) {
  DvrSpan span;
  span.time = segment.time;
  span.start_time = segment.start_time;
  span.duration = segment.duration;
  span.segment = &segment;
  span.size = segment.size;
  span.number = segment.number;
  span.period = segment.period;
  return span;
}

bool StartsBefore(const DvrSpan& a, const DvrSpan& b) { return a.start_time < b.start_time; }

}  // namespace

void DvrSpanList::Add(const DvrArchiveSegment& segment) {
  const DvrSpan span = MakeSpan(segment);
  if (unsorted_ || empty() || spans_.back().start_time <= span.start_time) {
    spans_.push_back(span);
    return;
  }
  // After the spans of the same start, as the multimap places it.
  const auto at = std::upper_bound(spans_.begin() + static_cast<std::ptrdiff_t>(head_), spans_.end(), span, StartsBefore);
  if (static_cast<size_t>(spans_.end() - at) <= kNearEnd) {
    spans_.insert(at, span);
  } else {
    spans_.push_back(span);
    unsorted_ = true;
  }
}

void DvrSpanList::Sort() const {
  // Stable: spans of the same start keep the order they were added in.
  std::stable_sort(spans_.begin() + static_cast<std::ptrdiff_t>(head_), spans_.end(), StartsBefore);
  unsorted_ = false;
}

void DvrSpanList::Replace(const DvrArchiveSegment& old_segment, const DvrArchiveSegment& segment) {
  Settle();
  for (auto it = spans_.begin() + static_cast<std::ptrdiff_t>(head_); it != spans_.end(); ++it) {
    if (it->segment == &old_segment) {
      *it = MakeSpan(segment);
      return;
    }
  }
  Add(segment);
}

void DvrSpanList::Remove(const DvrArchiveSegment& segment) {
  if (empty()) return;
  Settle();
  if (spans_[head_].segment == &segment) {
    ++head_;
    // The removed front is dropped in one move once it is half the array.
    if (head_ == spans_.size()) {
      spans_.clear();
      head_ = 0;
    } else if (head_ >= 256 && head_ * 2 >= spans_.size()) {
      spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return;
  }
  if (spans_.back().segment == &segment) {
    spans_.pop_back();
    return;
  }
  DvrSpan key;
  key.start_time = segment.start_time;
  auto it = std::lower_bound(spans_.begin() + static_cast<std::ptrdiff_t>(head_), spans_.end(), key, StartsBefore);
  for (; it != spans_.end() && it->start_time == segment.start_time; ++it) {
    if (it->segment == &segment) {
      spans_.erase(it);
      return;
    }
  }
  // Not where its start says (its start changed?): look everywhere.
  for (it = spans_.begin() + static_cast<std::ptrdiff_t>(head_); it != spans_.end(); ++it) {
    if (it->segment == &segment) {
      spans_.erase(it);
      return;
    }
  }
}

const DvrSpan* DvrSpanList::FirstAt(uint64_t utc_seconds) const {
  return std::partition_point(begin(), end(), [utc_seconds](const DvrSpan& span) { return span.time / 1000 < utc_seconds; });
}

std::string DvrBucketDir::GetPath() const { return Utils::JoinPath(archive_path, std::to_string(start_time)); }

std::string DvrBucketDir::GetDbPath() const { return Utils::JoinPath(GetPath(), kDvrSegmentsDbName); }

bool DvrBucketDir::Remove(std::shared_ptr<OfstreamCache>& cache) {
  const std::string dir = GetPath();
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name != kDvrSegmentsDbName) {
      LogVerbose("skip deleting dvr archive dir='%s' because of unexpected file='%s'", dir.c_str(), name.c_str());
      return false;
    }
  }
  if (cache) cache->Close();
  error.clear();
  const std::uintmax_t removed = fs::remove_all(dir, error);
  if (removed == 0 || removed == static_cast<std::uintmax_t>(-1)) {
    LogError("failed to remove dvr archive dir='%s' ec.value()=%d ec.message()='%s'", dir.c_str(), error.value(),
             error.message().c_str());
    return false;
  }
  LogDebug("dvr archive dir='%s' removed", dir.c_str());
  return true;
}

std::string DvrSegmentFile::GetName() const { return std::to_string(start_time) + GetDvrSegmentExtension(type); }

std::string DvrSegmentFile::GetPath() const { return Utils::JoinPath(bucket->GetPath(), GetName()); }

void DvrArchiveSegment::GetLocation(DvrSegmentRef& out) const {
  out.file = file;
  out.size = size;
  out.offset = offset;
  out.number = number;
  out.period = period;
  out.type = type;
}

void DvrArchiveSegmentWithExtraData::GetLocation(DvrSegmentRef& out) const {
  DvrArchiveSegment::GetLocation(out);
  out.id3_offset = id3_offset;
  out.id3_size = id3_size;
}

uint32_t DvrArchivePeriod::GetVideoTimescale() const {
  if (!HasVideoProps() || video_init->props->timescale == 0) return 1;
  return video_init->props->timescale;
}

uint32_t DvrArchivePeriod::GetAudioTimescale() const {
  if (!HasAudioProps() || audio_init->props->timescale == 0) return 1;
  return audio_init->props->timescale;
}

uint8_t DvrArchivePeriod::GetVideoObjectType() const { return HasVideoProps() ? video_init->props->object_type : 0; }

uint8_t DvrArchivePeriod::GetAudioObjectType() const { return HasAudioProps() ? audio_init->props->object_type : 0; }

std::string DvrArchivePeriod::GetVideoCodec(bool alternative) const {
  if (!HasVideoProps()) return std::string();
  const DvrStreamProperties& props = *video_init->props;
  if (alternative && !props.alt_codec.empty()) return props.alt_codec;
  return props.codec;
}

std::string DvrArchivePeriod::GetAudioCodec() const { return HasAudioProps() ? audio_init->props->codec : ""; }

uint64_t DvrArchivePeriod::GetStartTime(uint64_t divisor) const {
  if (divisor == 0) divisor = 1;
  if (video_init) return video_spans.empty() ? 0 : video_spans.front().time / divisor;
  if (audio_init) return audio_spans.empty() ? 0 : audio_spans.front().time / divisor;
  return 0;
}

uint64_t DvrArchivePeriod::GetEndTime() const {
  if (video_init) {
    if (video_spans.empty()) return 0;
    const DvrSpan& last = video_spans.back();
    return last.time / 1000 + last.duration / GetVideoTimescale();
  }
  if (audio_init && !audio_spans.empty()) {
    const DvrSpan& last = audio_spans.back();
    return last.time / 1000 + last.duration / GetAudioTimescale();
  }
  return 0;
}

uint64_t DvrArchivePeriod::GetDurationMs() const {
  uint64_t v = video_duration;
  if (v != 0 && GetVideoTimescale() != 1000) v = v * 1000 / GetVideoTimescale();
  uint64_t a = audio_duration;
  if (a != 0 && GetAudioTimescale() != 1000) a = a * 1000 / GetAudioTimescale();
  if (a == 0) return v;
  if (v == 0) return a;
  return v < a ? v : a;
}

uint64_t DvrArchivePeriod::GetDurationSeconds() const {
  if (video_init) return video_duration / GetVideoTimescale();
  if (audio_init) return audio_duration / GetAudioTimescale();
  return 0;
}

void DvrArchivePeriod::SetVideoInit(DvrInitSegmentPtr segment) {
  video_init = std::move(segment);
  if (!HasVideoProps()) return;
  DvrStreamProperties& props = *video_init->props;
  if (props.object_type == 1 && props.codec.empty()) {
    props.codec =
        AvcCodecString(props.avc_profile_indication, props.avc_profile_compatibility, props.avc_level_indication);
    props.alt_codec = props.codec;
  }
}

void DvrArchivePeriod::SetAudioInit(DvrInitSegmentPtr segment) {
  audio_init = std::move(segment);
  if (!HasAudioProps()) return;
  DvrStreamProperties& props = *audio_init->props;
  if (props.object_type == 3) {
    props.codec = "ac-3";
  } else if (props.object_type == 4) {
    props.codec = "ec-3";
  } else {
    props.codec = "mp4a.40." + std::to_string(props.aac_object_type);
  }
}

void DvrArchivePeriod::SetVideoBase(uint64_t time, uint64_t start) {
  if (video_base_set) return;
  if (audio_base_set) {
    video_base = static_cast<uint64_t>(GetVideoTimescale()) * audio_base / GetAudioTimescale();
  } else {
    base_time = time;
    video_base = start;
  }
  video_base_set = true;
}

void DvrArchivePeriod::SetAudioBase(uint64_t time, uint64_t start) {
  if (audio_base_set) return;
  if (video_base_set) {
    audio_base = static_cast<uint64_t>(GetAudioTimescale()) * video_base / GetVideoTimescale();
  } else {
    base_time = time;
    audio_base = start;
  }
  audio_base_set = true;
}

void DvrArchivePeriod::ResetTimeBases() {
  const bool had_video = video_base_set;
  const bool had_audio = audio_base_set;
  video_base_set = false;
  audio_base_set = false;
  if (video_init) {
    for (const auto& [key, segment] : timeline) {
      if (segment->type == kDvrVideoSegment) {
        SetVideoBase(base_time, segment->start_time);
        if (had_audio) SetAudioBase(0, 0);
        return;
      }
      if (segment->type == kDvrAudioSegment) {
        SetAudioBase(base_time, segment->start_time);
        if (had_video) SetVideoBase(0, 0);
        return;
      }
    }
  }
  if (audio_init && !audio_segments.empty()) SetAudioBase(base_time, audio_segments.begin()->second->start_time);
}

bool OfstreamCache::Open(const std::string& path) {
  if (fd_ >= 0 && path == path_) return true;
  Close();
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    path_.clear();
    return false;
  }
  path_ = path;
  ++open_count_;
  return true;
}

void OfstreamCache::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool OfstreamCache::WriteAt(uint64_t offset, const void* data, size_t length) {
  if (fd_ < 0) return false;
  const ssize_t written = ::pwrite(fd_, data, length, static_cast<off_t>(offset));
  return written == static_cast<ssize_t>(length);
}

std::string FormatResolution(uint16_t width, char separator, uint16_t height) {
  return std::to_string(width) + separator + std::to_string(height);
}

std::shared_ptr<DvrSegmentFile>& DvrRecordFiles::Find(std::string_view name) {
  const auto end = sorted_.begin() + static_cast<std::ptrdiff_t>(used_);
  const auto at = std::lower_bound(sorted_.begin(), end, name,
                                   [](const auto& slot, std::string_view key) { return slot.first < key; });
  if (at != end && at->first == name) return at->second;
  if (at == end && (others_.empty() || others_.rbegin()->first < name)) {
    if (used_ == sorted_.size()) sorted_.emplace_back();
    auto& slot = sorted_[used_++];
    slot.first.assign(name);
    return slot.second;
  }
  // A name just short of the end (a format-1 bucket names "T.m4a" after
  // "T.m4v") goes in place: a spare slot rotated there keeps its storage.
  if (others_.empty() && end - at <= kNearEnd) {
    const size_t index = static_cast<size_t>(at - sorted_.begin());
    if (used_ == sorted_.size()) sorted_.emplace_back();
    std::rotate(sorted_.begin() + static_cast<std::ptrdiff_t>(index),
                sorted_.begin() + static_cast<std::ptrdiff_t>(used_),
                sorted_.begin() + static_cast<std::ptrdiff_t>(used_ + 1));
    ++used_;
    auto& slot = sorted_[index];
    slot.first.assign(name);
    return slot.second;
  }
  return others_.try_emplace(std::string(name)).first->second;
}

std::shared_ptr<DvrSegmentFile> DvrRecordFiles::Last() const {
  const bool sorted_last =
      used_ != 0 && (others_.empty() || others_.rbegin()->first < sorted_[used_ - 1].first);
  if (sorted_last) return sorted_[used_ - 1].second;
  return others_.empty() ? nullptr : others_.rbegin()->second;
}

void DvrRecordFiles::Clear() {
  for (size_t i = 0; i < used_; ++i) sorted_[i].second.reset();
  used_ = 0;
  others_.clear();
}
