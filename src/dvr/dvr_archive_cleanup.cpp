// Removal of segments, files and buckets, and the cleanup pass by depth,
// size, free space and time range.
#include <filesystem>
#include <limits>

#include "core/base/logger.h"
#include "dvr/dvr_archive.h"

namespace fs = std::filesystem;

namespace {
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
}

bool DvrSegmentFile::Remove(std::shared_ptr<OfstreamCache>& cache) {
  const std::string db = GetDbPath();
  const std::string path = GetPath();
  for (const auto& segment : removed_init_segments) {
    LogDebug("remove dvr f='%s' init for p=%u t=%u st=%llu of=%llu dbof=%llu", path.c_str(), segment->period,
             segment->type, static_cast<unsigned long long>(segment->start_time),
             static_cast<unsigned long long>(segment->offset), static_cast<unsigned long long>(segment->db_offset));
    if (!DvrArchive::DeleteDbRecord(db, *segment, cache)) {
      LogError("failed to remove init segment from segment db file='%s'", db.c_str());
      return false;
    }
  }
  std::error_code error;
  if (!fs::remove(path, error) && error) {
    LogError("failed to remove segment file='%s' error=%d message='%s'", path.c_str(), error.value(),
             error.message().c_str());
    return false;
  }
  LogDebug("dvr segment file='%s' removed", path.c_str());
  return true;
}

bool DvrArchive::RemoveSegment(const DvrSegmentPtr& segment_in, bool quiet, std::shared_ptr<OfstreamCache>& cache) {
  // The caller's reference may be the map entry that goes below.
  DvrSegmentPtr segment = segment_in;
  if (!segment || !segment->file) return true;
  const std::string path = segment->GetPath();
  const uint32_t t = segment->type;
  const bool init = t == kDvrVideoInit || t == kDvrAudioInit;
  if (!init) {
    LogDebug("remove dvr str='%s/%s' f='%s' p=%u st=%llu of=%llu dbof=%llu t=%u", app_.c_str(), stream_.c_str(),
             path.c_str(), segment->period, static_cast<unsigned long long>(segment->start_time),
             static_cast<unsigned long long>(segment->offset), static_cast<unsigned long long>(segment->db_offset), t);
    if (!DeleteDbRecord(segment->file->GetDbPath(), *segment, cache)) return false;
  } else {
    segment->file->AddRemovedInitSegment(segment);
  }
  std::shared_ptr<DvrSegmentFile> f = std::move(segment->file);
  segment->file.reset();
  if (!init && f->segment_count > 0) --f->segment_count;
  if (f->segment_count == 0) {
    const long n = f.use_count();
    if (n == 1) {
      f->Remove(cache);
      total_bytes_ -= std::min(total_bytes_, f->size);
      std::shared_ptr<DvrBucketDir> b = f->GetBucket();
      f.reset();
      if (b.use_count() == 1) b->Remove(cache);
    } else {
      segment_files_to_delete_.insert(f);
      LogDebug("keeping segment f='%s' use_count=%ld", path.c_str(), n);
    }
  } else if (!quiet) {
    LogDebug("keeping segment f='%s' dsc=%u", path.c_str(), f->segment_count);
  }
  if (t == kDvrVideoSegment) video_bytes_ -= std::min<uint64_t>(video_bytes_, segment->size);
  if (t == kDvrAudioSegment) audio_bytes_ -= std::min<uint64_t>(audio_bytes_, segment->size);
  return true;
}

bool DvrArchive::RemAS(std::map<uint64_t, DvrSegmentPtr>::iterator position, DvrArchivePeriod& period,
                       std::shared_ptr<OfstreamCache>& cache) {
  DvrSegmentPtr s = position->second;
  const uint64_t d = s->duration;
  const std::string path = s->GetPath();
  LogDebug("[DvrA::RemAS] p=%u st=%llu f='%s", period.number, static_cast<unsigned long long>(s->start_time),
           path.c_str());
  if (s->type != kDvrAudioSegment) {
    LogError("[DvrA::RemAS] invalid segment type=%u file='%s'", s->type, path.c_str());
    return false;
  }
  if (!RemoveSegment(s, false, cache)) {
    LogError("failed to remove segment='%s'", path.c_str());
    return false;
  }
  period.audio_spans.Remove(*s);
  period.audio_segments.erase(position);
  period.audio_duration -= std::min(period.audio_duration, d);
  return true;
}

bool DvrArchive::RemSS(std::map<uint64_t, DvrSegmentPtr>::iterator position, DvrArchivePeriod& period,
                       std::shared_ptr<OfstreamCache>& cache) {
  DvrSegmentPtr s = position->second;
  const std::string path = s->GetPath();
  LogDebug("[DvrA::RemSS] p=%u st=%llu f='%s", period.number, static_cast<unsigned long long>(s->start_time),
           path.c_str());
  if (s->type != kDvrSubtitles) {
    LogError("[DvrA::RemSS] invalid segment type=%u file='%s'", s->type, path.c_str());
    return false;
  }
  if (!RemoveSegment(s, false, cache)) {
    LogError("failed to remove segment='%s'", path.c_str());
    return false;
  }
  period.subtitle_segments.erase(position);
  return true;
}

