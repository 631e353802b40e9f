// Loading an archive of an earlier run, settings changes and the deletions
// asked for from outside.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/base/logger.h"
#include "core/base/mapped_file.h"
#include "formats/scte35.h"
#include "dvr/dvr_archive.h"

namespace fs = std::filesystem;

namespace {

// The whole file into buffer, bounded by its size at the time of reading;
// its bytes are buffer[0, length). The buffer only grows, so loading many
// databases of one size allocates and clears it once. False when the file
// cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<char>& buffer, size_t& length) {
  length = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0) {
    ::close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(info.st_size);
  if (buffer.size() < size) buffer.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  length = done;
  ::close(fd);
  return true;
}

bool WriteByteAt(const std::string& path, uint64_t offset, char byte) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, &byte, 1, static_cast<off_t>(offset)) == 1;
  return ::close(fd) == 0 && ok;
}

bool IsDecimalName(const std::string& name, uint64_t& value) {
  if (name.empty() || name.size() > 20) return false;
  value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

// One bucket's database as read, classified and parsed into records. The
// buffers keep their allocations from bucket to bucket.
struct DvrParsedBucket {
  uint64_t start_time = 0;
  std::string db_path;
  bool has_db = false;  // false: no database, or one that cannot be read
  std::vector<char> text;
  size_t length = 0;
  DvrDbScan scan;
  std::string joined;
  // The one parse of all records worked; otherwise each line was parsed
  // alone and unparsed_offsets lists the lines that failed.
  bool whole_parsed = false;
  // The whole parse gave another number of elements than lines scanned
  // (two objects on one line, say): the bucket is skipped.
  bool length_mismatch = false;
  size_t array_length = 0;
  std::vector<uint64_t> unparsed_offsets;
  // [0, record_count): the records read, with their db offsets; the slots
  // (and their strings' storage) are reused by the next bucket.
  std::vector<DvrSegmentRecord> records;
  std::vector<uint64_t> record_offsets;
  size_t record_count = 0;
};

namespace {

void AddRecord(json_object* object, uint64_t offset, DvrParsedBucket& bucket) {
  if (bucket.record_count == bucket.records.size()) {
    bucket.records.emplace_back();
    bucket.record_offsets.emplace_back();
  }
  if (ReadSegmentRecord(object, bucket.records[bucket.record_count])) {
    bucket.record_offsets[bucket.record_count++] = offset;
  }
}

// Reads and parses bucket.db_path; no archive state is touched, so it runs
// on the reader thread. One parse for the whole bucket; a damaged record
// falls back to one parse per line so only that record is lost.
void ParseBucketDb(DvrParsedBucket& bucket, json_tokener* tokener) {
  bucket.record_count = 0;
  bucket.whole_parsed = false;
  bucket.length_mismatch = false;
  bucket.unparsed_offsets.clear();
  bucket.has_db = ReadWholeFile(bucket.db_path, bucket.text, bucket.length);
  if (!bucket.has_db) return;
  DvrDbScan& scan = bucket.scan;
  ScanSegmentDb(std::string_view(bucket.text.data(), bucket.length), scan);
  JoinRecordLines(scan.records, bucket.joined);
  json_object* array =
      tokener != nullptr ? ParseWholeJsonText(tokener, bucket.joined) : ParseWholeJsonText(bucket.joined);
  if (array != nullptr && !json_object_is_type(array, json_type_array)) {
    json_object_put(array);
    array = nullptr;
  }
  if (array != nullptr) {
    bucket.whole_parsed = true;
    const size_t length = json_object_array_length(array);
    if (length != scan.records.size() + 1) {
      bucket.length_mismatch = true;
      bucket.array_length = length;
    } else {
      for (size_t i = 0; i < scan.records.size(); ++i) {
        AddRecord(json_object_array_get_idx(array, i), scan.records[i].offset, bucket);
      }
    }
    json_object_put(array);
    return;
  }
  for (const auto& line : scan.records) {
    json_object* object = ParseRecordLine(line.text);
    if (object == nullptr) {
      bucket.unparsed_offsets.push_back(line.offset);
      continue;
    }
    AddRecord(object, line.offset, bucket);
    json_object_put(object);
  }
}

// Reads and parses the buckets' databases on threads of their own, ahead of
// the caller, who indexes them in order. Besides the overlap, the parser's
// many short-lived objects then live in those threads' heap arenas: made and
// freed among the archive's index entries, they cost the parse more than
// half as much again (each bucket's parse finds its freed memory taken by
// the entries and grows the heap anew). Parsing a bucket costs more than
// indexing it, so with cores to spare several readers take turns (reader k
// parses buckets k, k + n, ...) and the caller rarely waits. With fewer than
// two buckets, or when no thread can be started, the caller parses.
class BucketDbReader {
 public:
  BucketDbReader(const std::string& archive_path, const std::vector<uint64_t>& buckets, size_t threads)
      : archive_path_(archive_path), buckets_(buckets) {
    if (buckets_.size() < 2) return;
    threads = std::clamp<size_t>(threads, 1, std::min(kMaxThreads, buckets_.size() - 1));
    // One slot being indexed plus two per reader: each can parse its next
    // bucket while the caller catches up with its last. Each slot keeps the
    // buffers of the largest bucket it held, so their number bounds the
    // load's memory beside the index.
    slots_ = std::vector<Slot>(2 * threads + 1);
    for (size_t k = 0; k < threads; ++k) {
      try {
        threads_.emplace_back([this, k, threads] { Run(k, threads); });
      } catch (const std::system_error&) {
        // The readers started so far cannot cover every bucket.
        Stop();
        slots_.resize(1);
        break;
      }
    }
  }
  ~BucketDbReader() { Stop(); }
  BucketDbReader(const BucketDbReader&) = delete;
  BucketDbReader& operator=(const BucketDbReader&) = delete;

  // The next bucket's parse; the one returned before is given back.
  const DvrParsedBucket& Next() {
    if (threads_.empty()) {
      DvrParsedBucket& bucket = slots_[0].bucket;
      if (inline_tokener_ == nullptr) inline_tokener_.reset(json_tokener_new());
      Prepare(bucket, buckets_[consumed_++]);
      Parse(bucket, inline_tokener_.get());
      return bucket;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    released_ = consumed_;
    changed_.notify_all();
    Slot& slot = slots_[consumed_ % slots_.size()];
    changed_.wait(lock, [&] { return slot.parsed == consumed_ + 1; });
    ++consumed_;
    return slot.bucket;
  }

  static constexpr size_t kMaxThreads = 3;

 private:
  struct Slot {
    DvrParsedBucket bucket;
    size_t parsed = 0;  // 1 + the index of the bucket it holds, 0 none
  };
  struct TokenerFree {
    void operator()(json_tokener* tokener) const { json_tokener_free(tokener); }
  };
  using TokenerPtr = std::unique_ptr<json_tokener, TokenerFree>;

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  void Prepare(DvrParsedBucket& bucket, uint64_t start_time) const {
    bucket.start_time = start_time;
    bucket.db_path = DvrBucketDir(archive_path_, start_time).GetDbPath();
  }

  static void Parse(DvrParsedBucket& bucket, json_tokener* tokener) {
    try {
      ParseBucketDb(bucket, tokener);
    } catch (const std::exception& e) {
      // Out of memory, say: the bucket is passed over as unreadable rather
      // than ending the process from the reader thread.
      LogError("failed to read dvr segments db='%s' error='%s'", bucket.db_path.c_str(), e.what());
      bucket.has_db = false;
    }
  }

  void Run(size_t first, size_t step) {
    pthread_setname_np(pthread_self(), "dvrload");
    TokenerPtr tokener(json_tokener_new());
    for (size_t i = first; i < buckets_.size(); i += step) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Slot i % n last held bucket i - n: free once the caller has given
        // that one back.
        changed_.wait(lock, [&] { return stop_ || i < released_ + slots_.size(); });
        if (stop_) return;
      }
      Slot& slot = slots_[i % slots_.size()];
      Prepare(slot.bucket, buckets_[i]);
      Parse(slot.bucket, tokener.get());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.parsed = i + 1;
      }
      changed_.notify_all();
    }
  }

  const std::string archive_path_;
  const std::vector<uint64_t>& buckets_;
  std::vector<Slot> slots_ = std::vector<Slot>(1);
  TokenerPtr inline_tokener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t consumed_ = 0;  // buckets handed to the caller
  size_t released_ = 0;  // buckets whose slots the caller gave back
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

std::atomic<unsigned> load_reader_threads{0};

}  // namespace

