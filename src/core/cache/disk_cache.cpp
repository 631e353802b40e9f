// The files of the shared cache: object paths under the cache path, the
// metadata file beside each object, deletion with the directories that
// become empty, and the queue that carries this work out after the cache
// mutex is released.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "core/base/file_utils.h"
#include "core/base/logger.h"
#include "core/base/media_names.h"
#include "core/base/time_utils.h"
#include "core/cache/data_cache.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetaSuffix = ".tarvex-meta";
constexpr std::string_view kFragmentsSuffix = ".tarvex-fragments";
constexpr std::string_view kKeyDupMarker = ".tarvex-key-dup.";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The directory of a protocol code; empty for an unknown code.
std::string_view ProtocolDirectory(int protocol) {
  switch (protocol) {
    case kCacheProtocolHls:
      return "hls";
    case kCacheProtocolPd:
      return "pd";
    case kCacheProtocolSmooth:
      return "smooth";
    case kCacheProtocolHds:
      return "hds";
    case kCacheProtocolMpeg2ts:
      return "mpeg2ts";
    case kCacheProtocolIcecast:
      return "icecast";
    case kCacheProtocolDash:
      return "dash";
    case kCacheProtocolAds:
      return "ads";
    default:
      return {};
  }
}

// Whether work on path a must be done before a file at path b is made: one
// names the other or something inside it.
bool PathsMeet(std::string_view a, std::string_view b) {
  const std::string_view& shorter = a.size() <= b.size() ? a : b;
  const std::string_view& longer = a.size() <= b.size() ? b : a;
  return longer.substr(0, shorter.size()) == shorter;
}

}  // namespace

std::string EscapeCacheKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(key.size() + 8);
  for (const char c : key) {
    switch (c) {
      case '%':
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*': {
        const auto code = static_cast<unsigned char>(c);
        name += '%';
        name += kHex[code >> 4];
        name += kHex[code & 0x0F];
        break;
      }
      default:
        name += c;
    }
  }
  return name;
}

