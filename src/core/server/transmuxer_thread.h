#pragma once
// The "tmux" threads: each takes TransmuxerRequests from the server's queue
// and hands them to its file work (VOD packaging, src/vod, behind
// ITransmuxFileWork), which fills or cancels the request's reserved target
// item. A request that must wait for another cache item or for a stream's
// DRM keys is parked here, on the thread that took it, and runs again from
// the start at the head of a later pass once the cache or the DRM manager
// says the awaited thing changed.
//
// Threads: OnCacheItemUpdated and OnDrmKeysUpdated run on other threads
// (under the cache's observer lock, or the DRM manager's answer) and only
// record the key under one small mutex each, then wake the threads asleep
// on the queue; everything else, parking lists included, belongs to the
// thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/socket_buffer.h"
#include "core/cache/data_cache.h"
#include "core/seams/vod_drm.h"
#include "core/server/server_thread.h"
#include "core/server/transmuxer_request.h"

class ITimeService;
class TransmuxerThread;

// The file work of one thread (implemented by VOD packaging). Runs only on
// that thread.
class ITransmuxFileWork {
 public:
  virtual ~ITransmuxFileWork() = default;
  // Makes the request's object into its target item: published, canceled,
  // or parked through the thread (and then run again later). Should not
  // throw; what escapes is caught by the thread, which cancels the target.
  virtual void ProcessRequest(const TransmuxerRequestPtr& request) = 0;
  // Housekeeping, every more than 5 s: files idle for more than their limit
  // are closed (now 0: all of them).
  virtual void CloseIdleFiles(int64_t now) = 0;
  // The first thread only: expires the shared playlist structures.
  virtual void ExpireShared(int64_t now) = 0;
};

class TransmuxerThread : public ServerThread, public ICacheObserver, public IDrmKeysObserver {
 public:
  using WorkFactory = std::function<std::unique_ptr<ITransmuxFileWork>(TransmuxerThread&)>;

  static constexpr uint32_t kMaxParkedForKeys = 2000;
  static constexpr int kRequestsPerPass = 100;
  // The longest of the short sleeps after work; past it an idle thread
  // sleeps until a request, a notification or the exit wakes it, or the
  // wall-clock second turns (housekeeping).
  static constexpr int kIdleBackoffMs = 10;

  // server, requests and data_cache must be given; drm may be null (nothing
  // is protected). The output buffer (vod_transmuxing_buffer bytes) is
  // allocated here, the file work made by make_work right after.
  TransmuxerThread(Server* server, std::string name, DataCache* data_cache, IVodDrm* drm, TransmuxerQueue* requests,
                   ITimeService* clock, bool expires_shared, const WorkFactory& make_work);
  ~TransmuxerThread() override;

  int Run() override;

  // ICacheObserver, IDrmKeysObserver: record only.
  void OnCacheItemUpdated(const std::string& key) override;
  void OnDrmKeysUpdated(const std::string& stream_key, bool failed) override;

  // Runs one request as a pass would: the work, and the guard around it.
  void ProcessRequest(const TransmuxerRequestPtr& request);

  // Parks request until the item key changes (fragment -1: the whole item;
  // otherwise the request fails when that fragment is marked failed). False
  // when the cache refuses the observer ("DataCache::AddObserver failed for
  // cache_key='%s'"): the caller then cancels its target. On true the caller
  // releases its target reference and stops.
  bool WaitForCacheItem(const std::string& key, const TransmuxerRequestPtr& request, int64_t fragment);
  // Parks request until every fragment first..last of the item key is
  // there (or one of them failed: the request fails; or the item left the
  // fragmented state: the request runs again and finds out). Arrivals of
  // some of them leave it parked, so what needs them all runs once. Same
  // results as WaitForCacheItem.
  bool WaitForCacheFragments(const std::string& key, const TransmuxerRequestPtr& request, uint32_t first,
                             uint32_t last);
  // Stops observing key and forgets the requests parked on it.
  void ForgetCacheWaiters(const std::string& key);
  // The DRM key wait before key-protected output. True: go on (no keys
  // needed, or they are there). False: the request ended here for now,
  // parked for the stream's keys, or dropped past the parking limit with
  // target canceled (reason 0); the caller releases its target reference.
  bool WaitForDrmKeys(const TransmuxerRequestPtr& request, CacheItem* target);

  // Housekeeping steps of a pass, each given the thread's resumed list.
  void DropFailedRequests(std::vector<TransmuxerRequestPtr>& resumed);
  void ProcessNotifications(std::vector<TransmuxerRequestPtr>& resumed);
  // Requests waiting for a range of fragments since more than
  // kRangeWaitSeconds run again: a fragment that arrived and was evicted
  // before the rest came would otherwise keep them parked for ever; run
  // again, they ask for what is missing and park anew.
  void ResumeStaleRangeWaiters(std::vector<TransmuxerRequestPtr>& resumed, int64_t now);
  static constexpr int64_t kRangeWaitSeconds = 10;

  DataCache* GetDataCache() const { return data_cache_; }
  IVodDrm* GetDrm() const { return drm_; }
  ITimeService* GetClock() const { return clock_; }
  uint8_t* OutputBuffer() const { return output_.get(); }
  uint32_t OutputBufferSize() const { return output_size_; }
  SocketBuffer& EncryptionBuffer() { return encryption_; }
  ITransmuxFileWork* GetFileWork() const { return work_.get(); }

  // What tests look at.
  uint32_t GetParkedForKeysCount() const { return parked_count_.load(); }
  size_t GetCacheWaiterCount(const std::string& key) const;
  // Called after each pass with its processed count and the idle sleep it
  // chose (-1: none; above kIdleBackoffMs: the sleep until woken).
  void SetPassObserver(std::function<void(int processed, int sleep_ms)> observer) {
    pass_observer_ = std::move(observer);
  }
  // Tests: the sleep until woken lasts this long instead of to the next
  // second. Before Start.
  void SetIdleWaitMs(int milliseconds) { idle_wait_ms_ = milliseconds; }

 private:
  struct Waiter {
    TransmuxerRequestPtr request;
    int64_t fragment;
    // Above fragment: the request waits for the whole range.
    int64_t last_fragment = -1;
    int64_t parked_at = 0;
  };
  enum class WaiterOutcome { kResume, kFailed, kKeep };
  // Sleeps on the request queue; true when the exit was requested.
  bool SleepIdle(int milliseconds);
  // Wakes the thread for a recorded notification.
  void Notify();
  static WaiterOutcome Examine(const Waiter& waiter, CacheItem* item);
  bool AddWaiter(const std::string& key, Waiter waiter);

  DataCache* data_cache_;
  IVodDrm* drm_;
  TransmuxerQueue* requests_;
  ITimeService* clock_;
  const bool expires_shared_;
  std::unique_ptr<uint8_t[]> output_;
  uint32_t output_size_ = 0;
  SocketBuffer encryption_;
  std::unique_ptr<ITransmuxFileWork> work_;

  std::mutex cache_mutex_;
  std::set<std::string> updated_keys_;
  std::map<std::string, std::vector<Waiter>> cache_waiters_;

  std::mutex drm_mutex_;
  std::unordered_map<std::string, bool> drm_notifications_;
  std::unordered_map<std::string, std::vector<TransmuxerRequestPtr>> parked_for_keys_;
  // Changed by the thread only; atomic so others may read it.
  std::atomic<uint32_t> parked_count_{0};

  std::function<void(int, int)> pass_observer_;
  int idle_wait_ms_ = 0;
  // A notification was recorded since the pass took them.
  std::atomic<bool> notified_{false};
};
