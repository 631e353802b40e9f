// What the disk cache finds at start-up: the layout version check, the
// walk that indexes the cache path in bounded steps while the server
// already serves, the load of one key asked for before the walk reached it,
// and the removal of what must not be served (expired, orphaned, duplicate
// or damaged objects).
//
// The walk never follows a link and deletes nothing it did not find under
// the cache path itself; every entry that fails is logged and stepped past,
// so one bad entry cannot stop the load (and with it, expiry) for good.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/base/config.h"
#include "core/base/directory_walker.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/cache/cache_meta.h"
#include "core/cache/data_cache.h"
#include "core/cache/disk_cache_version.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionFile = ".tarvex-cache-version";
constexpr std::string_view kVersion = kDiskCacheVersion;
constexpr std::string_view kMetaSuffix = ".tarvex-meta";
constexpr std::string_view kFragmentsSuffix = ".tarvex-fragments";

// The directories the load and the version cleanup know, in walk order;
// generated output of other protocols is neither loaded nor cleaned.
constexpr std::string_view kLoadDirectories[] = {"hls",    "hds",     "smooth", "dash",          "pd",           "mpeg2ts",
                                                 "icecast", "ads",     "generated_hls", "generated_dash", "generated_ads"};
constexpr size_t kLoadDirectoryCount = std::size(kLoadDirectories);

// Bounds of one load step: the cache mutex is held throughout.
constexpr size_t kMaxLoadedPerStep = 100;
constexpr size_t kTimeCheckEvery = 25;
constexpr size_t kVisitTimeCheckEvery = 64;
constexpr auto kMaxStepTime = std::chrono::milliseconds(200);

unsigned long long U(uint64_t value) { return static_cast<unsigned long long>(value); }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

enum class PathKind { kMissing, kFile, kDirectory, kOther };

// lstat: a link is neither file nor directory here.
PathKind KindOf(const std::string& path, uint64_t* size = nullptr) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return PathKind::kMissing;
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

struct DataCache::LoadState {
  size_t directory = 0;
  std::string directory_path;
  DirectoryWalker walker;
  // A step that ends leaves the walker on its last entry, which the next
  // step visits again: only objects new to the index count.
  CacheMetaReader reader;
  std::string buffer;  // metadata text read; its room is kept between files
  // Within the directory being listed, a data file and its metadata are
  // paired by name as the listing brings them, so a pair costs no stat:
  // only what is left unpaired when the listing moves on is looked up on
  // disk. Names wait with the step that listed them: one listed in an
  // earlier step may have gone since, and is looked up before it pairs.
  uint64_t step = 0;
  std::string listed_directory;
  std::unordered_map<std::string, uint64_t> data_seen;       // data files, metadata not listed yet
  std::unordered_map<std::string, uint64_t> fragments_seen;  // fragments directories, metadata not listed yet
  std::unordered_map<std::string, uint64_t> meta_waiting;    // metadata (by data name), data file not listed yet
};

void DataCache::LoadStateDeleter::operator()(LoadState* state) const { delete state; }

// Version ------------------------------------------------------------------------

void DataCache::CheckVersion() {
  Locked lock(*this);
  LogVerbose("Check cache version");
  if (cache_path_.empty()) return;
  const std::string path = cache_path_ + "/" + std::string(kVersionFile);
  bool matches = false;
  if (KindOf(path) == PathKind::kFile) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      LogError("failed to open cache version file '%s'. Most probably this is permission issue", path.c_str());
      return;
    }
    FileCloser closer(fd);
    char text[64];
    const ssize_t got = read(fd, text, sizeof(text));
    std::string joined;
    for (ssize_t i = 0; i < got; ++i) {
      if (text[i] != '\n' && text[i] != '\r') joined += text[i];
    }
    matches = got < static_cast<ssize_t>(sizeof(text)) && joined == kVersion;
  }
  if (!matches) {
    std::error_code ec;
    fs::create_directories(cache_path_, ec);
    const Utils::FileReplaceResult written = Utils::ReplaceFileContents(path, kVersion, 0644);
    if (written != Utils::FileReplaceResult::kOk) {
      // No file can be made in the directory: start-up has warned of that
      // already (the cache then works in memory only), this says nothing
      // new at info.
      if (written == Utils::FileReplaceResult::kOpenFailed) {
        LogVerbose("failed to open(write) cache version file: %s. Most probably this is permission issue",
                   path.c_str());
      } else {
        LogError("failed to open(write) cache version file: %s. Most probably this is permission issue", path.c_str());
      }
      return;
    }
  }
  if (matches) return;
  LogVerbose("Start cache cleaning from path='%s'", cache_path_.c_str());
  for (const std::string_view name : kLoadDirectories) {
    const std::string directory = cache_path_ + "/" + std::string(name);
    if (KindOf(directory) != PathKind::kDirectory) continue;
    // Objects lie in folders of their keys' paths: the whole tree goes.
    // remove_all takes links away without following them; one in the
    // directory itself is left, as it always was.
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_error;
      if (it->is_symlink(type_error)) continue;
      if (it->is_regular_file(type_error)) {
        fs::remove(it->path(), type_error);
      } else if (it->is_directory(type_error)) {
        fs::remove_all(it->path(), type_error);
      }
      if (type_error) {
        LogError("failed to clean cache path '%s': %s", it->path().c_str(), type_error.message().c_str());
      }
    }
    if (ec) LogError("failed to clean cache directory '%s': %s", directory.c_str(), ec.message().c_str());
  }
  LogVerbose("Cache cleaned");
}

