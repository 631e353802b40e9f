#include "core/server/transmuxer_thread.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/cache/cache_item.h"
#include "core/server/server.h"

namespace {

constexpr uint32_t kEncryptionStep = 0x100000;
constexpr uint32_t kDefaultOutputBuffer = 0x4000000;

uint32_t OutputBufferSizeFromConfig() {
  const int32_t size = GetConfig().GetVodTransmuxingBuffer();
  return size > 0 ? static_cast<uint32_t>(size) : kDefaultOutputBuffer;
}

// Cancels a target nobody will finish any more; an item that already left
// Reserved (or is gone) is left alone.
void CancelTarget(DataCache* cache, const std::string& key, uint32_t reason) {
  CacheItem* item = cache->Find(key);
  if (item == nullptr) return;
  CacheItemRef held(item);
  const CacheItemState state = item->GetState();
  if (state != CacheItemState::Reserved && state != CacheItemState::BeingDownloaded) return;
  try {
    item->SetCanceled(reason);
  } catch (const std::exception&) {
  }
}

}  // namespace

TransmuxerThread::TransmuxerThread(Server* server, std::string name, DataCache* data_cache, IVodDrm* drm,
                                   TransmuxerQueue* requests, ITimeService* clock, bool expires_shared,
                                   const WorkFactory& make_work)
    : ServerThread(server, std::move(name)),
      data_cache_(data_cache),
      drm_(drm),
      requests_(requests),
      clock_(clock),
      expires_shared_(expires_shared),
      output_size_(OutputBufferSizeFromConfig()),
      encryption_(kEncryptionStep, OutputBufferSizeFromConfig()) {
  assert(this->GetServer() != nullptr && "this->server() != NULL");
  assert(requests_ != nullptr && "requests_ != NULL");
  assert(data_cache_ != nullptr && "data_cache_ != NULL");
  output_.reset(new uint8_t[output_size_]);
  if (make_work) work_ = make_work(*this);
}

TransmuxerThread::~TransmuxerThread() {
  if (work_) work_->CloseIdleFiles(0);
  work_.reset();
  // Keys still observed would call a deleted observer.
  for (const auto& [key, waiters] : cache_waiters_) {
    if (!waiters.empty()) data_cache_->RemoveObserver(key, this);
  }
}

int TransmuxerThread::Run() {
  const std::unique_ptr<ServerExitWaker> exit_waker = GetServer()->AddExitWaker([this] { requests_->WakeWaiters(); });
  int64_t housekeeping = clock_ != nullptr ? clock_->Now() : 0;
  int idle_sleep = kIdleBackoffMs;
  std::vector<TransmuxerRequestPtr> resumed;
  for (;;) {
    int processed = 0;
    if (IsExitRequested()) {
      LogDebug("exit requested");
      return 0;
    }
    size_t next_resumed = 0;
    std::vector<TransmuxerRequestPtr> taken;
    taken.swap(resumed);
    while (processed < kRequestsPerPass) {
      TransmuxerRequestPtr request;
      if (next_resumed < taken.size()) {
        request = std::move(taken[next_resumed++]);
      } else {
        request = requests_->Pop();
      }
      if (!request || request->IsEmpty() || IsExitRequested()) break;
      ++processed;
      ProcessRequest(request);
    }
    // Resumed requests a full pass did not reach go first next time.
    if (next_resumed < taken.size()) {
      taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(next_resumed));
      taken.insert(taken.end(), resumed.begin(), resumed.end());
      resumed.swap(taken);
    }
    // Cleared before the notifications are taken: one recorded after this
    // keeps the next sleep short.
    notified_.store(false);
    DropFailedRequests(resumed);
    ProcessNotifications(resumed);

    const int64_t now = clock_ != nullptr ? clock_->Now() : 0;
    if (now - housekeeping > 5) {
      ResumeStaleRangeWaiters(resumed, now);
      if (work_) {
        work_->CloseIdleFiles(now);
        if (expires_shared_) work_->ExpireShared(now);
      }
      housekeeping = now;
    }

    // Right after work the queue is looked at again soon (0, 1, ... 10 ms);
    // past that the thread sleeps until a request or notification comes,
    // or until the next second for the housekeeping above.
    if (processed > 0) {
      idle_sleep = -1;
    } else if (idle_sleep < kIdleBackoffMs) {
      ++idle_sleep;
    } else if (resumed.empty()) {
      idle_sleep = idle_wait_ms_ > 0 ? idle_wait_ms_ : MillisecondsToNextSecond();
    } else {
      idle_sleep = kIdleBackoffMs;
    }
    if (pass_observer_) pass_observer_(processed, idle_sleep);
    if (idle_sleep >= 0 && SleepIdle(idle_sleep)) {
      LogDebug("exit requested");
      return 0;
    }
  }
}

