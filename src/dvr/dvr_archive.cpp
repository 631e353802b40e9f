#include "dvr/dvr_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/base/base64.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"
#include "core/base/mapped_file.h"
#include "core/base/string_utils.h"
#include "formats/dvb_subtitles_sample.h"
#include "formats/mpeg2ts_descriptor.h"
#include "dvr/dvr_url.h"

namespace fs = std::filesystem;

namespace {

class StatvfsDiskSpace final : public IDvrDiskSpace {
 public:
  bool GetSpace(const std::string& path, uint64_t& capacity, uint64_t& free, uint64_t& available,
                std::error_code& error) override {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
      error = std::error_code(errno, std::generic_category());
      return false;
    }
    capacity = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    free = static_cast<uint64_t>(info.f_bfree) * info.f_frsize;
    available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return true;
  }
};

// Writes all of data at offset; false on any failure or short write.
bool WriteAllAt(int fd, uint64_t offset, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

}  // namespace

std::shared_ptr<IDvrDiskSpace> MakeStatvfsDiskSpace() { return std::make_shared<StatvfsDiskSpace>(); }

DvrArchive::DvrArchive(std::string app, std::string stream, std::string path, const DvrStreamSettings& settings)
    : app_(std::move(app)),
      stream_(std::move(stream)),
      path_(std::move(path)),
      settings_(settings),
      storage_format_(static_cast<uint32_t>(settings.storage_format)),
      disk_space_(MakeStatvfsDiskSpace()) {
  LogDebug("DvrArchive::DvrArchive stream='%s/%s' path='%s' max_duration=%u segment_duration=%hu", app_.c_str(),
           stream_.c_str(), path_.c_str(), settings_.max_duration, settings_.segment_duration);
}

DvrArchive::~DvrArchive() {
  LogDebug("DvrArchive::~DvrArchive() app_='%s' stream_='%s'", app_.c_str(), stream_.c_str());
  std::shared_ptr<OfstreamCache> cache;
  RemovePendingFiles(cache);
}

uint64_t DvrArchive::NowSeconds() const {
  if (now_seconds_) return now_seconds_();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void DvrArchive::SetState(uint32_t state, uint64_t reset_time, uint64_t change_time) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
  if (state == 2) {
    if (reset_time != 0) timeline_reset_time_ = reset_time;
    if (change_time != 0) timeline_change_time_ = change_time;
  }
}

void DvrArchive::Reset() {
  audio_bytes_ = 0;
  video_bytes_ = 0;
  total_bytes_ = 0;
  segment_counter_ = 0;
  audio_segment_counter_ = 0;
  periods_.clear();
  db_allocated_size_ = 0;
  segment_files_to_delete_.clear();
  current_bucket_.reset();
  current_file_.reset();
  ClearAdBreak();
  id3_info_.reset();
  id3_info_offset_ = 0;
  id3_info_pending_ = false;
  dvb_descriptor_.reset();
}

void DvrArchive::SetId3Info(std::shared_ptr<const std::vector<uint8_t>> id3_info) {
  if (!id3_info || id3_info->empty()) return;
  id3_info_ = std::move(id3_info);
  id3_info_pending_ = true;
}

// ---------------------------------------------------------------------------
// Queries

uint64_t DvrArchive::GetDuration() const {
  uint64_t total = 0;
  for (const auto& [number, period] : periods_) {
    if (period.video_init) {
      total += period.video_duration / period.GetVideoTimescale() * 1000;
    } else if (period.audio_init) {
      total += period.audio_duration / period.GetAudioTimescale() * 1000;
    }
  }
  return total;
}

void DvrArchive::GetTimeline(std::vector<DvrTimelineEntry>& out) const {
  out.reserve(out.size() + periods_.size());
  for (const auto& [number, period] : periods_) {
    const uint64_t start = period.GetStartTime(1000);
    if (start == 0) continue;
    out.push_back({start, period.GetDurationSeconds(), period.GetEndTime()});
  }
}