// One core stays with the indexing caller; beyond three readers the
// indexing is the slower side anyway.
size_t DvrArchive::GetLoadReaderThreads() {
  const unsigned chosen = load_reader_threads.load(std::memory_order_relaxed);
  const unsigned cores = std::thread::hardware_concurrency();
  const size_t threads = chosen != 0 ? chosen : cores > 1 ? cores - 1 : 1;
  return std::min(threads, BucketDbReader::kMaxThreads);
}

void DvrArchive::SetLoadReaderThreads(unsigned threads) {
  load_reader_threads.store(threads, std::memory_order_relaxed);
}

DvrSegmentPtr DvrArchive::ParseSegmentRecords(json_object* object, DvrRecordFiles& files, DvrArchivePeriod* period,
                                              uint32_t& format) {
  DvrSegmentRecord record;
  if (!ReadSegmentRecord(object, record)) return nullptr;
  return MakeSegment(record, files, period, format);
}

DvrSegmentPtr DvrArchive::MakeSegment(const DvrSegmentRecord& record, DvrRecordFiles& files, DvrArchivePeriod* period,
                                      uint32_t& format) {
  DvrSegmentPtr segment;
  if (record.type == kDvrVideoInit || record.type == kDvrAudioInit) {
    auto init = index_arena_.MakeShared<DvrArchiveInitSegment>();
    init->props = record.props;
    segment = init;
  } else {
    std::shared_ptr<SpliceCommandList> list;
    if (record.type == kDvrVideoSegment || record.type == kDvrAudioSegment) {
      SpliceCommandList commands;
      for (const auto& [bytes, duration] : record.scte35) {
        uint32_t section_size = 0;
        ParseSpliceInfoSection(commands, section_size, reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()), app_, stream_, duration);
      }
      if (period != nullptr) {
        if (!commands.empty()) {
          StartAdBreak(commands, record.duration, *period, record.type);
        } else if (auto c = ContinueAdBreak(record.start_time, record.duration, *period, record.type)) {
          commands.push_back(c);
        }
      }
      if (!commands.empty()) list = std::make_shared<SpliceCommandList>(std::move(commands));
    }
    if (list || record.id3_size != 0) {
      segment = index_arena_.MakeShared<DvrArchiveSegmentWithExtraData>(list, record.id3_offset, record.id3_size);
    } else {
      segment = index_arena_.MakeShared<DvrArchiveSegment>();
    }
  }
  auto& file = files.Find(record.file);
  if (!file) {
    if (!current_bucket_) return nullptr;
    file = index_arena_.MakeShared<DvrSegmentFile>(current_bucket_, record.file_start,
                                                   record.container ? kDvrContainer : record.type);
    id3_info_pending_ = true;
  }
  segment->file = file;
  segment->type = record.type;
  segment->offset = record.offset;
  segment->size = record.size;
  segment->time = record.time;
  segment->start_time = record.start_time;
  segment->duration = record.duration;
  segment->period = record.period;
  segment->cc = record.cc;
  format = record.container ? 2 : 1;
  return segment;
}

