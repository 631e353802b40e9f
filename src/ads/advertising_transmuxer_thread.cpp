#include "ads/advertising_transmuxer_thread.h"

#include <sched.h>

#include <exception>
#include <memory>

#include "ads/advertising_playlist.h"
#include "ads/advertising_playlist_cache.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"

AdvertisingTransmuxerThread::AdvertisingTransmuxerThread(Server* server, std::string name, DataCache* cache,
                                                         AdvertisingRequestsQueue* queue, ITimeService* clock,
                                                         AdvertisingPlaylistCache* playlists,
                                                         uint32_t work_buffer_size)
    : ServerThread(server, std::move(name)),
      cache_(cache),
      queue_(queue),
      clock_(clock),
      playlists_(playlists),
      work_buffer_size_(work_buffer_size) {}

AdvertisingTransmuxerThread::~AdvertisingTransmuxerThread() = default;

int AdvertisingTransmuxerThread::Run() {
  int64_t last_cleanup = clock_ != nullptr ? clock_->Now() : 0;
  int idle_sleep = kMaxIdleSleepMs;
  // Allocated once: every job of this thread is made in it.
  std::unique_ptr<uint8_t[]> work(new uint8_t[work_buffer_size_ == 0 ? 1 : work_buffer_size_]);
  while (!IsExitRequested()) {
    int ran = 0;
    while (ran < kRequestsPerPass && queue_ != nullptr && cache_ != nullptr && !IsExitRequested()) {
      std::shared_ptr<IObservableAdvertisingTransmuxerRequest> popped = queue_->Pop();
      if (!popped) break;
      ++ran;
      auto request = std::dynamic_pointer_cast<AdvertisingTransmuxerRequest>(popped);
      if (!request) continue;
      // A job's failure ends the job, never the thread: its target is
      // canceled when the job goes, and its observer is told as usual.
      try {
        request->Process(*cache_, playlists_, clock_, work.get(), work_buffer_size_);
      } catch (const std::exception& e) {
        LogError("exception caught while processing advertising request id=%d what()='%s'",
                 request->GetRequestId(), e.what());
      } catch (...) {
        LogError("unknown exception caught while processing advertising request id=%d", request->GetRequestId());
      }
      request->Complete();
    }
    const int64_t now = clock_ != nullptr ? clock_->Now() : 0;
    if (now - last_cleanup > kCleanupInterval || now < last_cleanup) {
      if (playlists_ != nullptr) playlists_->RemoveExpired(now);
      last_cleanup = now;
    }
    // A busy pass does not sleep; the idle passes after it sleep 0 (a
    // yield), 1, 2 ... up to 10 ms.
    if (ran > 0) {
      idle_sleep = -1;
    } else if (idle_sleep < kMaxIdleSleepMs) {
      ++idle_sleep;
    }
    if (pass_observer_) pass_observer_(ran, idle_sleep);
    if (idle_sleep == 0) {
      sched_yield();
    } else if (idle_sleep > 0 && GetServer()->WaitExitMs(idle_sleep)) {
      break;
    }
  }
  LogDebug("exit requested");
  return 0;
}