bool DvrArchive::FindPeriodByTime(uint64_t t, std::map<uint32_t, DvrArchivePeriod>::const_iterator& out) const {
  out = periods_.end();
  if (periods_.empty()) {
    LogVerbose("failed to get period for empty dvr archive stream='%s/%s' utc_time=%llu", app_.c_str(),
               stream_.c_str(), static_cast<unsigned long long>(t));
    return false;
  }
  auto lo = periods_.begin();
  auto hi = std::prev(periods_.end());
  while (lo != hi) {
    const auto steps = std::distance(lo, hi);
    auto mid = std::prev(hi, steps / 2);
    const uint64_t s = mid->second.GetStartTime(1000);
    if (s == 0) {
      auto walk = hi;
      while (walk != lo) {
        const uint64_t start = walk->second.GetStartTime(1000);
        if (start != 0 && start <= t) break;
        --walk;
      }
      out = walk;
      return true;
    }
    if (t < s) {
      hi = std::prev(mid);
    } else {
      lo = mid;
    }
  }
  out = lo;
  return true;
}

DvrSegmentPtr DvrArchive::FindVideoSegment(uint32_t period_number, uint64_t start) const {
  const auto found = periods_.find(period_number);
  if (found == periods_.end()) return nullptr;
  const auto& timeline = found->second.timeline;
  auto it = timeline.lower_bound(start);
  if (it == timeline.end()) return nullptr;
  if (it->second->type == kDvrVideoSegment) return it->second;
  ++it;
  if (it != timeline.end() && it->second->type == kDvrVideoSegment && it->second->start_time == start) {
    return it->second;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Records

std::string DvrArchive::SerializeSegmentRecord(const DvrArchiveSegment& segment, uint64_t proto) const {
  std::string out;
  out.reserve(256);
  auto key = [&out](const char* name) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += name;
    out += "\": ";
  };
  auto number = [&](const char* name, uint64_t value) {
    key(name);
    out += std::to_string(value);
  };
  auto text = [&](const char* name, std::string_view value) {
    key(name);
    out += '"';
    Utils::JsonEscapeAppend(out, value);
    out += '"';
  };
  const uint32_t type = segment.type;
  const bool media = type == kDvrVideoSegment || type == kDvrAudioSegment || type == kDvrSubtitles;
  out += '{';
  text("file", segment.file ? segment.file->GetName() : std::string());
  number("time", segment.time);
  if (segment.offset != 0) number("offset", segment.offset);
  if (segment.size != 0) number("size", segment.size);
  number("period", segment.period);
  text("type", GetDvrSegmentExtension(static_cast<int>(type)));
  if (media || type == kDvrThumbnail) number("start_time", segment.start_time);
  if (media) {
    number("duration", segment.duration);
    if (proto != 0) number("proto_start_time", proto);
    if (segment.cc != 0) number("cc", segment.cc);
  }
  if (type == kDvrVideoInit || type == kDvrAudioInit) {
    const auto& init = static_cast<const DvrArchiveInitSegment&>(segment);
    if (init.props) {
      const DvrStreamProperties& p = *init.props;
      key("props");
      std::string props = "{";
      auto prop = [&props](const char* name, uint64_t value, bool last_member = false) {
        props += '"';
        props += name;
        props += "\": ";
        props += std::to_string(value);
        if (!last_member) props += ", ";
      };
      if (type == kDvrVideoInit) {
        prop("timescale", p.timescale);
        prop("width", p.width);
        prop("height", p.height);
        prop("object_type", p.object_type, true);
        if (p.object_type == 1) {
          props += ", ";
          prop("avc_profile_indication", p.avc_profile_indication);
          prop("avc_profile_compatibility", p.avc_profile_compatibility);
          prop("avc_level_indication", p.avc_level_indication, true);
        }
      } else {
        prop("object_type", p.object_type);
        if (p.aac_object_type != 0) prop("aac_object_type", p.aac_object_type);
        prop("timescale", p.timescale, true);
        if (p.sampling_rate != 0) {
          props += ", ";
          prop("sampling_rate", p.sampling_rate, true);
        }
        if (p.channels != 0) {
          props += ", ";
          prop("channels", p.channels, true);
        }
      }
      if (!p.codec.empty()) {
        props += ", \"codec\": \"";
        Utils::JsonEscapeAppend(props, p.codec);
        props += '"';
      }
      props += '}';
      out += props;
    }
  }
  if (type == kDvrVideoSegment || type == kDvrAudioSegment) {
    const auto commands = segment.GetScte35Commands();
    std::string list;
    if (commands) {
      for (const auto& command : *commands) {
        if (!command || command->GetSectionSize() == 0) continue;
        const uint32_t kind = command->GetCommandType();
        if (kind != kSpliceCueOut && kind != kSpliceCueIn) continue;
        if (!list.empty()) list += ',';
        list += "{\"data\": \"";
        Utils::JsonEscapeAppend(list, Utils::Base64Encode(command->GetSectionData(), command->GetSectionSize()));
        list += '"';
        if (kind == kSpliceCueIn) {
          const auto* insert = dynamic_cast<const SpliceInsertCommand*>(command.get());
          const uint64_t duration = insert ? insert->GetBreakDuration().To90kHz() : 0;
          if (duration != 0) list += ",\"duration\": " + std::to_string(duration);
        }
        list += '}';
      }
    }
    if (!list.empty()) {
      key("scte35_commands");
      out += '[';
      out += list;
      out += ']';
    }
  }
  if (type == kDvrAudioSegment) {
    uint64_t id3_offset = 0;
    uint32_t id3_size = 0;
    segment.GetId3Info(id3_offset, id3_size);
    if (id3_size != 0) {
      number("id3_offset", id3_offset);
      number("id3_size", id3_size);
    }
  }
  out += '}';
  return out;
}

bool DvrArchive::OpenSegmentsDb(const std::string& db_path) {
  const int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    LogError("failed to open dvr segments db file='%s'", db_path.c_str());
    return false;
  }
  const struct stat before = [fd] {
    struct stat info {};
    ::fstat(fd, &info);
    return info;
  }();
  static const std::vector<char> kZeros(kDvrDbFillerStep, '\0');
  const bool ok = WriteAllAt(fd, static_cast<uint64_t>(before.st_size), kZeros.data(), kZeros.size());
  struct stat after {};
  const bool stat_ok = ::fstat(fd, &after) == 0;
  ::close(fd);
  if (!ok || !stat_ok) {
    LogError("failed to open dvr segments db file='%s'", db_path.c_str());
    return false;
  }
  db_allocated_size_ = static_cast<uint64_t>(after.st_size);
  return true;
}