void DvrArchive::BeginBucket(uint64_t start_time) {
  current_bucket_ = std::make_shared<DvrBucketDir>(path_, start_time);
  bucket_start_time_ = start_time;
  db_allocated_size_ = 0;
}

bool DvrArchive::IndexLoadedSegment(const DvrSegmentPtr& segment, uint64_t offset, uint32_t format,
                                    DvrArchivePeriod*& current, bool& failed, uint32_t& loaded) {
  segment->db_offset = offset;
  if (format == 1 && (settings_.check_segment_sizes_on_load || segment->size == 0)) {
    std::error_code size_error;
    const auto length = fs::file_size(segment->GetPath(), size_error);
    if (!size_error) segment->size = static_cast<uint32_t>(length);
  }
  if (current == nullptr || current->number != segment->period) {
    current = &periods_.try_emplace(segment->period, segment->period).first->second;
  }
  DvrArchivePeriod& P = *current;
  bool indexed = true;
  switch (segment->type) {
    case kDvrVideoInit:
    case kDvrAudioInit: {
      DvrInitSegmentPtr& old = segment->type == kDvrVideoInit ? P.video_init : P.audio_init;
      if (old) {
        std::shared_ptr<OfstreamCache> none;
        DvrSegmentPtr previous = old;
        RemoveSegment(previous, true, none);
      }
      IndexSegment(P, segment, nullptr);
      break;
    }
    case kDvrSubtitles: {
      std::unique_ptr<MappedRegion> region;
      if (!P.dvb_descriptor) {
        region = MapFileRegion(segment->GetPath(), MapLength(segment->size), MapOffset(segment->offset));
      }
      if (!P.dvb_descriptor && (!region || segment->size == 0)) {
        // An unreadable subtitles segment is skipped alone; the rest of the
        // archive still loads.
        LogError("skipping unreadable dvr subtitles segment f='%s' offset=%llu size=%u", segment->GetPath().c_str(),
                 static_cast<unsigned long long>(segment->offset), segment->size);
        indexed = false;
        break;
      }
      indexed = IndexSegment(P, segment, region ? region->Data() : nullptr);
      if (!indexed) {
        LogError("skipping dvr subtitles segment without descriptor f='%s' offset=%llu",
                 segment->GetPath().c_str(), static_cast<unsigned long long>(segment->offset));
      }
      break;
    }
    case kDvrVideoSegment:
    case kDvrAudioSegment:
    case kDvrThumbnail:
      IndexSegment(P, segment, nullptr);
      break;
    default:
      failed = true;
      indexed = false;
      break;
  }
  if (!indexed) {
    // The segment object goes; its file may still hold others.
    segment->file.reset();
    return !failed;
  }
  GrowFileSize(*segment->file, segment->offset + segment->size);
  // The ID3 blob written after an audio segment is part of the file too,
  // so the byte totals match what storing counted.
  uint64_t id3_offset = 0;
  uint32_t id3_size = 0;
  segment->GetId3Info(id3_offset, id3_size);
  // A blob follows its first segment directly, so a record naming one
  // further on is damaged and does not count.
  if (id3_size != 0 && id3_offset <= segment->offset + segment->size) {
    GrowFileSize(*segment->file, id3_offset + id3_size);
  }
  ++loaded;
  return true;
}