bool IsCacheKeySafeForDisk(std::string_view key) {
  for (const char c : key) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '\\' || code < 0x20 || code == 0x7F) return false;
  }
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  if (key.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = key.find('/', start);
    const std::string_view segment = key.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    // A segment must not take the name of the cache's own files beside it.
    if (EndsWith(segment, kMetaSuffix) || EndsWith(segment, kFragmentsSuffix) ||
        segment.find(kKeyDupMarker) != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string DataCache::ObjectPath(int protocol, bool generated, std::string_view key) const {
  const std::string_view directory = ProtocolDirectory(protocol);
  if (directory.empty()) return {};
  std::string path = cache_path_;
  path += '/';
  if (generated) path += kGeneratedCachePrefix;
  path += directory;
  if (key.empty() || key.front() != '/') path += '/';
  path += EscapeCacheKey(key);
  return path;
}

// Metadata ---------------------------------------------------------------------

std::string DataCache::BuildItemMeta(const CacheItem* item) const {
  std::string text;
  auto line = [&text](std::string_view name, const std::string& value) {
    text += name;
    text += value;
    text += '\n';
  };
  line("Key: ", item->key_);
  if (!item->content_type_.empty()) line("Content-Type: ", item->content_type_);
  line("Size: ", std::to_string(item->GetSize()));
  line("Capacity: ", std::to_string(item->capacity_));
  line("Cached-Time: ", std::to_string(item->GetCachedTime()));
  if (item->expiry_timeout_ != 0) line("Expiration-Timeout: ", std::to_string(item->expiry_timeout_));
  if (item->GetLastAccessTime() != 0) line("Last-Access-Time: ", std::to_string(item->GetLastAccessTime()));
  if (item->IsFragmented()) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string mask;
    for (uint32_t i = 0; i < item->bitmap_length_; ++i) {
      const uint8_t byte = item->availability_[i].load();
      mask += kHex[byte >> 4];
      mask += kHex[byte & 0x0F];
    }
    line("AvailabilityMask: ", mask);
    for (uint32_t i = 0; i < item->fragments_.size(); ++i) {
      const CacheItemFragment* fragment = item->fragments_[i].get();
      if (fragment == nullptr) continue;
      const std::string prefix = "F-" + std::to_string(i);
      line(prefix + "-CT: ", std::to_string(fragment->GetCachedTime()));
      line(prefix + "-LAT: ", std::to_string(fragment->GetLastAccessTime()));
    }
  }
  if (item->width_ != 0) line("Width: ", std::to_string(item->width_));
  if (item->height_ != 0) line("Height: ", std::to_string(item->height_));
  if (item->synced_to_fmp4_audio_chunks_ != 0) {
    line("SyncedToFmp4AudioChunks: ", std::to_string(item->synced_to_fmp4_audio_chunks_));
  }
  if (item->IsFragmented() && item->granularity_ != kDefaultCacheGranularity) {
    line("Granularity: ", std::to_string(item->granularity_));
  }
  return text;
}

void DataCache::QueueWriteMeta(CacheItem* item) {
  // Every viewer's answer ends with a last release; rewriting the same text
  // each time put a file replacement on the worker for every range request.
  // Access times are in seconds, so a busy item is still written once a
  // second at most.
  // What the text would say, folded into one number first: building the
  // text (two lines per fragment) for every answer of a large remote file
  // cost more than serving a short range.
  size_t hash = std::hash<std::string>()(item->content_type_);
  const auto mix = [&hash](uint64_t value) {
    hash ^= std::hash<uint64_t>()(value) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  };
  mix(item->GetSize());
  mix(item->capacity_);
  mix(static_cast<uint64_t>(item->GetCachedTime()));
  mix(static_cast<uint64_t>(item->expiry_timeout_.load()));
  mix(static_cast<uint64_t>(item->GetLastAccessTime()));
  mix(item->IsFragmented() ? 1 : 0);
  if (item->IsFragmented()) {
    for (uint32_t i = 0; i < item->bitmap_length_; ++i) mix(item->availability_[i].load());
    for (uint32_t i = 0; i < item->fragments_.size(); ++i) {
      const CacheItemFragment* fragment = item->fragments_[i].get();
      if (fragment == nullptr) continue;
      mix(i);
      mix(static_cast<uint64_t>(fragment->GetCachedTime()));
      mix(static_cast<uint64_t>(fragment->GetLastAccessTime()));
    }
    mix(item->granularity_);
  }
  mix(item->width_);
  mix(item->height_);
  mix(static_cast<uint64_t>(static_cast<int64_t>(item->synced_to_fmp4_audio_chunks_)));
  hash = std::max<size_t>(hash, 1);
  if (hash == item->written_meta_hash_) return;
  item->written_meta_hash_ = hash;
  std::string text = BuildItemMeta(item);
  FileWork work;
  work.kind = FileWork::kWriteMeta;
  work.path = item->IsFragmented() ? item->fragments_dir_ : item->data_file_path_;
  work.meta_path = item->GetMetaPath();
  work.text = std::move(text);
  work.key = item->key_;
  work.serial = item->serial_;
  work_queued_ = true;
  std::lock_guard<std::mutex> lock(work_mutex_);
  file_work_.push_back(std::move(work));
}

bool DataCache::WriteItemMeta(const FileWork& work) {
  Utils::FileWriteProgress progress;
  // Not synced to disk: a metadata file lost to a power cut costs one cache
  // miss, while the thread that dropped the last reference (a worker) waits
  // for this write.
  const Utils::FileReplaceResult result = Utils::ReplaceFileContents(work.meta_path, work.text, 0600, &progress, false);
  if (result == Utils::FileReplaceResult::kOk) {
    LogDebug("created mf='%s'", work.meta_path.c_str());
    return true;
  }
  // A full or read-only directory fails every file alike: its state is
  // logged once, the files themselves at debug level only.
  const bool directory_state = CacheDiskState::Classify(progress.error) != CacheDiskState::kFailing;
  if (directory_state) disk_state_.NoteFailure(work.meta_path, progress.error, Utils::SteadyNowMs());
  auto log = directory_state ? LogDebug : LogError;
  if (result == Utils::FileReplaceResult::kOpenFailed) {
    log("failed to create metadata file='%s' (errno=%d)", work.meta_path.c_str(), progress.error);
    return false;
  }
  log("failed to write metadata file='%s' fd=%d wrote %lld of %lld bytes (errno=%d)", work.meta_path.c_str(),
      progress.fd, static_cast<long long>(progress.written), static_cast<long long>(work.text.size()),
      progress.error);
  return false;
}

void DataCache::HandleFailedMetaWrite(const FailedMetaWrite& failure) {
  auto entry = index_.find(failure.key);
  if (entry == index_.end() || entry->second->serial_ != failure.serial) return;
  CacheItem* item = entry->second;
  item->written_meta_hash_ = 0;  // the file does not hold that text
  const CacheItemState state = item->GetState();
  if (state == CacheItemState::Fragmented) {
    LogError("skip deleting fragmented item='%s' sz=%llu cap=%llu", item->key_.c_str(),
             static_cast<unsigned long long>(item->GetSize()), static_cast<unsigned long long>(item->capacity_));
    return;
  }
  // Without metadata the object could not be found again after a restart.
  QueueDeleteObject(item->IsFragmented() ? item->fragments_dir_ : item->data_file_path_, item->GetMetaPath());
  if (state == CacheItemState::Ready) item->MarkForRemoval();
}

// Deletion ---------------------------------------------------------------------

void DataCache::QueueDeleteObject(const std::string& path, const std::string& meta_path) {
  FileWork work;
  work.kind = FileWork::kDeleteObject;
  work.path = path;
  work.meta_path = meta_path;
  work.root = cache_path_;
  work_queued_ = true;
  std::lock_guard<std::mutex> lock(work_mutex_);
  file_work_.push_back(std::move(work));
}

void DataCache::QueueDeleteFile(const std::string& path) {
  FileWork work;
  work.kind = FileWork::kDeleteFile;
  work.path = path;
  work_queued_ = true;
  std::lock_guard<std::mutex> lock(work_mutex_);
  file_work_.push_back(std::move(work));
}

void DataCache::DeleteFileAndMeta(const std::string& data_path, const std::string& meta_path,
                                  const std::string& root) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(data_path, ec))) {
    fs::remove_all(data_path, ec);
    if (meta_path.empty() && EndsWith(data_path, kFragmentsSuffix)) {
      fs::remove(data_path.substr(0, data_path.size() - kFragmentsSuffix.size()) + std::string(kMetaSuffix), ec);
    }
  } else {
    fs::remove(data_path, ec);
  }
  fs::remove(meta_path.empty() ? data_path + std::string(kMetaSuffix) : meta_path, ec);

  // Empty directories go up to, never including, the cache path.
  if (root.empty()) return;
  const std::string under = root + "/";
  fs::path dir = fs::path(data_path).parent_path();
  while (dir.native().size() > under.size() && dir.native().compare(0, under.size(), under) == 0) {
    fs::directory_iterator entries(dir, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        LogError("DataCache::DeleteFileAndMeta failed to iterate '%s' error=%d message='%s'", dir.c_str(),
                 ec.value(), ec.message().c_str());
      }
      return;
    }
    if (entries != fs::directory_iterator()) return;
    fs::remove(dir, ec);
    if (ec) {
      LogError("DataCache::DeleteFileAndMeta failed to remove '%s' error=%d message='%s'", dir.c_str(), ec.value(),
               ec.message().c_str());
      return;
    }
    dir = dir.parent_path();
  }
}