bool DvrArchive::AppendDbRecord(const std::string& db_path, DvrArchiveSegment& segment, uint64_t proto) {
  if (!segment.file) return false;
  DvrBucketDir& bucket = *segment.file->bucket;
  const bool format2 = storage_format_ == 2;
  if (format2 && bucket.db_end_offset + kDvrDbFillerMargin > db_allocated_size_) {
    if (!OpenSegmentsDb(db_path)) return false;
  }
  const int flags = format2 ? (O_WRONLY | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_CLOEXEC);
  const int fd = ::open(db_path.c_str(), flags, 0644);
  if (fd < 0) {
    LogError("failed to open dvr segments db file='%s' error='%s'", db_path.c_str(), std::strerror(errno));
    return false;
  }
  uint64_t position = 0;
  if (format2) {
    position = bucket.db_end_offset;
  } else {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
      LogError("failed to seek to the end of segment db='%s'", db_path.c_str());
      ::close(fd);
      return false;
    }
    position = static_cast<uint64_t>(end);
  }
  std::string line = "    ";
  line += SerializeSegmentRecord(segment, proto);
  line += ",\n";
  const bool written = WriteAllAt(fd, position, line.data(), line.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    LogError("failed to write dvr segments db file='%s' error='%s'", db_path.c_str(), std::strerror(errno));
    return false;
  }
  segment.db_offset = position;
  bucket.db_end_offset = position + line.size();
  return true;
}

bool DvrArchive::DeleteDbRecord(const std::string& db_path, const DvrArchiveSegment& segment,
                                std::shared_ptr<OfstreamCache>& cache) {
  if (!cache) cache = std::make_shared<OfstreamCache>();
  if (!cache->Open(db_path)) {
    LogError("failed to open segment db='%s' error='%s'", db_path.c_str(), std::strerror(errno));
    return false;
  }
  if (!cache->WriteAt(segment.db_offset, "//", 2)) {
    LogError("failed to seek to pos=%llu in segment db='%s'", static_cast<unsigned long long>(segment.db_offset),
             db_path.c_str());
    return false;
  }
  return true;
}

void DvrArchive::GrowFileSize(DvrSegmentFile& file, uint64_t end) {
  if (end > file.size) {
    total_bytes_ += end - file.size;
    file.size = end;
  }
}

// ---------------------------------------------------------------------------
// Storing

