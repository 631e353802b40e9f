#include "ads/advertising_chunk_requests.h"

#include <cstring>
#include <string>

#include "ads/advertising_content.h"
#include "ads/advertising_live_timeline.h"
#include "core/base/aes128_cbc.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_utils.h"
#include "core/cache/data_cache.h"
#include "drm/drm_manager.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"
#include "formats/mpeg_audio_loader.h"
#include "vod/mp4_loader.h"
#include "vod/vod_audio_files.h"
#include "vod/vod_exceptions.h"
#include "vod/vod_file_sources.h"
#include "vod/vod_playlist_structure.h"

namespace {

constexpr uint32_t kAdsFragmentSize = 0x100000;

const char* IdOf(const std::shared_ptr<AdvertisingContent>& content) {
  return content ? content->GetId().c_str() : "";
}

// The loaders' failures, logged with the texts the advertisements log
// readers know; false after any of them.
template <class Make>
bool RunMaker(const Make& make, const std::shared_ptr<AdvertisingContent>& content, const CacheItem* target) {
  try {
    make();
    return true;
  } catch (const BufferTooSmallMPEG2TSException&) {
    LogError("buffer is too small to generate advertizer chunk='%s'", target->GetKey().c_str());
  } catch (const BufferTooSmallMPEGAudioLoaderException&) {
    LogError("buffer is too small to generate advertizer chunk='%s'", target->GetKey().c_str());
  } catch (const DashTransmuxingException& e) {
    LogError("DashTransmuxingException caught while processing content id='%s' msg='%s'", IdOf(content),
             e.message.c_str());
  } catch (const BaseMP4LoaderException&) {
    LogError("BaseMP4LoaderException caught while processing advertizer content id='%s'", IdOf(content));
  } catch (...) {
    LogError("unknown exception caught while processing advertizer content id='%s'", IdOf(content));
  }
  return false;
}

// Makes the chunk straight into the target's item when bound allows (see
// AdvertisingChunkTarget), else in the work buffer, and stores it. make
// (out, capacity, size) throws the loaders' exceptions.
template <class Make>
void MakeAndStore(AdvertisingChunkTarget& target, DataCache& cache, uint64_t bound, const Make& make,
                  uint8_t* work_buffer, uint32_t work_buffer_size, uint64_t sequence, const char* content_type,
                  const std::shared_ptr<AdvertisingContent>& content) {
  uint32_t size = 0;
  // A chunk the work buffer could not hold fails as it always did.
  if (bound != 0 && bound <= work_buffer_size) {
    if (uint8_t* direct = target.Prepare(cache, bound, true, content_type)) {
      bool made = false;
      try {
        make(direct, static_cast<uint32_t>(bound), size);
        made = true;
      } catch (...) {
        // Made again below, where a real failure is logged.
      }
      if (made) {
        target.Finish(cache, size);
        return;
      }
    }
  }
  if (!RunMaker([&] { make(work_buffer, work_buffer_size, size); }, content, target.Get())) return;
  target.Store(cache, work_buffer, size, true, sequence, content_type);
}

}  // namespace

uint64_t MpegtsChunkSizeBound(const VodChunk& chunk, bool packed) {
  const uint64_t audio_frames = chunk.audio.sample_count;
  if (packed) {
    // The timestamp tag, then every frame after its header (ADTS: 7 bytes).
    return kId3TimestampTagSize + chunk.audio.size + 7 * audio_frames + 1;
  }
  // PAT and PMT, then a PES per frame: an adaptation field (a PCR at most)
  // and a PES header with PTS and DTS take at most 27 bytes of its first
  // packet, and its last packet is filled up. Besides the frame: an ADTS
  // header or an access unit delimiter (the allowance covers the
  // parameter sets before key frames of usual streams).
  using namespace Mpeg2tsMux;
  constexpr uint64_t kPerFrame = 27 + 8;
  constexpr uint64_t kAllowance = 4096;
  const uint64_t frames = chunk.video.sample_count + audio_frames;
  const uint64_t bytes = chunk.video.size + chunk.audio.size + kPerFrame * frames + kAllowance;
  return kPatPmtSize + kPacketSize * frames + (bytes + kPayloadRoom - 1) / kPayloadRoom * kPacketSize;
}

uint64_t Fmp4ChunkSizeBound(const VodTrackSpan& span, uint32_t parameter_sets) {
  // styp and sidx, moof with a 12-byte run entry per sample and the first
  // sample's flags, mdat with the key frame's parameter sets; the maker
  // wants one byte of room past the end.
  return 76 + 92 + 12ull * span.sample_count + 8 + span.size + parameter_sets + 1;
}

AdvertisingChunkTarget::~AdvertisingChunkTarget() {
  CacheItem* item = target_.Get();
  if (item == nullptr) return;
  const CacheItemState state = item->GetState();
  if (state == CacheItemState::Reserved || state == CacheItemState::BeingDownloaded) item->SetCanceled(cancel_reason_);
}