bool TransmuxerThread::SleepIdle(int milliseconds) {
  requests_->WaitForItem(std::chrono::milliseconds(milliseconds),
                         [this] { return notified_.load() || IsExitRequested(); });
  return IsExitRequested();
}

void TransmuxerThread::Notify() {
  notified_.store(true);
  requests_->WakeWaiters();
}

void TransmuxerThread::ProcessRequest(const TransmuxerRequestPtr& request) {
  const TransmuxerRequest& r = *request;
  bool escaped = false;
  try {
    if (work_) {
      work_->ProcessRequest(request);
    } else {
      CancelTarget(data_cache_, r.cache_item_key, 0);
    }
  } catch (const std::exception& e) {
    LogError("std::exception caught while processing request file='%s' chunk_name='%s' cache_item_key='%s' what()='%s'",
             r.file.c_str(), r.chunk_name.c_str(), r.cache_item_key.c_str(), e.what());
    escaped = true;
  } catch (...) {
    LogError("unknown exception caught while processing request file='%s' chunk_name='%s' cache_item_key='%s'",
             r.file.c_str(), r.chunk_name.c_str(), r.cache_item_key.c_str());
    escaped = true;
  }
  // Nobody else will finish the target: left Reserved, its viewers would
  // wait until they time out.
  if (escaped) CancelTarget(data_cache_, r.cache_item_key, 2);
}

void TransmuxerThread::OnCacheItemUpdated(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    updated_keys_.insert(key);
  }
  Notify();
}

void TransmuxerThread::OnDrmKeysUpdated(const std::string& stream_key, bool failed) {
  {
    std::lock_guard<std::mutex> lock(drm_mutex_);
    drm_notifications_[stream_key] = failed;
  }
  Notify();
}

bool TransmuxerThread::AddWaiter(const std::string& key, Waiter waiter) {
  auto found = cache_waiters_.find(key);
  if (found == cache_waiters_.end() || found->second.empty()) {
    cache_waiters_[key] = {std::move(waiter)};
    if (!data_cache_->AddObserver(key, this)) {
      LogError("DataCache::AddObserver failed for cache_key='%s'", key.c_str());
      cache_waiters_.erase(key);
      return false;
    }
    return true;
  }
  found->second.push_back(std::move(waiter));
  return true;
}

bool TransmuxerThread::WaitForCacheItem(const std::string& key, const TransmuxerRequestPtr& request,
                                        int64_t fragment) {
  return AddWaiter(key, Waiter{request, fragment});
}

bool TransmuxerThread::WaitForCacheFragments(const std::string& key, const TransmuxerRequestPtr& request,
                                             uint32_t first, uint32_t last) {
  const int64_t now = clock_ != nullptr ? clock_->Now() : 0;
  return AddWaiter(key, Waiter{request, first, std::max<int64_t>(last, first), now});
}

void TransmuxerThread::ResumeStaleRangeWaiters(std::vector<TransmuxerRequestPtr>& resumed, int64_t now) {
  for (auto entry = cache_waiters_.begin(); entry != cache_waiters_.end();) {
    std::vector<Waiter>& waiters = entry->second;
    for (auto waiter = waiters.begin(); waiter != waiters.end();) {
      if (waiter->last_fragment > waiter->fragment && now - waiter->parked_at >= kRangeWaitSeconds) {
        resumed.push_back(std::move(waiter->request));
        waiter = waiters.erase(waiter);
      } else {
        ++waiter;
      }
    }
    if (waiters.empty()) {
      data_cache_->RemoveObserver(entry->first, this);
      entry = cache_waiters_.erase(entry);
    } else {
      ++entry;
    }
  }
}

TransmuxerThread::WaiterOutcome TransmuxerThread::Examine(const Waiter& waiter, CacheItem* item) {
  if (item == nullptr) return WaiterOutcome::kFailed;
  if (waiter.fragment == -1) return WaiterOutcome::kResume;
  const uint32_t first = static_cast<uint32_t>(waiter.fragment);
  if (waiter.last_fragment <= waiter.fragment) {
    return item->IsFragmentFailed(first) ? WaiterOutcome::kFailed : WaiterOutcome::kResume;
  }
  const uint32_t last = static_cast<uint32_t>(waiter.last_fragment);
  bool complete = true;
  for (uint32_t f = first; f <= last; ++f) {
    if (item->IsFragmentFailed(f)) return WaiterOutcome::kFailed;
    complete = complete && item->IsFragmentAvailable(f);
  }
  // An item that stopped being fragmented (canceled, replaced) is for the
  // request to find out when it runs again.
  if (complete || item->GetState() != CacheItemState::Fragmented) return WaiterOutcome::kResume;
  return WaiterOutcome::kKeep;
}