bool DvrArchive::CreateBucketDirectory(const std::shared_ptr<DvrBucketDir>& bucket, bool log_created) {
  const std::string dir = bucket->GetPath();
  std::error_code error;
  if (fs::is_directory(dir, error)) return true;
  error.clear();
  fs::create_directories(dir, error);
  if (error) {
    LogError("failed to create directory='%s' error=%d message()='%s'", dir.c_str(), error.value(),
             error.message().c_str());
    return false;
  }
  if (log_created) LogDebug("dvr archive directory='%s' created", dir.c_str());
  return true;
}

void DvrArchive::OpenFormat2Bucket(uint64_t time) {
  // Containers work from current_file_; current_bucket_ is format 1's.
  current_bucket_.reset();
  current_file_ =
      index_arena_.MakeShared<DvrSegmentFile>(std::make_shared<DvrBucketDir>(path_, time), time, kDvrContainer);
  bucket_start_time_ = time;
  db_allocated_size_ = 0;
  id3_info_pending_ = true;
}

DvrInitSegmentPtr DvrArchive::AddInitSegment(const std::shared_ptr<DvrSegmentFile>& container,
                                             const DvrInitSegmentPtr& init, uint64_t proto) {
  if (!init->data_copy) {
    if (!init->file) return nullptr;
    auto region = MapFileRegion(init->file->GetPath(), MapLength(init->size), MapOffset(init->offset));
    if (!region) return nullptr;
    init->data_copy = std::make_shared<std::vector<uint8_t>>(region->Data(), region->Data() + region->Size());
  }
  const std::string path = container->GetPath();
  uint64_t offset = 0;
  if (!Utils::AppendFile(path, init->data_copy->data(), init->size, offset)) {
    LogError("failed to save dvr segment to file='%s'", path.c_str());
    return nullptr;
  }
  GrowFileSize(*container, offset + init->size);
  auto copy = index_arena_.MakeShared<DvrArchiveInitSegment>();
  copy->props = init->props;
  copy->file = container;
  copy->type = init->type;
  copy->offset = offset;
  copy->size = init->size;
  copy->time = init->time;
  copy->period = init->period;
  copy->data_copy = init->data_copy;
  if (!AppendDbRecord(container->GetDbPath(), *copy, proto)) return nullptr;
  LogDebug("added dvr init seg str='%s/%s' f='%s' offset=%llu size=%u t=%u p=%u dbof=%llu no=%u", app_.c_str(),
           stream_.c_str(), path.c_str(), static_cast<unsigned long long>(offset), copy->size, copy->type,
           current_period_, static_cast<unsigned long long>(copy->db_offset), copy->number);
  return copy;
}

void DvrArchive::RollBack(DvrSegmentFile& file, uint64_t offset, uint64_t size_before, bool id3_cut) {
  const std::string path = file.GetPath();
  const uint64_t grown = file.size > size_before ? file.size - size_before : 0;
  if (offset == 0) {
    Utils::RemoveFile(path);
    total_bytes_ -= std::min(total_bytes_, file.size);
    file.size = 0;
  } else {
    std::error_code error;
    fs::resize_file(path, offset, error);
    if (error) {
      LogError("failed to truncate segment file='%s' size=%d error=%d message='%s'", path.c_str(),
               static_cast<int>(size_before), error.value(), error.message().c_str());
    }
    total_bytes_ -= std::min(total_bytes_, grown);
    file.size = offset;
  }
  // The blob written after the segment went with it: the next audio segment
  // writes it again.
  if (id3_cut) id3_info_pending_ = true;
}

