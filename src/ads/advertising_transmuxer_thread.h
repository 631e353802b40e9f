#pragma once
// The advertising transmuxer threads "adtmux1".."adtmuxN": they take the
// advertisement jobs that HTTP sessions queue on the server, run each once
// with the thread's own work buffer, tell the job's observer, and every
// 5 seconds drop expired ad playlists. A thread never sleeps while there
// is work and backs off to 10 ms sleeps when idle.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/server/server.h"
#include "core/server/server_thread.h"

class AdvertisingPlaylistCache;
class DataCache;
class ITimeService;

class AdvertisingTransmuxerThread final : public ServerThread {
 public:
  // Jobs a pass runs at most before the clean-up check.
  static constexpr int kRequestsPerPass = 100;
  static constexpr int kMaxIdleSleepMs = 10;
  // Seconds between playlist clean-ups.
  static constexpr int64_t kCleanupInterval = 5;

  // work_buffer_size: bytes of the thread's work buffer (the
  // vod_transmuxing_buffer setting).
  AdvertisingTransmuxerThread(Server* server, std::string name, DataCache* cache, AdvertisingRequestsQueue* queue,
                              ITimeService* clock, AdvertisingPlaylistCache* playlists, uint32_t work_buffer_size);
  ~AdvertisingTransmuxerThread() override;

  int Run() override;

  // Told after every pass with the jobs it ran and the sleep that follows
  // (ms; 0 yields, -1 none). Set before Start.
  void SetPassObserver(std::function<void(int ran, int sleep_ms)> observer) { pass_observer_ = std::move(observer); }

 private:
  DataCache* cache_;
  AdvertisingRequestsQueue* queue_;
  ITimeService* clock_;
  AdvertisingPlaylistCache* playlists_;
  uint32_t work_buffer_size_;
  std::function<void(int, int)> pass_observer_;
};

// How many jobs the queue of count threads holds.
inline constexpr int64_t kAdvertisingRequestsPerThread = 2000;