// Start-up load ------------------------------------------------------------------

void DataCache::LoadFromDisk() {
  const auto start = std::chrono::steady_clock::now();
  Locked lock(*this);
  if (loaded_) return;
  if (cache_path_.empty()) {
    loaded_ = true;
    return;
  }
  auto start_directory = [this](LoadState& state) {
    state.directory_path = cache_path_ + "/" + std::string(kLoadDirectories[state.directory]);
    state.walker = DirectoryWalker();
    // A protocol directory that is a link is not walked either.
    if (KindOf(state.directory_path) != PathKind::kDirectory) return;
    std::error_code ec;
    state.walker = DirectoryWalker(state.directory_path, ec, DirectoryWalker::Links::kSkip);
    if (ec) LogError("failed to read cache directory '%s': %s", state.directory_path.c_str(), ec.message().c_str());
  };
  if (!load_state_) {
    LogInfo("Loading cache from %s", cache_path_.c_str());
    load_state_.reset(new LoadState());
    start_directory(*load_state_);
  }
  LoadState& state = *load_state_;
  ++state.step;
  size_t loaded = 0;
  size_t visited = 0;
  auto late = [start] { return std::chrono::steady_clock::now() - start >= kMaxStepTime; };
  auto interrupted = [this] {
    LogVerbose("Interrupted loading cache, %llu item(s), disk cache size is %llu bytes", U(index_.size()),
               U(disk_used_));
  };
  for (;;) {
    while (!state.walker.Finished()) {
      // Entries that load nothing (orphans, fragments) still cost time.
      if (++visited % kVisitTimeCheckEvery == 0 && late()) {
        interrupted();
        return;
      }
      const size_t before = loaded;
      try {
        loaded += LoadEntry(*state.walker.CurrentEntry());
      } catch (const std::exception& error) {
        LogError("failed to load cache entry '%s': %s", state.walker.CurrentEntry()->path().c_str(), error.what());
      }
      if (loaded >= kMaxLoadedPerStep ||
          (loaded / kTimeCheckEvery != before / kTimeCheckEvery && late())) {
        interrupted();
        return;
      }
      std::error_code ec;
      state.walker.Increment(ec);
      if (ec) LogError("failed to read cache directory under '%s': %s", state.directory_path.c_str(), ec.message().c_str());
    }
    loaded += SettleListing(state, std::string_view());
    if (++state.directory >= kLoadDirectoryCount) break;
    start_directory(state);
    if (loaded >= kMaxLoadedPerStep || (loaded % kTimeCheckEvery == 0 && late())) {
      interrupted();
      return;
    }
  }
  FinishLoad();
}

