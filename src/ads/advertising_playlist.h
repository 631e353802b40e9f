#pragma once
// Advertisement jobs and the shared chunk lists of advertisement contents.
//
// Every job that the advertising transmuxer threads ("adtmux") run is an
// AdvertisingTransmuxerRequest: HTTP sessions create it, push it into the
// server's advertisement queue and are told its id once it ran. An
// AdvertisingPlaylist is one content cut into chunks of one duration for one
// output kind; it is built once by an AdvertisingPlaylistRequest and then
// only read (its structure is written before the state turns ready).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/base/decimal_seconds.h"
#include "core/seams/advertising_observers.h"
#include "vod/vod_playlist_structure.h"

class AdvertisingContent;
class AdvertisingPlaylistCache;
class DataCache;
class ITimeService;

// Codec kinds of a playlist's audio.
enum AdvertisingAudioCodec : int32_t {
  kAdAudioNone = 0,
  kAdAudioAac = 1,
  kAdAudioMp3 = 2,
  kAdAudioAc3 = 3,
  kAdAudioEac3 = 4,
};

class AdvertisingPlaylist final : public IObservableAdvertisingPlaylist {
 public:
  enum State { kBuilding = 0, kReady = 1, kFailed = 2 };

  explicit AdvertisingPlaylist(std::string key) : key_(std::move(key)) {}

  const std::string& GetId() const override { return key_; }
  const std::string& GetKey() const { return key_; }
  void AddObserver(IAdvertisingPlaylistObserver* observer) override;
  void RemoveObserver(IAdvertisingPlaylistObserver* observer) override;

  int GetState() const override { return state_.load(std::memory_order_acquire); }
  // A new state is stored and every observer told (under the observers'
  // lock, which they only use to note the key); the same state again is
  // no change and tells nobody.
  void SetState(int state);

  // Read only once the state is ready; written only by the request that
  // builds the list.
  const VodPlaylistStructure& GetStructure() const { return structure_; }
  VodPlaylistStructure& MutableStructure() { return structure_; }

  // Video chunks when the list has video, else audio chunks.
  uint32_t GetChunkCount() const;
  DecimalSeconds GetChunkInfo(uint32_t i) const;
  // Kind 1 (MPEG-TS): ".ts"; kind 0 (packed audio): ".aac" for AAC, ".mp3"
  // for MP3, AC-3 and E-AC-3; false otherwise.
  bool GetChunkExtension(int32_t kind, std::string& extension) const;
  int32_t GetAudioCodec() const { return audio_codec_; }
  void SetAudioCodec(int32_t codec) { audio_codec_ = codec; }
  // 0x0F AAC, 0x04 MPEG audio, 0x81 AC-3, 0x87 E-AC-3; anything else none.
  void SetAudioCodecFromStreamType(uint8_t stream_type);

 private:
  const std::string key_;
  VodPlaylistStructure structure_;
  std::atomic<int> state_{kBuilding};
  std::mutex mutex_;
  std::set<IAdvertisingPlaylistObserver*> observers_;
  int32_t audio_codec_ = kAdAudioNone;
};

using AdvertisingPlaylistPtr = std::shared_ptr<AdvertisingPlaylist>;

// The base of every advertisement job. A job is run once, by the thread
// that took it from the queue, and is then reported to its observer.
class AdvertisingTransmuxerRequest : public IObservableAdvertisingTransmuxerRequest {
 public:
  AdvertisingTransmuxerRequest();
  ~AdvertisingTransmuxerRequest() override;
  AdvertisingTransmuxerRequest(const AdvertisingTransmuxerRequest&) = delete;
  AdvertisingTransmuxerRequest& operator=(const AdvertisingTransmuxerRequest&) = delete;

  // work_buffer: the calling thread's own buffer of work_buffer_size bytes,
  // reused by every job it runs.
  virtual void Process(DataCache& cache, AdvertisingPlaylistCache* playlists, ITimeService* clock,
                       uint8_t* work_buffer, uint32_t work_buffer_size) = 0;

  int GetRequestId() const override { return request_id_; }
  void SetObserver(IAdvertisingTransmuxerRequestObserver* observer) override;
  // Tells the observer, if any, the job's id.
  void Complete();

 private:
  const int request_id_;
  std::mutex mutex_;
  IAdvertisingTransmuxerRequestObserver* observer_ = nullptr;
};

using AdvertisingTransmuxerRequestPtr = std::shared_ptr<AdvertisingTransmuxerRequest>;

// Cuts a content into its playlist. Track ids: 0 the file's track, -1 none.
class AdvertisingPlaylistRequest final : public AdvertisingTransmuxerRequest {
 public:
  AdvertisingPlaylistRequest(std::shared_ptr<AdvertisingContent> content, int32_t chunk_duration,
                             int32_t video_track, int32_t audio_track, AdvertisingPlaylistPtr playlist);
  // A job that never ran fails its playlist, so that its waiters hear of it.
  ~AdvertisingPlaylistRequest() override;

  void Process(DataCache& cache, AdvertisingPlaylistCache* playlists, ITimeService* clock, uint8_t* work_buffer,
               uint32_t work_buffer_size) override;

 private:
  void Build();

  std::shared_ptr<AdvertisingContent> content_;
  int32_t chunk_duration_;
  AdvertisingPlaylistPtr playlist_;
  int32_t video_track_;
  int32_t audio_track_;
};

// Joins a last video chunk shorter than a second to the one before it, when
// the list has at least two video chunks and chunks of at least 2 s; true
// when it did. Audio-only lists are left as they are.
bool MergeShortLastVideoChunk(VodPlaylistStructure& structure, int32_t chunk_duration);