void DvrArchive::RemS(std::multimap<uint64_t, DvrSegmentPtr>::iterator position, DvrArchivePeriod& period,
                      std::shared_ptr<OfstreamCache>& cache) {
  DvrSegmentPtr s = position->second;
  const uint32_t t = s->type;
  const uint64_t d = s->duration;
  const std::string path = s->GetPath();
  LogDebug("[DvrA::RemS] p=%u vst=%llu st=%llu f='%s of=%llu sz=%u t=%d", period.number,
           static_cast<unsigned long long>(position->first), static_cast<unsigned long long>(s->start_time),
           path.c_str(), static_cast<unsigned long long>(s->offset), s->size, static_cast<int>(t));
  if (t == kDvrAudioSegment) {
    auto found = period.audio_segments.find(s->start_time);
    if (found == period.audio_segments.end()) {
      LogError("segment file='%s' is not found in audio segments list", path.c_str());
      RemoveSegment(s, false, cache);
    } else if (found->second == s) {
      RemAS(found, period, cache);
    } else {
      LogError("str='%s/%s' period=%u seg p=%p st=%llu does not match A seg p=%p", app_.c_str(), stream_.c_str(),
               period.number, static_cast<void*>(s.get()), static_cast<unsigned long long>(s->start_time),
               static_cast<void*>(found->second.get()));
      RemoveSegment(s, false, cache);
      period.audio_duration -= std::min(period.audio_duration, d);
    }
    period.timeline.erase(position);
    return;
  }
  if (t == kDvrVideoSegment) {
    auto thumbnail = period.thumbnails.find(s->start_time);
    if (thumbnail != period.thumbnails.end()) {
      RemoveSegment(thumbnail->second, false, cache);
      period.thumbnails.erase(thumbnail);
    }
  }
  if (!RemoveSegment(s, false, cache)) {
    LogError("failed to remove segment='%s'", path.c_str());
    return;
  }
  if (t == kDvrVideoSegment) period.video_spans.Remove(*s);
  period.timeline.erase(position);
  period.video_duration -= std::min(period.video_duration, d);
}

void DvrArchive::RemovePendingFiles(std::shared_ptr<OfstreamCache>& cache) {
  for (auto it = segment_files_to_delete_.begin(); it != segment_files_to_delete_.end();) {
    std::shared_ptr<DvrSegmentFile> f = *it;  // one more holder while looking
    long n = f.use_count() - 1;
    if (n == 2 && f == current_file_) {
      current_file_.reset();
      n = 1;
    }
    if (n != 1) {
      ++it;
      continue;
    }
    f->Remove(cache);
    total_bytes_ -= std::min(total_bytes_, f->size);
    std::shared_ptr<DvrBucketDir> b = f->GetBucket();
    it = segment_files_to_delete_.erase(it);
    f.reset();
    if (b.use_count() == 1) b->Remove(cache);
  }
  if (current_bucket_ && current_bucket_.use_count() == 1) {
    current_bucket_->Remove(cache);
    current_bucket_.reset();
  }
  if (!current_bucket_ && !current_file_) {
    std::error_code error;
    if (fs::is_directory(path_, error) && fs::is_empty(path_, error) && !error) fs::remove(path_, error);
  }
}

