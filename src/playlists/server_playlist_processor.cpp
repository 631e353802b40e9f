#include "playlists/server_playlist_processor.h"

#include <algorithm>
#include <vector>

#include "core/base/logger.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kTicksPerSecond = 10000000;  // system time: 100 ns

// Whole seconds from one system time to another, truncated towards zero.
int64_t SecondsBetween(int64_t from, int64_t to) { return (to - from) / kTicksPerSecond; }

}  // namespace

ServerPlaylistProcessor::ServerPlaylistProcessor(std::unique_ptr<TrustedSystemTimeSourceInterface> clock,
                                                 LiveStreamManager* registry, ServerPlaylistStatus* status)
    : clock_(std::move(clock)), block_processor_(registry, status) {}

bool ServerPlaylistProcessor::SetTask(const ServerPlaylistTask& task) {
  if (state_ == kStopped) return false;
  if (!task.IsValid() ||
      std::any_of(task.blocks.begin(), task.blocks.end(), [](const ServerPlaylistBlock& b) { return !b.IsValid(); })) {
    state_ = kStopped;
    return false;
  }
  if (state_ == kNew && task.blocks.empty()) return false;
  std::string app, stream;
  if (!SplitStreamName(task.Stream, app, stream)) {
    state_ = kStopped;
    LogError("[ServerPlaylistProcessor] task stream name is invalid [%s]", task.Stream.c_str());
    return false;
  }
  if (!block_processor_.SetOutputName(app, stream)) {
    state_ = kStopped;
    return false;
  }
  block_processor_.SetInactivityTimeout(task.InactivityTimeout);
  clock_.Check();
  ServerPlaylistTask accepted = task;
  if (!played_hashes_.empty()) {
    std::erase_if(accepted.blocks,
                  [this](const ServerPlaylistBlock& b) { return played_hashes_.count(BlockHashText(b)) != 0; });
  }
  std::stable_sort(accepted.blocks.begin(), accepted.blocks.end(),
                   [](const ServerPlaylistBlock& a, const ServerPlaylistBlock& b) { return a.Start < b.Start; });
  next_check_ = clock_.SteadyTime();
  if (state_ == kNew) state_ = kWaiting;
  task_ = std::move(accepted);
  return true;
}

void ServerPlaylistProcessor::ScheduleNextCheck(int64_t seconds) {
  const int64_t now = clock_.SteadyTime();
  if (seconds >= 20) {
    next_check_ = now + 5000 * kNsPerMs;
  } else if (seconds >= 10) {
    next_check_ = now + 2000 * kNsPerMs;
  } else if (seconds >= 3) {
    next_check_ = now + 1000 * kNsPerMs;
  } else if (seconds >= 1) {
    next_check_ = now + 500 * kNsPerMs;
  }
}

void ServerPlaylistProcessor::DropBlocksWithHash(const std::string& hash) {
  std::erase_if(task_.blocks, [&hash](const ServerPlaylistBlock& b) { return BlockHashText(b) == hash; });
  played_hashes_.insert(hash);
}

int64_t ServerPlaylistProcessor::WaitUntilCheck(int64_t now) {
  const int64_t wait = (next_check_ - now) / kNsPerMs;
  return block_processor_.CheckInactivity(now) ? std::min<int64_t>(wait, 1000) : wait;
}