bool DvrArchive::LoadBucket(const DvrParsedBucket& bucket, size_t buckets_left, DvrArchivePeriod*& current,
                            std::shared_ptr<DvrSegmentFile>& last, bool& failed, uint32_t& loaded,
                            DvrRecordFiles& files) {
  BeginBucket(bucket.start_time);
  if (!bucket.has_db) return true;
  const std::string& db_path = bucket.db_path;
  LogDebug("loading dvr segments db='%s'", db_path.c_str());
  const DvrDbScan& scan = bucket.scan;
  for (uint64_t offset : scan.invalid_offsets) {
    LogError("skipping invalid record in file='%s' offset=%llu", db_path.c_str(),
             static_cast<unsigned long long>(offset));
  }
  uint64_t end_offset = scan.end_offset;
  if (scan.needs_break && !WriteByteAt(db_path, scan.break_offset, '\n')) {
    LogError("failed to write dvr segments db file='%s' error='%s'", db_path.c_str(), std::strerror(errno));
    // The next record must not share the cut line.
    if (end_offset > scan.break_offset) end_offset = scan.break_offset;
  }
  current_bucket_->SetDbEndOffset(end_offset);
  if (bucket.length_mismatch) {
    LogError("invalid segments db='%s' array_len=%zu offsets.size()=%zu", db_path.c_str(), bucket.array_length,
             scan.records.size() + 1);
    return true;
  }
  if (!bucket.whole_parsed) {
    LogError("Failed to parse json from file='%s'", db_path.c_str());
    for (uint64_t offset : bucket.unparsed_offsets) {
      LogError("skipping invalid record in file='%s' offset=%llu", db_path.c_str(),
               static_cast<unsigned long long>(offset));
    }
  }
  files.Clear();
  size_t video = 0;
  size_t audio = 0;
  for (size_t i = 0; i < bucket.record_count; ++i) {
    uint32_t format = 1;
    DvrSegmentPtr segment = MakeSegment(bucket.records[i], files, current, format);
    if (segment && !IndexLoadedSegment(segment, bucket.record_offsets[i], format, current, failed, loaded)) break;
    video += bucket.records[i].type == kDvrVideoSegment ? 1 : 0;
    audio += bucket.records[i].type == kDvrAudioSegment ? 1 : 0;
  }
  if (!files.empty()) last = files.Last();
  files.Clear();
  // The buckets left are taken to hold as many as this one.
  if (current != nullptr) {
    current->video_spans.ReserveAhead(video, video * buckets_left);
    current->audio_spans.ReserveAhead(audio, audio * buckets_left);
  }
  return true;
}