size_t DataCache::LoadEntry(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec)) return 0;  // never followed, never deleted through
  const std::string& path = entry.path().native();
  const bool directory = entry.is_directory(ec);
  if (!directory && !entry.is_regular_file(ec)) return 0;
  const size_t slash = path.rfind('/');
  const std::string_view parent = std::string_view(path).substr(0, slash == std::string::npos ? 0 : slash);
  if (EndsWith(parent, kFragmentsSuffix)) return 0;
  LoadState& state = *load_state_;
  size_t loaded = SettleListing(state, parent);
  const std::string_view name = std::string_view(path).substr(parent.size() + 1);
  if (directory) {
    // A fragments directory whose metadata is gone can never be found again.
    if (EndsWith(name, kFragmentsSuffix)) {
      state.fragments_seen[std::string(name.substr(0, name.size() - kFragmentsSuffix.size()))] = state.step;
    }
    return loaded;
  }
  if (!EndsWith(name, kMetaSuffix)) {
    // A data file: kept only with its metadata.
    const std::string data_name(name);
    const auto waiting = state.meta_waiting.find(data_name);
    if (waiting != state.meta_waiting.end()) {
      const bool listed_now = waiting->second == state.step;
      state.meta_waiting.erase(waiting);
      if (listed_now || KindOf(path + std::string(kMetaSuffix)) == PathKind::kFile) {
        return loaded + LoadPair(state, data_name, path);
      }
    }
    state.data_seen[data_name] = state.step;
    return loaded;
  }
  const std::string base_name(name.substr(0, name.size() - kMetaSuffix.size()));
  const auto seen = state.data_seen.find(base_name);
  if (seen != state.data_seen.end()) {
    const bool listed_now = seen->second == state.step;
    state.data_seen.erase(seen);
    const std::string base = path.substr(0, path.size() - kMetaSuffix.size());
    if (listed_now || KindOf(base) == PathKind::kFile) return loaded + LoadPair(state, base_name, base);
  }
  // The data file may still come in this listing; a fragments directory
  // already listed does not settle it, as a data file goes first.
  state.meta_waiting[base_name] = state.step;
  return loaded;
}

size_t DataCache::LoadPair(LoadState& state, std::string_view base_name, const std::string& data) {
  const std::string base = state.listed_directory + "/" + std::string(base_name);
  const std::string meta = base + std::string(kMetaSuffix);
  const std::string& root = state.directory_path;
  const std::string_view key = std::string_view(base).substr(std::min(base.size(), root.size() + 1));
  const size_t indexed = index_.size();
  try {
    LoadItemMeta(key, data, meta);
  } catch (const std::exception& error) {
    LogError("failed to load cache entry '%s': %s", meta.c_str(), error.what());
  }
  return index_.size() > indexed ? index_.size() - indexed : 0;
}

size_t DataCache::SettleListing(LoadState& state, std::string_view directory) {
  if (directory == state.listed_directory) return 0;
  size_t loaded = 0;
  const std::string& listed = state.listed_directory;
  for (const auto& [name, step] : state.meta_waiting) {
    const std::string base = listed + "/" + name;
    const std::string meta = base + std::string(kMetaSuffix);
    if (KindOf(base) == PathKind::kFile) {
      loaded += LoadPair(state, name, base);
    } else if (KindOf(base + std::string(kFragmentsSuffix)) == PathKind::kDirectory) {
      loaded += LoadPair(state, name, base + std::string(kFragmentsSuffix));
    } else {
      QueueDeleteObject(base, meta);  // with the directories it leaves empty
    }
    state.fragments_seen.erase(name);
  }
  for (const auto& [name, step] : state.data_seen) {
    const std::string base = listed + "/" + name;
    const std::string meta = base + std::string(kMetaSuffix);
    if (KindOf(meta) == PathKind::kMissing) QueueDeleteObject(base, meta);
  }
  for (const auto& [name, step] : state.fragments_seen) {
    const std::string base = listed + "/" + name;
    const std::string meta = base + std::string(kMetaSuffix);
    if (KindOf(meta) == PathKind::kMissing) QueueDeleteObject(base + std::string(kFragmentsSuffix), meta);
  }
  state.meta_waiting.clear();
  state.data_seen.clear();
  state.fragments_seen.clear();
  state.listed_directory.assign(directory);
  return loaded;
}