bool DvrArchive::IndexSegment(DvrArchivePeriod& period, const DvrSegmentPtr& segment, const uint8_t* data) {
  DvrSegmentFile& file = *segment->file;
  switch (segment->type) {
    case kDvrVideoInit:
      period.SetVideoInit(std::static_pointer_cast<DvrArchiveInitSegment>(segment));
      period.dvb_descriptor = dvb_descriptor_;
      return true;
    case kDvrAudioInit:
      period.SetAudioInit(std::static_pointer_cast<DvrArchiveInitSegment>(segment));
      return true;
    case kDvrVideoSegment:
      if (first_segment_time_ == 0) first_segment_time_ = segment->time;
      period.SetVideoBase(segment->time, segment->start_time);
      ++file.segment_count;
      segment->number = ++segment_counter_;
      period.timeline.emplace(segment->start_time, segment);
      period.video_spans.Add(*segment);
      ++period.video_count;
      period.video_duration += segment->duration;
      video_bytes_ += segment->size;
      return true;
    case kDvrAudioSegment: {
      if (first_segment_time_ == 0) first_segment_time_ = segment->time;
      period.SetAudioBase(segment->time, segment->start_time);
      ++file.segment_count;
      if (period.HasVideoProps()) {
        const uint64_t key = segment->start_time * period.GetVideoTimescale() / period.GetAudioTimescale();
        period.timeline.emplace(key, segment);
        segment->number = ++audio_segment_counter_;
      } else {
        segment->number = ++segment_counter_;
      }
      auto [it, inserted] = period.audio_segments.emplace(segment->start_time, segment);
      if (!inserted) {
        // A replaced entry leaves the duration it added.
        period.audio_duration -= std::min(period.audio_duration, it->second->duration);
        period.audio_spans.Replace(*it->second, *segment);
        it->second = segment;
      } else {
        period.audio_spans.Add(*segment);
      }
      ++period.audio_count;
      period.audio_duration += segment->duration;
      audio_bytes_ += segment->size;
      return true;
    }
    case kDvrSubtitles:
      if (!period.dvb_descriptor) {
        std::shared_ptr<Mpeg2tsDescriptor> descriptor;
        if (data == nullptr || !DvbSubtitlesSample(data, segment->size).GetSubtitlingDescriptor(descriptor)) {
          return false;
        }
        period.dvb_descriptor = descriptor;
      }
      ++file.segment_count;
      period.subtitle_segments.emplace(segment->start_time, segment);
      return true;
    case kDvrThumbnail:
      ++file.segment_count;
      period.thumbnails.emplace(segment->start_time, segment);
      return true;
    default:
      return false;
  }
}