bool DvrArchive::LoadArchive(const std::function<bool()>& exit_requested) {
  SetState(1);
  LogVerbose("DvrArchive::LoadArchive app='%s' stream='%s' path='%s'", app_.c_str(), stream_.c_str(), path_.c_str());
  std::vector<uint64_t> buckets;
  std::error_code error;
  for (fs::directory_iterator it(path_, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (!it->is_directory(type_error)) continue;
    uint64_t value = 0;
    if (IsDecimalName(it->path().filename().string(), value)) buckets.push_back(value);
  }
  if (buckets.empty()) {
    const uint64_t now = NowSeconds();
    SetState(2, now, now);
    return true;
  }
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  DvrArchivePeriod* current = nullptr;
  std::shared_ptr<DvrSegmentFile> last;
  bool failed = false;
  uint32_t loaded = 0;
  DvrRecordFiles files;
  BucketDbReader reader(path_, buckets, GetLoadReaderThreads());
  // Large blocks for the load only: an archive that records keeps blocks
  // small, however the load ends.
  struct LargeBlocks {
    explicit LargeBlocks(DvrIndexArena& arena) : arena(arena) { arena.AllowLargeBlocks(true); }
    ~LargeBlocks() { arena.AllowLargeBlocks(false); }
    DvrIndexArena& arena;
  };
  std::optional<LargeBlocks> large_blocks(std::in_place, index_arena_);
  for (size_t i = 0; i < buckets.size(); ++i) {
    std::shared_ptr<DvrSegmentFile> bucket_last;
    LoadBucket(reader.Next(), buckets.size() - i - 1, current, bucket_last, failed, loaded, files);
    if (bucket_last) last = bucket_last;
    if (exit_requested && exit_requested()) {
      large_blocks.reset();
      LogVerbose("aborted loading dvr archive='%s/%s'", app_.c_str(), stream_.c_str());
      SetState(0);
      Reset();
      return false;
    }
    if (failed) break;
  }
  large_blocks.reset();
  for (auto& [number, period] : periods_) {
    period.video_spans.ShrinkIfSparse();
    period.audio_spans.ShrinkIfSparse();
  }
  if (failed) {
    LogError("failed to load dvr archive app='%s' stream='%s' path='%s'", app_.c_str(), stream_.c_str(),
             path_.c_str());
    return false;
  }
  if (storage_format_ == 2 && last && last->type == kDvrContainer && last->bucket == current_bucket_) {
    current_file_ = last;
    const std::string db_path = current_bucket_->GetDbPath();
    std::error_code size_error;
    const auto length = fs::file_size(db_path, size_error);
    if (size_error) {
      LogError("failed to get file='%s' size error=%d message()='%s'", db_path.c_str(), size_error.value(),
               size_error.message().c_str());
      db_allocated_size_ = current_bucket_->GetDbEndOffset();
    } else {
      db_allocated_size_ = static_cast<uint64_t>(length);
    }
    current_bucket_.reset();
  } else if (storage_format_ == 1 && last && last->type == kDvrContainer) {
    current_bucket_.reset();
    db_allocated_size_ = 0;
  }
  uint64_t newest = 0;
  if (!periods_.empty()) {
    current_period_ = periods_.rbegin()->first;
    const DvrArchivePeriod& P = periods_.rbegin()->second;
    if (!P.timeline.empty()) {
      newest = P.timeline.rbegin()->second->time;
    } else if (!P.audio_segments.empty()) {
      newest = P.audio_segments.rbegin()->second->time;
    } else if (P.video_init) {
      newest = P.video_init->time;
    } else if (P.audio_init) {
      newest = P.audio_init->time;
    }
    newest /= 1000;
  }
  LogVerbose("DvrArchive::LoadArchive app='%s' stream='%s' path='%s' segments_loaded=%u p=%u", app_.c_str(),
             stream_.c_str(), path_.c_str(), loaded, current_period_);
  SetState(2, NowSeconds(), newest);
  return true;
}

bool DvrArchive::UpdateSettings(const DvrStreamSettings& settings, const std::string& path) {
  LogVerbose("updating dvr settings for stream='%s/%s' path='%s' depth=%u size=%llu format=%u/%llu/%llu",
             app_.c_str(), stream_.c_str(), path.c_str(), settings.max_duration,
             static_cast<unsigned long long>(settings.max_size), static_cast<unsigned>(settings.storage_format),
             static_cast<unsigned long long>(settings.max_bucket_size / 1048576),
             static_cast<unsigned long long>(settings.max_file_size / 1048576));
  std::lock_guard<std::mutex> lock(mutex_);
  const bool changed = path != path_;
  if (changed) path_ = path;
  settings_ = settings;
  if (!changed) {
    if (!settings_.id3_info) {
      id3_info_.reset();
      id3_info_offset_ = 0;
      id3_info_pending_ = false;
    }
    return false;
  }
  state_ = 0;
  Reset();
  return true;
}

void DvrArchive::ApplyCleanupResult(int result) {
  if (result == 1) {
    timeline_change_time_ = NowSeconds();
  } else if (result == 2) {
    timeline_change_time_ = NowSeconds();
    timeline_reset_time_ = timeline_change_time_;
  }
}

void DvrArchive::DeleteOutdated() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (settings_.read_only || settings_.cleanup_older_than == 0) return;
  if (!IsReady()) {
    LogVerbose("skipped deleting outdating content of not ready dvr archive='%s/%s'", app_.c_str(), stream_.c_str());
    return;
  }
  const uint64_t now = NowSeconds();
  if (settings_.cleanup_older_than >= now) return;
  const uint64_t older = now - settings_.cleanup_older_than;
  LogDebug("delete outdating content of dvr stream='%s/%s' older_than=%llu", app_.c_str(), stream_.c_str(),
           static_cast<unsigned long long>(older));
  ApplyCleanupResult(Cleanup(false, 0, 0, 0, 0, older, 0));
}