uint8_t* AdvertisingChunkTarget::Prepare(DataCache& cache, uint64_t bound, bool encrypt, const char* content_type) {
  CacheItem* item = target_.Get();
  if (item == nullptr || bound == 0 || prepared_) return nullptr;
  // Protected chunks are encrypted out of the work buffer into the item.
  if (encrypt && DrmManager::Instance().IsHlsAes128Enabled(Utils::FirstPathSegment(item->GetKey()))) return nullptr;
  if (!cache.AllocateItemData(item, bound, kCacheProtocolAds, CacheItemKind::Vod, kCacheGenerated | kCacheRamOnly, 0,
                              kAdsFragmentSize)) {
    return nullptr;
  }
  prepared_ = true;
  item->SetContentType(content_type);
  // Fresh memory: its pages are set up at once rather than fault by fault
  // (on a recycled buffer that would only cost time).
  if (!item->HasRecycledData()) PrefaultRange(item->Data(), bound, true);
  return item->Data();
}

bool AdvertisingChunkTarget::Finish(DataCache& cache, uint32_t size) {
  CacheItem* item = target_.Get();
  if (!prepared_ || !cache.ResizeItemData(item, size)) {
    LogError("failed to allocate cache item key=%s", item->GetKey().c_str());
    cancel_reason_ = 1;
    return false;
  }
  item->SetBeingDownloaded();
  item->SetSize(size);
  item->SetReady();
  return true;
}

bool AdvertisingChunkTarget::Store(DataCache& cache, const uint8_t* data, uint32_t size, bool encrypt,
                                   uint64_t sequence, const char* content_type) {
  CacheItem* item = target_.Get();
  const std::string& key = item->GetKey();
  uint8_t aes_key[16];
  uint8_t iv[16];
  bool encrypted = false;
  if (encrypt) {
    // Only an application whose playlists name a key gets encrypted ad
    // chunks: a key-server protected one lists them clear.
    DrmManager& drm = DrmManager::Instance();
    const std::string app = Utils::FirstPathSegment(key);
    if (drm.IsHlsAes128Enabled(app) &&
        !drm.LookupAes128Key(app, std::string(), sequence, 0, aes_key, iv, encrypted, nullptr)) {
      LogError("failed to encrypt ads chunk key='%s'", key.c_str());
      return false;
    }
  }
  const uint64_t stored = encrypted ? PaddedAesSize(size) : size;
  const bool allocated = prepared_ ? cache.ResizeItemData(item, stored)
                                   : cache.AllocateItemData(item, stored, kCacheProtocolAds, CacheItemKind::Vod,
                                                            kCacheGenerated, 0, kAdsFragmentSize);
  if (!allocated) {
    LogError("failed to allocate cache item key=%s", key.c_str());
    cancel_reason_ = 1;
    return false;
  }
  item->SetContentType(content_type);
  item->SetBeingDownloaded();
  // Fresh memory: its pages are set up at once rather than fault by fault.
  if (!item->HasRecycledData()) PrefaultRange(item->Data(), stored, true);
  uint32_t written = size;
  if (encrypted) {
    if (!Aes128CbcEncrypt(data, size, item->Data(), written, aes_key, iv)) {
      LogError("failed to encrypt ads chunk key='%s'", key.c_str());
      return false;
    }
  } else {
    std::memcpy(item->Data(), data, size);
  }
  item->SetSize(written);
  item->SetReady();
  return true;
}

AdvertisingChunkRequest::AdvertisingChunkRequest(std::shared_ptr<AdvertisingContent> content,
                                                 AdvertisingPlaylistPtr playlist, uint32_t chunk_index,
                                                 CacheItemRef target, int64_t live_ms)
    : content_(std::move(content)),
      playlist_(std::move(playlist)),
      chunk_index_(chunk_index),
      target_(std::move(target)),
      live_ms_(live_ms) {}