bool DvrArchive::AddSegment(uint32_t type, const uint8_t* data, uint32_t size, uint64_t time, uint64_t start,
                            uint64_t duration, std::shared_ptr<DvrStreamProperties> props, uint64_t proto,
                            uint8_t cc, const SpliceCommandList* commands,
                            std::shared_ptr<ThumbnailRequest>* request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsReady()) return false;
  // 1. Acceptance.
  {
    const auto found = periods_.find(current_period_);
    if (found == periods_.end()) {
      if (type != kDvrVideoInit && type != kDvrAudioInit) return true;
    } else {
      const DvrArchivePeriod& p = found->second;
      if ((type == kDvrVideoInit && p.video_init) || (type == kDvrAudioInit && p.audio_init)) return true;
      if ((type == kDvrVideoSegment || type == kDvrSubtitles) && !p.video_init) return true;
      if (type == kDvrAudioSegment && !p.audio_init) return true;
      if (type > kDvrSubtitles || type == kDvrContainer || type == kDvrThumbnail) return false;
    }
  }
  if (type > kDvrSubtitles || type == kDvrContainer || type == kDvrThumbnail) return false;
  const uint64_t T = time;
  std::shared_ptr<DvrSegmentFile> file;
  // 2./3. The file.
  if (storage_format_ == 1) {
    if (bucket_start_time_ == 0) {
      current_bucket_ = std::make_shared<DvrBucketDir>(path_, T);
      bucket_start_time_ = T;
      db_allocated_size_ = 0;
    } else {
      if (T < bucket_start_time_) return false;
      if (!current_bucket_) {
        current_bucket_ = std::make_shared<DvrBucketDir>(path_, T);
        bucket_start_time_ = T;
        db_allocated_size_ = 0;
      }
      if (new_bucket_pending_) {
        current_bucket_ = std::make_shared<DvrBucketDir>(path_, T);
        bucket_start_time_ = T;
        db_allocated_size_ = 0;
        new_bucket_pending_ = false;
      } else {
        while (T - bucket_start_time_ >= kDvrBucketLengthMs) {
          bucket_start_time_ += kDvrBucketLengthMs;
          current_bucket_.reset();
        }
        if (!current_bucket_) {
          current_bucket_ = std::make_shared<DvrBucketDir>(path_, bucket_start_time_);
          db_allocated_size_ = 0;
        }
      }
    }
    if (!CreateBucketDirectory(current_bucket_, false)) return false;
    file = index_arena_.MakeShared<DvrSegmentFile>(current_bucket_, T, type);
    id3_info_pending_ = true;
  } else if (storage_format_ == 2) {
    if (bucket_start_time_ == 0) {
      OpenFormat2Bucket(T);
    } else {
      if (T < bucket_start_time_) return false;
      if (!current_file_) OpenFormat2Bucket(T);
      if (new_bucket_pending_) {
        OpenFormat2Bucket(T);
        new_bucket_pending_ = false;
      }
    }
    if (current_file_->bucket->db_end_offset > kDvrDbLimit) OpenFormat2Bucket(T);
    uint64_t S = current_file_->size;
    if (settings_.max_file_size < S + size) {
      std::shared_ptr<DvrBucketDir> bucket = current_file_->bucket;
      // Holders: the bucket's live containers plus the one looking.
      const uint64_t holders = static_cast<uint64_t>(bucket.use_count());
      if (holders * settings_.max_file_size > settings_.max_bucket_size) {
        bucket = std::make_shared<DvrBucketDir>(path_, T);
        bucket_start_time_ = T;
        db_allocated_size_ = 0;
      }
      current_file_ = index_arena_.MakeShared<DvrSegmentFile>(bucket, T, kDvrContainer);
      id3_info_pending_ = true;
      S = 0;
    }
    if (!CreateBucketDirectory(current_file_->bucket, true)) return false;
    if (S == 0) {
      DvrArchivePeriod& p = periods_.try_emplace(current_period_, current_period_).first->second;
      if (p.video_init) {
        auto copy = AddInitSegment(current_file_, p.video_init, proto);
        if (copy) {
          std::shared_ptr<OfstreamCache> none;
          RemoveSegment(p.video_init, false, none);
          p.SetVideoInit(copy);
        }
      }
      if (p.audio_init) {
        auto copy = AddInitSegment(current_file_, p.audio_init, proto);
        if (copy) {
          std::shared_ptr<OfstreamCache> none;
          RemoveSegment(p.audio_init, false, none);
          p.SetAudioInit(copy);
        }
      }
    }
    file = current_file_;
  } else {
    LogError("unsupported dvr archive storage format='%d'", settings_.storage_format);
    return false;
  }
  // 4. The bytes.
  const std::string path = file->GetPath();
  const uint64_t size_before = file->size;
  uint64_t O = 0;
  if (!Utils::AppendFile(path, data, size, O)) {
    LogError("failed to save dvr segment to file='%s'", path.c_str());
    return false;
  }
  // 5. ID3 information.
  bool id3_written = false;
  if (type == kDvrAudioSegment && id3_info_pending_) {
    if (id3_info_) {
      if (!Utils::AppendFile(path, id3_info_->data(), static_cast<uint32_t>(id3_info_->size()), id3_info_offset_)) {
        LogError("failed to save id3_info to file='%s'", path.c_str());
        GrowFileSize(*file, O + size);
        return false;
      }
      GrowFileSize(*file, id3_info_offset_ + id3_info_->size());
      id3_written = true;
    } else {
      GrowFileSize(*file, O + size);
    }
    id3_info_pending_ = false;
  } else {
    GrowFileSize(*file, O + size);
  }
  // 6. The segment object.
  DvrSegmentPtr segment;
  if (type == kDvrVideoInit || type == kDvrAudioInit) {
    auto init = index_arena_.MakeShared<DvrArchiveInitSegment>();
    init->props = props;
    segment = init;
  } else if (type == kDvrSubtitles) {
    segment = index_arena_.MakeShared<DvrArchiveSegment>();
  } else {
    DvrArchivePeriod& p = periods_.find(current_period_)->second;
    std::shared_ptr<SpliceCommandList> list;
    if (commands != nullptr && !commands->empty()) {
      StartAdBreak(*commands, duration, p, type);
      list = std::make_shared<SpliceCommandList>(*commands);
    } else if (auto c = ContinueAdBreak(start, duration, p, type)) {
      list = std::make_shared<SpliceCommandList>(SpliceCommandList{c});
    }
    const uint32_t Z = type == kDvrAudioSegment && id3_info_ ? static_cast<uint32_t>(id3_info_->size()) : 0;
    if (list || Z > 0) {
      segment = index_arena_.MakeShared<DvrArchiveSegmentWithExtraData>(list, id3_info_offset_, Z);
    } else {
      segment = index_arena_.MakeShared<DvrArchiveSegment>();
    }
  }
  segment->cc = cc;
  segment->file = file;
  segment->type = type;
  segment->offset = O;
  segment->size = size;
  segment->time = T;
  segment->start_time = start;
  segment->duration = duration;
  segment->period = current_period_;
  // 7. The record.
  if (!AppendDbRecord(file->GetDbPath(), *segment, proto)) {
    RollBack(*file, O, size_before, id3_written);
    return true;
  }
  // 8. Index.
  DvrArchivePeriod& P = periods_.try_emplace(current_period_, current_period_).first->second;
  P.number = current_period_;
  if (!IndexSegment(P, segment, data)) return false;
  // 9. Thumbnail request.
  if (type == kDvrVideoSegment && settings_.jpg_thumbnails && request != nullptr) {
    auto r = std::make_shared<ThumbnailRequest>();
    r->app = app_;
    r->stream = stream_;
    r->period = current_period_;
    r->start_time = start;
    DvrSegmentRef init_ref;
    if (P.video_init) P.video_init->GetLocation(init_ref);
    r->init_path = init_ref.file ? init_ref.file->GetPath() : std::string();
    r->init_size = init_ref.size;
    r->init_offset = init_ref.offset;
    r->segment_path = path;
    r->segment_size = size;
    r->segment_offset = O;
    r->width = settings_.jpg_thumbnail_width;
    r->height = settings_.jpg_thumbnail_height;
    *request = r;
  }
  LogDebug("added dvr seg str='%s/%s' f='%s' offset=%llu size=%u t=%d p=%u st=%llu dur=%llu dbof=%llu no=%u",
           app_.c_str(), stream_.c_str(), path.c_str(), static_cast<unsigned long long>(O), size,
           static_cast<int>(type), current_period_, static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(duration), static_cast<unsigned long long>(segment->db_offset),
           segment->number);
  // 11. Automatic cleanup.
  Cleanup(true, settings_.max_duration, settings_.max_size, settings_.min_free_space_mb,
          settings_.min_free_space_percents, 0, 0);
  timeline_change_time_ = T / 1000;
  return true;
}

