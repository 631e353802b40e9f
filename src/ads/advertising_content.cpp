#include "ads/advertising_content.h"

#include <cstdio>

#include "ads/advertising_rules_manager.h"
#include "core/base/logger.h"
#include "core/cache/data_cache.h"
#include "core/live/audio_reader.h"
#include "formats/mpeg_audio_loader.h"
#include "vod/mp4_reader.h"

namespace {

constexpr char kFileScheme[] = "file://";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string tail(suffix);
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

AdvertisingContentCacheItem::~AdvertisingContentCacheItem() {
  if (item_ != nullptr) item_->Release();
}

bool AdvertisingContentCacheItem::Load() {
  if (item_ != nullptr) return true;
  DataCache* cache = cache_ != nullptr ? cache_ : DataCache::Instance();
  if (cache == nullptr) return false;
  CacheItem* item = cache->Find(key_);
  if (item == nullptr) return false;
  // Find also hands out an item still being filled; only a complete one can
  // be parsed in place.
  if (item->GetState() != CacheItemState::Ready || item->IsFragmented() || item->Data() == nullptr ||
      item->GetSize() == 0) {
    item->Release();
    return false;
  }
  item_ = item;
  return true;
}

void AdvertisingContentCacheItem::Unload() {
  if (item_ == nullptr) return;
  item_->Release();
  item_ = nullptr;
}

const uint8_t* AdvertisingContentCacheItem::GetData() const { return item_ != nullptr ? item_->Data() : nullptr; }

uint64_t AdvertisingContentCacheItem::GetSize() const { return item_ != nullptr ? item_->GetSize() : 0; }

bool AdvertisingContentFile::Load() {
  if (loaded_) return true;
  FILE* file = std::fopen(path_.c_str(), "rb");
  if (file == nullptr) return false;
  std::vector<uint8_t> bytes;
  bool ok = std::fseek(file, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(file) : -1;
  ok = ok && size > 0 && uint64_t(size) <= kMaxFileSize && std::fseek(file, 0, SEEK_SET) == 0;
  if (ok) {
    bytes.resize(size_t(size));
    ok = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  std::fclose(file);
  if (!ok) return false;
  bytes_ = std::move(bytes);
  loaded_ = true;
  return true;
}

AdvertisingContent::AdvertisingContent(std::string id, std::string uri, DataCache* cache)
    : id_(std::move(id)), uri_(std::move(uri)) {
  if (StartsWith(uri_, kFileScheme)) {
    data_ = std::make_unique<AdvertisingContentFile>(uri_.substr(sizeof(kFileScheme) - 1));
  } else {
    data_ = std::make_unique<AdvertisingContentCacheItem>(id_, cache);
  }
}

AdvertisingContent::~AdvertisingContent() = default;

bool AdvertisingContent::Load() {
  {
    std::lock_guard<std::mutex> lock(load_mutex_);
    if (!data_->Load()) {
      SetLoadState(kNotLoaded);
      return false;
    }
    if (mp4_loader_ == nullptr && audio_loader_ == nullptr) {
      const uint8_t* data = data_->GetData();
      const uint64_t size = data_->GetSize();
      if (EndsWith(uri_, ".mp3")) {
        audio_loader_ = std::make_unique<MP3Loader>(data, size);
      } else if (EndsWith(uri_, ".aac")) {
        audio_loader_ = std::make_unique<AACLoader>(data, size);
      } else {
        auto loader = std::make_unique<MP4Loader>();
        try {
          loader->LoadInit(MemoryMP4Source(data, size));
        } catch (const BaseMP4LoaderException&) {
          LogError("BaseMP4LoaderException caught while processing advertizer content, id=%s, uri=%s", id_.c_str(),
                   uri_.c_str());
          // Held bytes that do not parse would be parsed again at every
          // later load, even after a new download replaced them.
          data_->Unload();
          SetLoadState(kNotLoaded);
          return false;
        }
        if (!loader->GetMoov().video.empty()) audio_only_.store(false, std::memory_order_release);
        mp4_loader_ = std::move(loader);
      }
    }
    LogInfo("loaded cached content id='%s' uri='%s'", id_.c_str(), uri_.c_str());
    SetLoadState(kLoaded);
  }
  if (!IsFile()) AdvertisingRulesManager::Instance().NotifyContentLoaded(*this);
  return true;
}

std::unique_ptr<BaseReader> AdvertisingContent::CreateReader(uint32_t track_mask) const {
  if (!IsLoaded()) return nullptr;
  if (mp4_loader_ != nullptr) {
    auto reader = std::make_unique<MP4Reader>(mp4_loader_.get());
    if (!reader->Init(track_mask)) return nullptr;
    return reader;
  }
  if (audio_loader_ != nullptr) {
    const uint32_t kind = EndsWith(uri_, ".mp3") ? ReaderSample::kMp3 : ReaderSample::kAac;
    auto reader = std::make_unique<AudioReader>(audio_loader_.get(), kind);
    if (!reader->SelectTracks(track_mask)) return nullptr;
    return reader;
  }
  return nullptr;
}

AdvertisingContentPtr SelectClosestContentVariant(const std::vector<AdvertisingContentPtr>& contents, int,
                                                  int height) {
  AdvertisingContentPtr best;
  int64_t best_distance = 0;
  for (const AdvertisingContentPtr& content : contents) {
    if (content == nullptr) continue;
    const int64_t distance = std::llabs(int64_t(content->GetHeight()) - int64_t(height));
    if (best == nullptr || distance < best_distance) {
      best = content;
      best_distance = distance;
    }
  }
  return best;
}

bool IsVideoKeyFrameItem(const RtmpBufferItemPtr& item) {
  if (item == nullptr) return false;
  switch (item->GetType()) {
    case RtmpBufferItemType::AvcKeyFrame:
    case RtmpBufferItemType::HevcKeyFrame:
    case RtmpBufferItemType::Mpeg2VideoKeyFrame:
    case RtmpBufferItemType::Vp6KeyFrame:
    case RtmpBufferItemType::Vp8KeyFrame:
    case RtmpBufferItemType::Vp9KeyFrame:
      return true;
    default:
      return false;
  }
}