void AdvertisingChunkRequest::Process(DataCache& cache, AdvertisingPlaylistCache*, ITimeService*,
                                      uint8_t* work_buffer, uint32_t work_buffer_size) {
  if (!playlist_) {
    LogError("failed to process advertising chunk request, playlist is null");
    return;
  }
  CacheItem* target = target_.Get();
  if (target == nullptr) {
    LogError("failed to process advertising chunk request, cache item is null");
    return;
  }
  const std::string& key = target->GetKey();
  LogDebug("[AdChR::Process] key='%s' index=%u", key.c_str(), chunk_index_);
  const bool packed = Utils::EndsWith(key, ".aac") || Utils::EndsWith(key, ".mp3");
  const MP4Loader* mp4 = content_ ? content_->GetMP4Loader() : nullptr;
  BaseMpegAudioLoader* audio = content_ ? content_->GetAudioLoader() : nullptr;
  if (mp4 == nullptr && audio == nullptr) {
    LogError("failed to get content loader, content_id=%s", IdOf(content_));
    return;
  }
  const VodPlaylistStructure& structure = playlist_->GetStructure();
  const auto make = [&](uint8_t* out, uint32_t capacity, uint32_t& size) {
    if (mp4 != nullptr) {
      mp4->MakeMpegtsChunk(structure, chunk_index_, !packed, out, capacity, size);
    } else if (packed) {
      MakePackedAudioChunk(*audio, structure, chunk_index_, out, capacity, size);
    } else {
      MakeMpegtsChunk(*audio, structure, chunk_index_, out, capacity, size);
    }
    if (live_ms_ >= 0 && !packed && !ShiftMpegtsChunkTimestamps(out, size, static_cast<uint64_t>(live_ms_) * 90)) {
      LogError("advertising chunk key='%s' has no timestamps to place on the live timeline", key.c_str());
    }
  };
  // Only the MP4 loader's chunks have a known bound.
  const uint64_t bound = mp4 != nullptr && chunk_index_ < structure.GetChunkCount()
                             ? MpegtsChunkSizeBound(structure.GetChunks()[chunk_index_],
                                                    packed && structure.GetVideoIndex() < 0)
                             : 0;
  const char* type = !packed ? "video/m2ts" : playlist_->GetAudioCodec() == kAdAudioAac ? "audio/aac" : "audio/mp3";
  MakeAndStore(target_, cache, bound, make, work_buffer, work_buffer_size, chunk_index_, type, content_);
}

AdvertisingFmp4ChunkRequest::AdvertisingFmp4ChunkRequest(std::shared_ptr<AdvertisingContent> content,
                                                         AdvertisingPlaylistPtr playlist, bool video,
                                                         uint32_t chunk_index, CacheItemRef target)
    : content_(std::move(content)),
      playlist_(std::move(playlist)),
      video_(video),
      chunk_index_(chunk_index),
      target_(std::move(target)) {}

void AdvertisingFmp4ChunkRequest::Process(DataCache& cache, AdvertisingPlaylistCache*, ITimeService*,
                                          uint8_t* work_buffer, uint32_t work_buffer_size) {
  if (!playlist_) {
    LogError("failed to process advertising chunk request, playlist is null");
    return;
  }
  CacheItem* target = target_.Get();
  if (target == nullptr) {
    LogError("failed to process advertising chunk request, cache item is null");
    return;
  }
  const MP4Loader* mp4 = content_ ? content_->GetMP4Loader() : nullptr;
  if (mp4 == nullptr) {
    LogError("failed to get mp4 loader while processing content id='%s'", IdOf(content_));
    return;
  }
  const VodPlaylistStructure& structure = playlist_->GetStructure();
  const auto make = [&](uint8_t* out, uint32_t capacity, uint32_t& size) {
    if (video_) {
      mp4->MakeVideoFmp4Chunk(structure, chunk_index_, out, capacity, size);
    } else {
      mp4->MakeAudioFmp4Chunk(structure, chunk_index_, out, capacity, size);
    }
  };
  uint64_t bound = 0;
  if (chunk_index_ < structure.GetChunkCount()) {
    const VodChunk& chunk = structure.GetChunks()[chunk_index_];
    bound = video_ ? Fmp4ChunkSizeBound(chunk.video, mp4->GetFmp4ParameterSetsSize(structure))
                   : Fmp4ChunkSizeBound(chunk.audio, 0);
  }
  MakeAndStore(target_, cache, bound, make, work_buffer, work_buffer_size, chunk_index_,
               video_ ? "video/mp4" : "audio/mp4", content_);
}

AdvertisingFmp4InitChunkRequest::AdvertisingFmp4InitChunkRequest(std::shared_ptr<AdvertisingContent> content,
                                                                 bool video, CacheItemRef target)
    : content_(std::move(content)), video_(video), target_(std::move(target)) {}

void AdvertisingFmp4InitChunkRequest::Process(DataCache& cache, AdvertisingPlaylistCache*, ITimeService*,
                                              uint8_t* work_buffer, uint32_t work_buffer_size) {
  CacheItem* target = target_.Get();
  if (target == nullptr) {
    LogError("failed to process advertising chunk request, cache item is null");
    return;
  }
  const MP4Loader* mp4 = content_ ? content_->GetMP4Loader() : nullptr;
  if (mp4 == nullptr) {
    LogError("failed to get mp4 loader while processing content id='%s'", IdOf(content_));
    return;
  }
  uint32_t size = 0;
  const bool made = RunMaker(
      [&] {
        if (video_) {
          mp4->MakeVideoInitSegment(0, work_buffer, work_buffer_size, size);
        } else {
          mp4->MakeAudioInitSegment(0, work_buffer, work_buffer_size, size);
        }
      },
      content_, target);
  if (!made) return;
  target_.Store(cache, work_buffer, size, false, 0, video_ ? "video/mp4" : "audio/mp4");
}