int64_t ServerPlaylistProcessor::Process(std::atomic<bool>& stop) {
  if (state_ != kWaiting && state_ != kRunning) {
    stop = true;
    return 0;
  }
  if (task_.blocks.empty() && next_check_ != kNever) {
    next_check_ = kNever;
    if (state_ == kRunning) pending_action_ = 2;
  }
  if (next_check_ == kNever) {
    clock_.Check();
    if (state_ == kWaiting) return block_processor_.CheckInactivity(clock_.SteadyTime()) ? 1000 : 10000;
    return RunBlockProcessor(stop);
  }
  const bool jumped = !clock_.Check();
  const int64_t now = clock_.SteadyTime();
  if (!jumped && now < next_check_) {
    if (state_ == kWaiting) return WaitUntilCheck(now);
    return RunBlockProcessor(stop);
  }

  const int64_t system_now = clock_.SystemTime();
  ServerPlaylistBlock candidate;
  bool found = false;
  for (size_t i = task_.blocks.size(); i-- > 0;) {
    if (task_.blocks[i].Start <= system_now) {
      candidate = task_.blocks[i];
      found = true;
      std::vector<std::string> overtaken;
      for (size_t j = 0; j < i; ++j) overtaken.push_back(BlockHashText(task_.blocks[j]));
      for (const std::string& hash : overtaken) DropBlocksWithHash(hash);
      break;
    }
  }
  // The block after the chosen one in the (possibly shortened) list, or
  // null when the chosen one is the last.
  auto following = [this](const ServerPlaylistBlock& block) -> const ServerPlaylistBlock* {
    const std::string hash = BlockHashText(block);
    for (size_t i = 0; i < task_.blocks.size(); ++i) {
      if (BlockHashText(task_.blocks[i]) == hash) {
        return i + 1 < task_.blocks.size() ? &task_.blocks[i + 1] : nullptr;
      }
    }
    return nullptr;
  };

  if (state_ == kWaiting) {
    if (!found) {
      if (task_.blocks.empty()) return 1000;
      ScheduleNextCheck(SecondsBetween(system_now, task_.blocks.front().Start));
      if (next_check_ > now) return WaitUntilCheck(now);
      current_block_ = task_.blocks.front();
    } else {
      current_block_ = candidate;
    }
    const ServerPlaylistBlock* after = following(current_block_);
    if (after == nullptr) {
      next_check_ = kNever;
    } else {
      ScheduleNextCheck(SecondsBetween(current_block_.Start, after->Start));
    }
    pending_action_ = 0;
    state_ = kRunning;
    return RunBlockProcessor(stop);
  }

  // A block is playing.
  if (!found) {
    if (task_.blocks.empty()) {
      pending_action_ = 2;
      return RunBlockProcessor(stop);
    }
    ScheduleNextCheck(SecondsBetween(system_now, task_.blocks.front().Start));
    if (next_check_ > now) {
      pending_action_ = 2;
      return RunBlockProcessor(stop);
    }
    next_block_ = task_.blocks.front();
  } else {
    next_block_ = candidate;
  }
  const ServerPlaylistBlock* after = following(next_block_);
  if (after == nullptr) {
    next_check_ = kNever;
  } else {
    ScheduleNextCheck(SecondsBetween(current_block_.Start, after->Start));
  }
  if (next_block_.Id == current_block_.Id) {
    const std::string current_hash = BlockHashText(current_block_);
    const std::string next_hash = BlockHashText(next_block_);
    if (current_hash == next_hash) {
      next_block_.Clear();
      return RunBlockProcessor(stop);
    }
    LogError("[ServerPlaylistProcessor] hash changed('%s'->'%s') for block=[%s],stream=[%s]", current_hash.c_str(),
             next_hash.c_str(), current_block_.Id.c_str(), task_.Stream.c_str());
    stop = true;
    state_ = kStopped;
    return 0;
  }
  pending_action_ = 1;
  return RunBlockProcessor(stop);
}

int64_t ServerPlaylistProcessor::RunBlockProcessor(std::atomic<bool>& stop) {
  if (state_ != kRunning) {
    stop = true;
    return 0;
  }
  if (pending_action_ == 1) {
    current_block_ = next_block_;
    next_block_.Clear();
    block_processor_.SetNextBlock(current_block_);
  } else if (pending_action_ == 2) {
    block_processor_.StopAfterCurrent();
  } else if (block_processor_.IsIdle()) {
    if (!current_block_.IsValid()) {
      stop = true;
      return 0;
    }
    block_processor_.SetNextBlock(current_block_);
  }
  if (block_processor_.IsIdle()) {
    stop = true;
    return 0;
  }
  const int64_t now = clock_.SteadyTime();
  pending_action_ = 0;
  int64_t wait = block_processor_.Process(now);
  if (block_processor_.IsFailed()) {
    stop = true;
    return 0;
  }
  std::set<std::string> played;
  if (block_processor_.TakePlayedHashes(played)) {
    for (const std::string& hash : played) DropBlocksWithHash(hash);
  }
  if (block_processor_.IsIdle()) {
    state_ = kWaiting;
    next_check_ = now;
    current_block_.Clear();
    wait = 0;
  }
  if (next_check_ != kNever) wait = std::min(wait, (next_check_ - now) / kNsPerMs);
  return wait;
}
