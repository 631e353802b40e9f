#include "live/hls_live_segment_store.h"

#include <cstring>
#include <exception>
#include <string_view>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/cache/data_cache.h"

namespace {

std::atomic<uint32_t> g_next_store_index{1};

// A granularity the cache accepts; live chunks are never fragmented.
constexpr uint32_t kChunkGranularity = 0x100000;

struct ChunkFormat {
  const char* extension;
  const char* content_type;
  int directory;
};

ChunkFormat FormatOf(int format) {
  switch (format) {
    case 1:
      return {".aac", "audio/aac", kCacheProtocolHls};
    case 2:
      return {".mp3", "audio/mp3", kCacheProtocolHls};
    case 3:
      return {".mpeg2ts", "video/m2ts", kCacheProtocolMpeg2ts};
    case 4:
      return {".icecast", "audio/aacp", kCacheProtocolIcecast};
    case 5:
      return {".icecast", "audio/mpeg", kCacheProtocolIcecast};
    default:
      return {".ts", "video/m2ts", kCacheProtocolHls};
  }
}

void DropItem(CacheItem* item) {
  try {
    item->SetCanceled(0);
  } catch (const std::exception&) {
    // Logged by the item; the reference still goes.
  }
  item->Release();
}

}  // namespace

uint32_t NextStoreIndex() { return g_next_store_index.fetch_add(1); }

HlsLiveSegmentStore::HlsLiveSegmentStore(uint64_t capacity, bool fast_cleanup, uint8_t kind)
    : capacity_(capacity == 0 ? 1 : capacity),
      entries_(capacity_),
      store_index_(NextStoreIndex()),
      cache_flags_(fast_cleanup ? static_cast<uint8_t>(kCacheShortLived) : uint8_t{0}),
      kind_(kind) {}

HlsLiveSegmentStore::~HlsLiveSegmentStore() {
  for (Entry& entry : entries_) {
    if (entry.item != nullptr) entry.item->Release();
  }
}

void HlsLiveSegmentStore::SetInitialSequence(uint64_t sequence) {
  next_sequence_ = sequence;
  media_sequence_ = sequence;
}

void HlsLiveSegmentStore::AddChunk(const std::string& app, const std::string& stream, uint64_t start,
                                   uint64_t duration_s, uint64_t duration_ms, const uint8_t* data, uint32_t size,
                                   int format) {
  if (data == nullptr && size > 0) {
    LogError("add_chunk no data for [%s/%s] size=%u", app.c_str(), stream.c_str(), size);
    return;
  }
  const ChunkFormat chunk_format = FormatOf(format);
  const bool with_index = GetConfig().GetAddStreamIndexToHlsChunkName();
  std::string name = "l_";
  if (with_index) {
    name += std::to_string(store_index_);
    name += '_';
  }
  name += std::to_string(start);
  name += '_';
  name += std::to_string(next_sequence_);
  name += chunk_format.extension;
  const std::string key = "/" + app + "/" + stream + "/" + name;
  LogDebug("add_chunk key='%s' duration=%d,%d size=%d", key.c_str(), static_cast<int>(duration_s),
           static_cast<int>(duration_ms), static_cast<int>(size));

  DataCache* cache = DataCache::Instance();
  CacheItem* item = nullptr;
  // Without the stream index a name can come back (a restarted stream):
  // the older chunk of that name is then replaced.
  if (cache == nullptr || cache->FindOrReserve(key, &item, !with_index) != 2 || item == nullptr) {
    LogError("add_chunk failed to reserve item key='%s'", key.c_str());
    return;
  }
  if (!cache->AllocateItemData(item, size, chunk_format.directory, CacheItemKind::Live, cache_flags_, 0,
                               kChunkGranularity)) {
    DropItem(item);
    LogError("add_chunk failed to allocate item key='%s' size=%d", key.c_str(), static_cast<int>(size));
    return;
  }
  try {
    item->SetContentType(chunk_format.content_type);
    item->SetBeingDownloaded();
    if (size > 0) std::memcpy(item->Data(), data, size);
    item->SetSize(size);
    item->SetReady();
  } catch (const std::exception& e) {
    DropItem(item);
    LogError("add_chunk failed to fill item key='%s' e='%s'", key.c_str(), e.what());
    return;
  }

  Entry& entry = entries_[write_index_];
  if (entry.item != nullptr) {
    entry.item->Release();
    entry.item = nullptr;
    ++media_sequence_;
    if (chunk_count_ > 0) --chunk_count_;
  }
  entry.item = item;
  entry.sequence = next_sequence_;
  entry.duration_s = duration_s;
  entry.duration_ms = duration_ms;
  entry.start = start;
  entry.name = std::move(name);

  write_index_ = static_cast<uint32_t>((write_index_ + 1) % capacity_);
  ++next_sequence_;
  ++chunk_count_;
}

void HlsLiveSegmentStore::GetOldestChunkName(std::string& name, uint64_t& sequence) const {
  const Entry* oldest = nullptr;
  if (entries_[write_index_].item != nullptr) {
    oldest = &entries_[write_index_];
  } else if (entries_[0].item != nullptr) {
    oldest = &entries_[0];
  }
  if (oldest == nullptr) return;
  name = oldest->name;
  sequence = oldest->sequence;
}

void HlsLiveSegmentStore::GetNewestChunkName(std::string& name, uint64_t& sequence) const {
  const size_t newest = write_index_ == 0 ? capacity_ - 1 : write_index_ - 1;
  const Entry& entry = entries_[newest];
  if (entry.item == nullptr) return;
  name = entry.name;
  sequence = entry.sequence;
}

void HlsLiveSegmentStore::FindNextChunk(uint64_t after, std::string& name, uint64_t& sequence) const {
  sequence = after;
  const Entry* next = nullptr;
  for (const Entry& entry : entries_) {
    if (entry.item == nullptr || entry.sequence <= after) continue;
    // Lowest ring index wins a tie.
    if (next == nullptr || entry.sequence < next->sequence) next = &entry;
  }
  if (next == nullptr) return;
  name = next->name;
  sequence = next->sequence;
}

std::unique_ptr<ILiveChunkRing> MakeLiveChunkRing(uint64_t capacity, bool fast_cleanup, uint8_t kind) {
  return std::make_unique<HlsLiveSegmentStore>(capacity, fast_cleanup, kind);
}