// File work ----------------------------------------------------------------------

bool DataCache::ExecuteFileWork(const FileWork& work) {
  switch (work.kind) {
    case FileWork::kDeleteObject:
      DeleteFileAndMeta(work.path, work.meta_path, work.root);
      return true;
    case FileWork::kDeleteFile: {
      std::error_code ec;
      fs::remove(work.path, ec);
      return true;
    }
    case FileWork::kWriteMeta:
      return WriteItemMeta(work);
  }
  return true;
}

std::unique_lock<std::mutex> DataCache::SettleFileWork(const std::string& prefix) {
  std::unique_lock<std::mutex> file_lock(file_mutex_);
  std::deque<FileWork> due;
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    for (auto it = file_work_.begin(); it != file_work_.end();) {
      if (PathsMeet(it->path, prefix)) {
        due.push_back(std::move(*it));
        it = file_work_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const FileWork& work : due) {
    if (ExecuteFileWork(work)) continue;
    std::lock_guard<std::mutex> lock(work_mutex_);
    failed_meta_writes_.push_back({work.key, work.serial});
    work_queued_ = true;  // handled once the cache mutex is released
  }
  return file_lock;
}

void DataCache::RunFileWork() {
  for (;;) {
    for (;;) {
      std::lock_guard<std::mutex> file_lock(file_mutex_);
      FileWork work;
      {
        std::lock_guard<std::mutex> lock(work_mutex_);
        if (file_work_.empty()) break;
        work = std::move(file_work_.front());
        file_work_.pop_front();
      }
      if (!ExecuteFileWork(work)) {
        std::lock_guard<std::mutex> lock(work_mutex_);
        failed_meta_writes_.push_back({work.key, work.serial});
      }
    }
    std::vector<FailedMetaWrite> failed;
    {
      std::lock_guard<std::mutex> lock(work_mutex_);
      failed.swap(failed_meta_writes_);
    }
    if (failed.empty()) return;
    std::lock_guard<std::shared_mutex> lock(mutex_);
    for (const FailedMetaWrite& failure : failed) HandleFailedMetaWrite(failure);
    work_queued_ = false;  // this loop carries the new work out
  }
}