int DvrArchive::Cleanup(bool automatic, uint32_t target_depth, uint64_t target_size, uint64_t min_free_bytes,
                        uint64_t min_free_percent, uint64_t older_than, uint64_t newer_than) {
  const uint32_t count_limit = automatic ? 8 : std::numeric_limits<uint32_t>::max();
  const uint64_t size_target = target_size != 0 ? target_size : kAllOnes;
  const uint64_t older = older_than * 1000;
  const uint64_t newer = newer_than * 1000;
  const uint64_t dur = GetDuration();
  uint64_t depth_target = target_depth != 0 ? static_cast<uint64_t>(target_depth) * 60 * 1000 : kAllOnes;
  if (automatic && dur > 120000 && depth_target > 120000 && (min_free_bytes != 0 || min_free_percent != 0) &&
      disk_space_) {
    uint64_t capacity = 0, free = 0, available = 0;
    std::error_code error;
    if (!disk_space_->GetSpace(path_, capacity, free, available, error)) {
      LogError("failed to get free space for dir='%s' ec.value()=%d ec.message()='%s'", path_.c_str(), error.value(),
               error.message().c_str());
    } else if (capacity != kAllOnes && available != kAllOnes) {
      const uint64_t by_percent = capacity / 100 * min_free_percent + capacity % 100 * min_free_percent / 100;
      const uint64_t needed = std::max(min_free_bytes, by_percent);
      min_free_bytes = needed;
      if (available < needed) depth_target = 120000;
    }
  }
  std::shared_ptr<OfstreamCache> cache = std::make_shared<OfstreamCache>();
  const bool goes_on = !automatic ||
                       ((target_depth != 0 || min_free_bytes != 0 || min_free_percent != 0) && dur > depth_target) ||
                       (target_size != 0 && total_bytes_ > size_target);
  if (!goes_on) {
    LogDebug("dvr str='%s/%s' dur=%llu td=%llu sz=%llu tsz=%llu sftd=%zu cleanup skipped", app_.c_str(),
             stream_.c_str(), static_cast<unsigned long long>(dur), static_cast<unsigned long long>(depth_target),
             static_cast<unsigned long long>(total_bytes_),
             static_cast<unsigned long long>(size_target == kAllOnes ? 0 : size_target),
             segment_files_to_delete_.size());
    RemovePendingFiles(cache);
    return 0;
  }
  LogDebug("dvr cleanup str='%s/%s' dur=%llu td=%llu sz=%llu tsz=%llu sftd=%zu oth=%llu nth=%llu", app_.c_str(),
           stream_.c_str(), static_cast<unsigned long long>(dur), static_cast<unsigned long long>(depth_target),
           static_cast<unsigned long long>(total_bytes_),
           static_cast<unsigned long long>(size_target == kAllOnes ? 0 : size_target), segment_files_to_delete_.size(),
           static_cast<unsigned long long>(older), static_cast<unsigned long long>(newer));
  if (periods_.empty()) {
    RemovePendingFiles(cache);
    return 0;
  }
  uint64_t to_remove = kAllOnes;
  if (older == 0 && (target_depth != 0 || min_free_bytes != 0 || min_free_percent != 0 || target_size != 0)) {
    to_remove = dur > depth_target ? dur - depth_target : 0;
  }
  // A manual pass that only asks for a depth the archive keeps removes
  // nothing; the size and free-space parts still decide for themselves.
  const bool within = [&] {
    if (to_remove != 0 || newer != 0) return false;
    return target_size == 0 || total_bytes_ <= size_target;
  }();
  int result = 0;
  if (within) {
    RemovePendingFiles(cache);
    return 0;
  }
  uint64_t removed = 0;
  bool stop = false;
  const uint32_t last_number = periods_.rbegin()->first;
  for (auto pit = periods_.begin(); pit != periods_.end() && !stop;) {
    DvrArchivePeriod& P = pit->second;
    const uint64_t ats = P.GetAudioTimescale();
    const uint64_t vts = P.GetVideoTimescale();
    uint32_t count = 0;
    const bool last = P.number == last_number;
    uint64_t bound = older;
    if (P.timeline.empty()) {
      for (auto it = P.audio_segments.begin(); it != P.audio_segments.end();) {
        auto current = it++;
        const DvrSegmentPtr s = current->second;
        const uint64_t ms = s->duration * 1000 / ats;
        if (newer != 0 && s->time + ms <= newer) continue;
        if (older != 0 && s->time >= older) {
          bound = older;
          stop = true;
          break;
        }
        bound = s->time;
        const bool was_last = it == P.audio_segments.end();
        RemAS(current, P, cache);
        if (last && was_last) {
          result = 2;
        } else if (result == 0) {
          result = 1;
        }
        removed += ms;
        if (removed >= to_remove && total_bytes_ <= size_target) {
          stop = true;
          break;
        }
        if (++count >= count_limit) {
          stop = true;
          break;
        }
      }
    } else {
      for (auto it = P.timeline.begin(); it != P.timeline.end();) {
        auto current = it++;
        const DvrSegmentPtr s = current->second;
        if (newer != 0) {
          const uint64_t ms = s->duration * 1000 / (s->type == kDvrVideoSegment ? vts : ats);
          if (s->time + ms <= newer) continue;
        }
        if (older != 0 && s->time >= older) {
          bound = older;
          stop = true;
          break;
        }
        if (s->type == kDvrVideoSegment) bound = s->time;
        const bool was_last = it == P.timeline.end();
        RemS(current, P, cache);
        if (last && was_last) {
          result = 2;
        } else if (result == 0) {
          result = 1;
        }
        if (s->type != kDvrVideoSegment) continue;
        removed += s->duration * 1000 / vts;
        if (removed >= to_remove && total_bytes_ <= size_target) {
          stop = true;
          break;
        }
        if (++count >= count_limit) {
          stop = true;
          break;
        }
      }
    }
    for (auto it = P.subtitle_segments.begin(); it != P.subtitle_segments.end();) {
      auto current = it++;
      const DvrSegmentPtr s = current->second;
      if (newer != 0 && s->time + s->duration / 90 <= newer) continue;
      if (bound != 0 && s->time >= bound) break;
      RemSS(current, P, cache);
    }
    if (P.timeline.empty() && P.audio_segments.empty()) {
      if (P.audio_init) RemoveSegment(P.audio_init, false, cache);
      if (P.video_init) RemoveSegment(P.video_init, false, cache);
      for (auto it = P.subtitle_segments.begin(); it != P.subtitle_segments.end();) {
        auto current = it++;
        RemSS(current, P, cache);
      }
      pit = periods_.erase(pit);
      if (last) {
        result = 2;
      } else if (result == 0) {
        result = 1;
      }
    } else {
      ++pit;
    }
  }
  RemovePendingFiles(cache);
  return result;
}
