#pragma once
// The "dvrtmux" threads: each takes DvrTransmuxerRequests from the server's
// DVR queue and fills the reserved cache item from the stream's archive
// (media lists, DASH manifests, MPEG-TS and packed-audio chunks, previews,
// stored fMP4 and DASH segments when they must be encrypted), or cancels it
// with reason 0, which the waiting sessions
// answer with 404. A request that needs DRM keys not fetched yet waits on
// the thread that took it until the DRM manager reports the stream's keys.
//
// Threads: OnDrmKeysUpdated runs on the DRM manager's thread and only
// records the answer under notifications_mutex_; the postponed requests
// belong to the thread alone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/socket_buffer.h"
#include "core/cache/data_cache.h"
#include "core/live/dvr_segment_ref.h"
#include "core/seams/vod_drm.h"
#include "core/server/dvr_transmuxer_request.h"
#include "core/server/server_thread.h"
#include "dvr/dvr_playback.h"
#include "dvr/dvr_segment_reader.h"

// What the threads read of the archives (the DVR manager; tests give an
// archive of their own). Each call locks what it reads.
class IDvrTransmuxSource {
 public:
  virtual ~IDvrTransmuxSource() = default;
  // Empty for a missing or not loaded archive, or a name of no media list.
  virtual std::string GetHlsChunklist(const std::string& app_stream, const std::string& query,
                                      const std::string& path, int url_type) = 0;
  virtual bool GetSegmentByChunkName(const std::string& app_stream, const std::string& name, DvrSegmentRef& out) = 0;
  // Empty for a missing or not loaded archive.
  virtual std::string GetDashManifest(const std::string& /*app*/, const std::string& /*stream*/,
                                      const std::string& /*path*/) {
    return std::string();
  }
  // The stored segments an MPEG-TS or packed-audio chunk is made of.
  virtual bool GetDvrSegmentsForHlsChunk(const std::string& /*app_stream*/, const std::string& /*name*/,
                                         DvrHlsChunkSegments& /*out*/) {
    return false;
  }
};

class DvrTransmuxerThread : public ServerThread, public IDrmKeysObserver {
 public:
  static constexpr uint32_t kMaxPostponed = 2000;
  // After work the queue is looked at again after 0, 1, ... this many ms;
  // past that an idle thread sleeps until a request, a keys answer or the
  // exit wakes it (kIdleWaitMs at most).
  static constexpr int kIdleBackoffMs = 10;
  static constexpr int kIdleWaitMs = 1000;

  // server, requests and data_cache must be given; drm may be null
  // (nothing is protected).
  DvrTransmuxerThread(Server* server, std::string name, DataCache* data_cache, IDvrTransmuxSource* source,
                      IVodDrm* drm, DvrTransmuxerQueue* requests);
  ~DvrTransmuxerThread() override;

  int Run() override;
  void OnDrmKeysUpdated(const std::string& stream_key, bool failed) override;

  // One request, finished (filled or canceled) or postponed. What escapes
  // the making is logged here and cancels the item.
  void ProcessRequest(const DvrTransmuxerRequestPtr& request);
  // Postponed requests whose keys arrived go to ready, those whose keys
  // failed are canceled.
  void ProcessNotifications(std::vector<DvrTransmuxerRequestPtr>& ready);
  uint32_t GetPostponedCount() const { return postponed_count_.load(); }
  // Tests: the idle sleep until woken lasts this long. Before Start.
  void SetIdleWaitMs(int milliseconds) { idle_wait_ms_ = milliseconds; }

 private:
  void Dispatch(const DvrTransmuxerRequestPtr& request, CacheItem*& item);
  void MakeChunklist(const DvrTransmuxerRequestPtr& request, CacheItem*& item);
  void SendStoredSegment(const DvrTransmuxerRequestPtr& request, CacheItem*& item);
  // dvr_transmuxer_media.cpp: what is made from stored segments on request.
  void MakeDashManifest(const DvrTransmuxerRequestPtr& request, CacheItem*& item);
  void MakeMp4Preview(const DvrTransmuxerRequestPtr& request, CacheItem*& item);
  void MakeFmp4Preview(const DvrTransmuxerRequestPtr& request, CacheItem*& item);
  void MakeHlsChunk(const DvrTransmuxerRequestPtr& request, CacheItem*& item);
  // The chunk of an audio-only period: packed audio from its one segment.
  bool MakeAudioChunk(const DvrHlsChunkSegments& segments);
  bool MakeVideoChunk(const DvrTransmuxerRequestPtr& request, const DvrHlsChunkSegments& segments);
  void ProcessDvrStreamRequest(CacheItem*& item, const DvrTransmuxerRequestPtr& request, const DvrSegmentRef& segment,
                               int protocol, const uint8_t* data, uint64_t length);
  // Keeps the request until the stream's keys are reported; the item
  // stays reserved. Past the limit the item is canceled instead.
  void Postpone(const DvrTransmuxerRequestPtr& request, CacheItem*& item);
  // The item protocol: filled and ready, or canceled; the reference taken
  // by Find is released either way and item set to null, so a later
  // failure cannot end it twice.
  static void Fill(CacheItem*& item, DataCache* cache, const uint8_t* body, uint64_t length, int protocol,
                   uint32_t flags, const char* content_type);
  static void Cancel(CacheItem*& item);

  DataCache* data_cache_;
  IDvrTransmuxSource* source_;
  IVodDrm* drm_;
  DvrTransmuxerQueue* requests_;
  // Reused across requests (1 MiB steps up to vod_transmuxing_buffer): the
  // chunk or preview as made, and its encrypted copy.
  SocketBuffer media_;
  SocketBuffer encryption_;
  // The stored segments a request reads, in buffers kept across requests.
  DvrSegmentReader reader_;

  std::mutex notifications_mutex_;
  std::unordered_map<std::string, bool> notifications_;
  std::unordered_map<std::string, std::vector<DvrTransmuxerRequestPtr>> postponed_;
  std::atomic<uint32_t> postponed_count_{0};
  // A keys answer was recorded since the pass began.
  std::atomic<bool> notified_{false};
  int idle_wait_ms_ = kIdleWaitMs;
};