void TransmuxerThread::ForgetCacheWaiters(const std::string& key) {
  data_cache_->RemoveObserver(key, this);
  cache_waiters_.erase(key);
}

size_t TransmuxerThread::GetCacheWaiterCount(const std::string& key) const {
  const auto found = cache_waiters_.find(key);
  return found == cache_waiters_.end() ? 0 : found->second.size();
}

bool TransmuxerThread::WaitForDrmKeys(const TransmuxerRequestPtr& request, CacheItem* target) {
  if (drm_ == nullptr || !drm_->RequestMissingKeys(request->app, request->stream, this)) return true;
  if (parked_count_ < kMaxParkedForKeys) {
    parked_for_keys_[request->app + "/" + request->stream].push_back(request);
    ++parked_count_;
    return false;
  }
  LogError("dropped VOD transmuxer request for key='%s' as queue size limit=%u reached",
           request->cache_item_key.c_str(), kMaxParkedForKeys);
  if (target != nullptr) {
    try {
      target->SetCanceled(0);
    } catch (const std::exception&) {
    }
  }
  return false;
}

void TransmuxerThread::DropFailedRequests(std::vector<TransmuxerRequestPtr>& resumed) {
  std::set<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    keys.swap(updated_keys_);
  }
  for (const std::string& key : keys) {
    std::vector<Waiter> waiters;
    auto found = cache_waiters_.find(key);
    if (found != cache_waiters_.end()) waiters.swap(found->second);
    if (waiters.empty()) {
      data_cache_->RemoveObserver(key, this);
      cache_waiters_.erase(key);
      continue;
    }
    // Those still waiting for more fragments stay parked, and the key
    // observed: a notification arriving meanwhile is already recorded for
    // the next pass.
    std::vector<Waiter> kept;
    CacheItem* item = data_cache_->Find(key);
    CacheItemRef held(item);
    for (Waiter& waiter : waiters) {
      if (!waiter.request || waiter.request->IsEmpty() || IsExitRequested()) break;
      const WaiterOutcome outcome = Examine(waiter, item);
      if (outcome == WaiterOutcome::kKeep) {
        kept.push_back(std::move(waiter));
        continue;
      }
      if (outcome == WaiterOutcome::kResume) {
        resumed.push_back(std::move(waiter.request));
        continue;
      }
      LogError("dropped VOD transmuxer request key='%s' as item key='%s' fragment=%u request is failed",
               waiter.request->cache_item_key.c_str(), key.c_str(), static_cast<uint32_t>(waiter.fragment));
      if (CacheItem* target = data_cache_->Find(waiter.request->cache_item_key)) {
        CacheItemRef held_target(target);
        try {
          target->SetCanceled(2);
        } catch (...) {
        }
      }
    }
    if (kept.empty()) {
      data_cache_->RemoveObserver(key, this);
      cache_waiters_.erase(key);
    } else {
      cache_waiters_[key] = std::move(kept);
    }
  }
}

void TransmuxerThread::ProcessNotifications(std::vector<TransmuxerRequestPtr>& resumed) {
  std::unordered_map<std::string, bool> notifications;
  {
    std::lock_guard<std::mutex> lock(drm_mutex_);
    if (drm_notifications_.empty()) return;
    notifications.swap(drm_notifications_);
  }
  for (const auto& [stream_key, failed] : notifications) {
    auto found = parked_for_keys_.find(stream_key);
    if (found == parked_for_keys_.end()) continue;
    for (TransmuxerRequestPtr& request : found->second) {
      if (failed) {
        if (CacheItem* target = data_cache_->Find(request->cache_item_key)) {
          CacheItemRef held(target);
          LogDebug("canceling cache item key='%s' because keys request failed for '%s'",
                   request->cache_item_key.c_str(), stream_key.c_str());
          try {
            target->SetCanceled(0);
          } catch (...) {
          }
        } else {
          LogError("ProcessNotifications: cache item not found key='%s' stream='%s'", request->cache_item_key.c_str(),
                   stream_key.c_str());
        }
      } else {
        LogDebug("ready to process postponed request for '%s/%s' chunk='%s' key='%s'", request->app.c_str(),
                 request->stream.c_str(), request->chunk_name.c_str(), request->cache_item_key.c_str());
        resumed.push_back(std::move(request));
      }
    }
    parked_count_.fetch_sub(static_cast<uint32_t>(found->second.size()));
    parked_for_keys_.erase(found);
  }
}
