#pragma once
// The scheduler of one playlist task: keeps the task's blocks in Start
// order, decides from the wall clock which block is due, hands block
// changes to the block processor, runs its steps and tells the thread how
// long to wait. The wall clock is watched against the monotonic clock so
// that a jump re-evaluates the schedule at once.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "playlists/server_block_processor.h"
#include "playlists/server_playlist_records.h"
#include "core/base/system_clock_watch.h"

using TrustedClock = SystemClockWatch;

class ServerPlaylistProcessor {
 public:
  enum State : int32_t { kNew = 0, kStopped = 1, kWaiting = 2, kRunning = 3 };
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // clock null: the operating system's clocks; registry and status as for
  // ServerBlockProcessor.
  explicit ServerPlaylistProcessor(std::unique_ptr<TrustedSystemTimeSourceInterface> clock = nullptr,
                                   LiveStreamManager* registry = nullptr, ServerPlaylistStatus* status = nullptr);

  bool SetTask(const ServerPlaylistTask& task);
  // The wait in ms (0 or less: at once); may set stop.
  int64_t Process(std::atomic<bool>& stop);

  int32_t GetState() const { return state_; }
  int64_t GetNextCheck() const { return next_check_; }
  const ServerPlaylistTask& GetTask() const { return task_; }
  const ServerPlaylistBlock& GetCurrentBlock() const { return current_block_; }
  const std::set<std::string>& GetPlayedHashes() const { return played_hashes_; }
  ServerBlockProcessor& GetBlockProcessor() { return block_processor_; }
  TrustedClock& GetClock() { return clock_; }

  void ScheduleNextCheck(int64_t seconds);

 private:
  int64_t RunBlockProcessor(std::atomic<bool>& stop);
  void DropBlocksWithHash(const std::string& hash);
  int64_t WaitUntilCheck(int64_t now);

  int64_t next_check_ = 0;
  int32_t state_ = kNew;
  int32_t pending_action_ = 0;
  TrustedClock clock_;
  ServerPlaylistTask task_;
  ServerPlaylistBlock current_block_;
  ServerPlaylistBlock next_block_;
  ServerBlockProcessor block_processor_;
  std::set<std::string> played_hashes_;
};