void DataCache::FinishLoad() {
  LogVerbose("sorting cache items lists after loading");
  auto by_cached = [](const ExpirableCacheEntity* a, const ExpirableCacheEntity* b) {
    return a->GetCachedTime() < b->GetCachedTime();
  };
  auto by_access = [](const ExpirableCacheEntity* a, const ExpirableCacheEntity* b) {
    return a->GetLastAccessTime() < b->GetLastAccessTime();
  };
  auto sort_list = [&](CacheEntityList& list, ExpirableCacheEntity*& live_end, bool lru) {
    std::vector<ExpirableCacheEntity*> live;
    std::vector<ExpirableCacheEntity*> vod;
    bool in_vod = false;
    for (ExpirableCacheEntity* e = list.Front(); e != nullptr; e = list.Next(e)) {
      if (e == live_end) in_vod = true;
      (in_vod ? vod : live).push_back(e);
    }
    if (live_end == nullptr && lru) {
      std::sort(live.begin(), live.end(), by_access);
    } else {
      std::sort(live.begin(), live.end(), by_cached);
      std::sort(vod.begin(), vod.end(), by_cached);
    }
    for (ExpirableCacheEntity* e : live) list.Erase(e);
    for (ExpirableCacheEntity* e : vod) list.Erase(e);
    for (ExpirableCacheEntity* e : live) list.InsertBefore(nullptr, e);
    for (ExpirableCacheEntity* e : vod) list.InsertBefore(nullptr, e);
    live_end = vod.empty() ? nullptr : vod.front();
  };
  sort_list(cached_items_list_, cached_live_end_, false);
  sort_list(lru_list_, lru_live_end_, true);
  invalidation_position_ = nullptr;
  if (GetLogLevel() >= kLogDebug) {
    DumpList(cached_items_list_, "cached_items_list_", cached_live_end_);
    DumpList(lru_list_, "lru_list_", lru_live_end_);
  }
  LogInfo("Finished loading cache, %llu item(s) disk cache size is %llu bytes", U(index_.size()), U(disk_used_));
  LogDebug("loaded cache lists: items_list.size()=%llu lru_list.size()=%llu", U(cached_items_list_.Size()),
           U(lru_list_.Size()));
  loaded_ = true;
  load_state_.reset();
}

// One object -----------------------------------------------------------------------

void DataCache::LoadItemMetaForKey(std::string_view key) {
  if (cache_path_.empty() || !IsCacheKeySafeForDisk(key)) return;
  const std::string escaped = EscapeCacheKey(key);
  for (const std::string_view name : kLoadDirectories) {
    std::string data = cache_path_ + "/" + std::string(name);
    if (escaped.front() != '/') data += '/';
    data += escaped;
    const std::string meta = data + std::string(kMetaSuffix);
    // Files of a removed object that wait for deletion are not loaded again.
    SettleFileWork(data);
    if (KindOf(meta) != PathKind::kFile || KindOf(data) != PathKind::kFile) continue;
    try {
      LoadItemMeta(key, data, meta);
    } catch (const std::exception& error) {
      LogError("failed to load cache item file='%s': %s", data.c_str(), error.what());
    }
  }
}

bool DataCache::DuplicateOf(std::string_view key, const std::string& data_path, const std::string& meta_path) {
  auto entry = index_.find(key);
  if (entry == index_.end()) return false;
  const CacheItem* item = entry->second;
  const std::string& indexed = item->IsFragmented() ? item->fragments_dir_ : item->data_file_path_;
  if (indexed != data_path) {
    LogVerbose("deleting duplicate of cache item key='%s' file='%s'", item->key_.c_str(), data_path.c_str());
    QueueDeleteObject(data_path, meta_path);
  }
  return true;
}