bool DvrArchive::DeleteRange(uint64_t target_depth, uint64_t older_than, uint64_t newer_than) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsReady()) {
    LogVerbose("skipped deleting not ready dvr archive='%s/%s'", app_.c_str(), stream_.c_str());
    return false;
  }
  LogDebug("delete dvr stream='%s/%s' target_depth=%llu older_than=%llu newer_than=%llu", app_.c_str(),
           stream_.c_str(), static_cast<unsigned long long>(target_depth), static_cast<unsigned long long>(older_than),
           static_cast<unsigned long long>(newer_than));
  const uint32_t depth = static_cast<uint32_t>(std::min<uint64_t>(target_depth, UINT32_MAX));
  ApplyCleanupResult(Cleanup(false, depth, 0, 0, 0, older_than, newer_than));
  return true;
}

bool DvrArchive::DeleteRangeNoLock(uint64_t target_depth, uint64_t older_than, uint64_t newer_than) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsReady()) {
      LogVerbose("skipped deleting not ready dvr archive='%s/%s'", app_.c_str(), stream_.c_str());
      return false;
    }
    state_ = 0;
  }
  LogDebug("delete dvr stream='%s/%s' [nl] target_depth=%llu older_than=%llu newer_than=%llu", app_.c_str(),
           stream_.c_str(), static_cast<unsigned long long>(target_depth), static_cast<unsigned long long>(older_than),
           static_cast<unsigned long long>(newer_than));
  const uint32_t depth = static_cast<uint32_t>(std::min<uint64_t>(target_depth, UINT32_MAX));
  Cleanup(false, depth, 0, 0, 0, older_than, newer_than);
  const uint64_t now = NowSeconds();
  SetState(2, now, now);
  return true;
}
