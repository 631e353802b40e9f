#pragma once
// One advertisement content named by the rules document: an MP4, AAC (ADTS)
// or MP3 file, either local ("file://" + path) or fetched over HTTP(S) into
// the media cache by the download thread. It holds the bytes, the loader
// that parsed them in place, and makes the readers through which the play
// sessions insert it into a live output.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/base_reader.h"
#include "core/live/rtmp_buffer_item.h"
#include "vod/mp4_loader.h"

class BaseMpegAudioLoader;
class CacheItem;
class DataCache;

// Where a content's bytes come from. Load is idempotent; the bytes stay one
// contiguous block, unchanged, for the object's life.
class AdvertisingContentData {
 public:
  virtual ~AdvertisingContentData() = default;
  virtual bool Load() = 0;
  virtual const uint8_t* GetData() const = 0;
  virtual uint64_t GetSize() const = 0;
  virtual bool IsFile() const = 0;
  // Lets go of the bytes, so that the next Load fetches them again (after
  // bytes that did not parse: a new download or a rewritten file).
  virtual void Unload() = 0;
};

// A downloaded content: the ready media cache item of the content id, with
// one reference held while this object lives.
class AdvertisingContentCacheItem final : public AdvertisingContentData {
 public:
  // A null cache means the process-wide one (DataCache::Instance).
  explicit AdvertisingContentCacheItem(std::string key, DataCache* cache = nullptr)
      : key_(std::move(key)), cache_(cache) {}
  ~AdvertisingContentCacheItem() override;

  bool Load() override;
  const uint8_t* GetData() const override;
  uint64_t GetSize() const override;
  bool IsFile() const override { return false; }
  void Unload() override;

 private:
  const std::string key_;
  DataCache* const cache_;
  CacheItem* item_ = nullptr;
};

// A local content. The file is read into memory once rather than mapped: a
// mapped file that is truncated or rewritten in place kills the next reader
// with SIGBUS, and contents are read by every play session for their life.
class AdvertisingContentFile final : public AdvertisingContentData {
 public:
  // Files above this are refused: a content is a short clip, and the whole
  // file is held in memory.
  static constexpr uint64_t kMaxFileSize = uint64_t(1) << 31;

  explicit AdvertisingContentFile(std::string path) : path_(std::move(path)) {}

  bool Load() override;
  const uint8_t* GetData() const override { return loaded_ ? bytes_.data() : nullptr; }
  uint64_t GetSize() const override { return loaded_ ? bytes_.size() : 0; }
  bool IsFile() const override { return true; }
  void Unload() override {
    bytes_ = std::vector<uint8_t>();
    loaded_ = false;
  }

 private:
  const std::string path_;
  std::vector<uint8_t> bytes_;
  bool loaded_ = false;
};

class AdvertisingContent {
 public:
  enum LoadState : int { kNotLoaded = 0, kDownloading = 1, kLoaded = 2 };

  // The data object follows the uri: "file://" reads the path after it,
  // anything else is the media cache item keyed by the id.
  AdvertisingContent(std::string id, std::string uri, DataCache* cache = nullptr);
  ~AdvertisingContent();
  AdvertisingContent(const AdvertisingContent&) = delete;
  AdvertisingContent& operator=(const AdvertisingContent&) = delete;

  // Loads the bytes and, the first time, parses them; true when the content
  // can be played. Reports to the content observers when a remote content
  // loads.
  bool Load();

  bool IsLoaded() const { return load_state_.load(std::memory_order_acquire) == kLoaded; }
  bool IsFile() const { return data_->IsFile(); }
  bool IsAudioOnly() const { return audio_only_.load(std::memory_order_acquire); }
  bool NeedsDownload() const { return !IsFile() && GetLoadState() == kNotLoaded; }
  int GetLoadState() const { return load_state_.load(std::memory_order_acquire); }
  void SetLoadState(int state) { load_state_.store(state, std::memory_order_release); }

  const std::string& GetId() const { return id_; }
  const std::string& GetUri() const { return uri_; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  void SetWidth(int width) { width_ = width; }
  void SetHeight(int height) { height_ = height; }
  // Set once by the first load that parses; read only after IsLoaded.
  const MP4Loader* GetMP4Loader() const { return mp4_loader_.get(); }
  BaseMpegAudioLoader* GetAudioLoader() const { return audio_loader_.get(); }

  // Track mask: 1 video, 2 audio. Null when not loaded, when an audio
  // content is asked for no audio, or when the MP4 has none of the tracks.
  std::unique_ptr<BaseReader> CreateReader(uint32_t track_mask) const;

 private:
  const std::string id_;
  const std::string uri_;
  std::atomic<int> load_state_{kNotLoaded};
  std::unique_ptr<AdvertisingContentData> data_;
  std::unique_ptr<MP4Loader> mp4_loader_;
  int width_ = -1;
  int height_ = -1;
  std::unique_ptr<BaseMpegAudioLoader> audio_loader_;
  std::atomic<bool> audio_only_{true};
  // The rules manager (adding or keeping a content) and the download
  // thread (a finished download) may load the same content.
  std::mutex load_mutex_;
};

using AdvertisingContentPtr = std::shared_ptr<AdvertisingContent>;

// Among size variants of one advertisement: the first whose height is
// nearest the given one (width is not looked at); empty for an empty list.
AdvertisingContentPtr SelectClosestContentVariant(const std::vector<AdvertisingContentPtr>& contents, int width,
                                                  int height);

// A video key frame of AVC, HEVC, MPEG-2, VP6, VP8 or VP9.
bool IsVideoKeyFrameItem(const RtmpBufferItemPtr& item);