void DataCache::LoadItemMeta(std::string_view key, const std::string& data_path, const std::string& meta_path) {
  if (DuplicateOf(key, data_path, meta_path)) return;
  LoadState* state = load_state_.get();
  std::unique_ptr<LoadState> scratch;  // an on-demand load before the walk began
  if (state == nullptr) {
    scratch = std::make_unique<LoadState>();
    state = scratch.get();
  }
  CacheMetaReader& reader = state->reader;
  std::string& buffer = state->buffer;

  const int fd = open(meta_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    LogError("failed to open cache item metadata file='%s' (errno=%d)", meta_path.c_str(), errno);
    return;
  }
  // Lines are handed over as they complete; one longer than any valid line
  // ends the reading, however long the file is.
  bool valid = true;
  {
    FileCloser closer(fd);
    reader.Reset();
    buffer.clear();
    constexpr size_t kChunk = 16384;
    size_t scanned = 0;  // bytes of buffer known to hold no line feed
    char chunk[kChunk];
    for (;;) {
      const ssize_t got = read(fd, chunk, kChunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        LogError("failed to read cache item metadata file='%s' (errno=%d)", meta_path.c_str(), errno);
        return;
      }
      buffer.append(chunk, static_cast<size_t>(got));
      size_t begin = 0;
      for (;;) {
        const size_t end = buffer.find('\n', std::max(begin, scanned));
        if (end == std::string::npos) break;
        if (!reader.Line(std::string_view(buffer).substr(begin, end - begin))) {
          valid = false;
          break;
        }
        begin = end + 1;
      }
      if (!valid) break;
      buffer.erase(0, begin);
      scanned = buffer.size();
      if (got == 0) {
        if (!buffer.empty()) valid = reader.Line(buffer);
        break;
      }
      if (buffer.size() > kMaxCacheMetaLine) {
        valid = false;
        break;
      }
    }
  }
  valid = valid && reader.Finish();
  CacheItemMeta& meta = reader.Meta();
  const int64_t timeout = meta.timeout != 0 ? meta.timeout : GetConfig().GetVodCacheTimeout();
  const int64_t expiration = meta.cached_time + timeout;
  if (!valid) {
    LogError("invalid metadata in cache item metadata file='%s'", meta_path.c_str());
    QueueDeleteObject(data_path, meta_path);
    return;
  }
  if (!meta.has_mask && expiration < clock_->Now()) {
    LogDebug("cache item='%s' is expired", data_path.c_str());
    QueueDeleteObject(data_path, meta_path);
    return;
  }
  const bool recorded = !meta.key.empty();
  if (recorded && meta.key != key && DuplicateOf(meta.key, data_path, meta_path)) return;

  auto item = std::make_unique<CacheItem>(this, recorded ? std::move(meta.key) : std::string(key), 0, clock_);
  item->ref_count_.store(0);
  item->record_key_ = recorded;
  item->content_type_ = std::move(meta.content_type);
  item->expiry_timeout_ = meta.timeout;
  item->SetCachedTime(meta.cached_time);
  item->SetLastAccessTime(meta.last_access_time != 0 ? meta.last_access_time : meta.cached_time);
  item->SetExpirationTime(expiration);
  item->width_ = meta.width;
  item->height_ = meta.height;
  item->synced_to_fmp4_audio_chunks_ = meta.synced_to_fmp4_audio_chunks;
  item->capacity_ = meta.capacity;

  uint64_t size = meta.size;
  if (meta.has_mask) {
    item->fragments_dir_ = data_path;
    item->InitFragments(meta.granularity);
    const uint32_t count = item->GetFragmentsCount();
    item->fragments_.resize(count);
    size = 0;
    for (uint32_t byte = 0; byte < meta.mask.size(); ++byte) {
      if (meta.mask[byte] == 0) continue;
      for (uint32_t i = byte * 8; i < byte * 8 + 8 && i < count; ++i) {
        if ((meta.mask[byte] >> (i & 7) & 1) == 0) continue;
        const std::string path = item->GetFragmentPath(i);
        const uint64_t expected = item->GetFragmentSize(i);
        uint64_t file_size = 0;
        const PathKind kind = KindOf(path, &file_size);
        // A short or long fragment file would be mapped and read past its
        // end, or counted wrongly: it is as good as missing.
        if (kind != PathKind::kFile || file_size != expected) {
          LogDebug("missing fragment key='%s' fi=%u", item->key_.c_str(), i);
          if (kind == PathKind::kFile) QueueDeleteFile(path);
          continue;
        }
        auto fragment = std::make_unique<CacheItemFragment>(item.get(), i);
        fragment->SetCachedTime(meta.fragment_cached[i]);
        fragment->SetLastAccessTime(meta.fragment_accessed[i]);
        item->availability_[i / 8].fetch_or(static_cast<uint8_t>(1u << (i & 7)));
        AppendFragment(fragment.get());
        item->fragments_[i] = std::move(fragment);
        LogDebug("loaded key='%s' fragment=%u size=%llu", item->key_.c_str(), i, U(file_size));
        size += file_size;
      }
    }
    if (size == 0) {
      // Nothing left to serve, and an item without fragments is in no list:
      // nothing would ever expire it.
      LogDebug("cache item='%s' has no fragment left", data_path.c_str());
      QueueDeleteObject(data_path, meta_path);
      return;
    }
    item->size_.store(size);
    item->state_.store(static_cast<int32_t>(CacheItemState::Fragmented));
    item->storage_.store(CacheItem::kFragmentedStorage);
  } else {
    item->size_.store(size);
    item->SetFilePath(data_path);
    item->state_.store(static_cast<int32_t>(CacheItemState::Ready));
    item->storage_.store(CacheItem::kDiskStorage);
  }
  CacheItem* indexed = item.release();
  index_.emplace(indexed->key_, indexed);
  if (!indexed->IsFragmented()) {
    PushBackLru(indexed);
    PushBackCached(indexed);
  }
  disk_used_ += size;
  LogDebug("DataCache loaded item key='%s' file='%s'", indexed->key_.c_str(), data_path.c_str());
}