void DvrArchive::AddThumbnail(ThumbnailResultsQueue& queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!settings_.jpg_thumbnails) return;
  while (true) {
    std::shared_ptr<ThumbnailResult> result = queue.Pop();
    if (!result || !result->jpg || result->jpg_size == 0) return;
    DvrSegmentPtr video = FindVideoSegment(result->period, result->start_time);
    if (!video || !video->file) continue;
    std::shared_ptr<DvrSegmentFile> file =
        storage_format_ == 1 ? index_arena_.MakeShared<DvrSegmentFile>(video->file->bucket, video->time, kDvrThumbnail)
                             : video->file;
    const std::string path = file->GetPath();
    uint64_t O = 0;
    if (!Utils::AppendFile(path, result->jpg.get(), result->jpg_size, O)) {
      LogError("failed to save thumbnail segment to file='%s'", path.c_str());
      continue;
    }
    GrowFileSize(*file, O + result->jpg_size);
    auto segment = index_arena_.MakeShared<DvrArchiveSegment>();
    segment->file = file;
    segment->type = kDvrThumbnail;
    segment->offset = O;
    segment->size = result->jpg_size;
    segment->time = video->time;
    segment->start_time = video->start_time;
    segment->period = video->period;
    if (!AppendDbRecord(file->GetDbPath(), *segment, 0)) continue;
    DvrArchivePeriod& P = periods_.try_emplace(segment->period, segment->period).first->second;
    ++file->segment_count;
    P.thumbnails.emplace(video->start_time, segment);
    LogDebug("added thumbnail seg str='%s/%s' f='%s' offset=%llu size=%u t=%d p=%u st=%llu dbof=%llu no=%u",
             app_.c_str(), stream_.c_str(), path.c_str(), static_cast<unsigned long long>(O), result->jpg_size, 5,
             current_period_, static_cast<unsigned long long>(video->start_time),
             static_cast<unsigned long long>(segment->db_offset), segment->number);
  }
}

void DvrArchive::ResetPeriod() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++current_period_;
  if (IsStorageFormatChanged()) {
    new_bucket_pending_ = true;
    storage_format_ = static_cast<uint32_t>(settings_.storage_format);
  }
  LogDebug("reset period for dvr archive stream='%s/%s' current_period=%u storage_format=%u", app_.c_str(),
           stream_.c_str(), current_period_, storage_format_);
}
