#pragma once
// The periodic housekeeping of the utility thread ("util"): one list of
// tasks, run in a fixed order, each when its period has passed on the 32-bit
// millisecond tick (Utils::NowMs). Subsystems add their task through
// ServerStartTable::AddUtilityTask with the slot of this table, which fixes
// the order and the period:
//
//   order  task                       period (ms)  registered by
//   1      session expiry             5000         session registry
//   2      short-lived cache items    2000         shared cache (restamped)
//   3      cache invalidation         30000        shared cache (restamped;
//                                                  runs at once while pending)
//   4      management access log      60000        core (management_log_access 2)
//   5      publish notifications      500 or more  publish notifier
//   6      DRM keys                   120000       DRM
//   7      DVR content                1800000      DVR
//   8      statistics                 300000       statistics
#include <cstdint>
#include <functional>
#include <vector>

struct UtilityTaskSlot {
  int order;
  int32_t period_ms;
  // Due at a difference equal to the period too (otherwise only above it).
  bool at_least;
  // The last-run time is the clock read again after the action.
  bool restamp;
};

namespace UtilityTaskSlots {
inline constexpr UtilityTaskSlot kSessionExpiry{1, 5000, false, false};
inline constexpr UtilityTaskSlot kShortLivedCache{2, 2000, false, true};
inline constexpr UtilityTaskSlot kCacheInvalidation{3, 30000, false, true};
inline constexpr UtilityTaskSlot kManagementAccessLog{4, 60000, false, false};
inline constexpr UtilityTaskSlot kPublishNotifications{5, 500, true, false};
inline constexpr UtilityTaskSlot kDrmKeys{6, 120000, false, false};
inline constexpr UtilityTaskSlot kDvrContent{7, 1800000, false, false};
inline constexpr UtilityTaskSlot kStatistics{8, 300000, false, false};
}  // namespace UtilityTaskSlots

struct UtilityTask {
  UtilityTaskSlot slot;
  // Checked when the task is due; null means always. A due task whose
  // condition fails keeps its last-run time.
  std::function<bool()> condition;
  // True when more work is pending: the task then runs again on the next
  // pass, and that pass does not sleep (cache invalidation in steps).
  std::function<bool()> action;
};

// The disk-cache load that the utility thread carries on after the first
// step of Server::Run: while it is not loaded the thread runs every 50 ms
// and does one load step per pass.
struct UtilityCacheLoader {
  std::function<bool()> is_loaded;
  std::function<void()> load_step;
  explicit operator bool() const { return is_loaded && load_step; }
};

class UtilitySchedule {
 public:
  using Clock = std::function<int32_t()>;

  // The tasks run in slot order (registration order among equal slots).
  UtilitySchedule(std::vector<UtilityTask> tasks, Clock clock);

  // Every last-run time becomes now.
  void Start();
  // Runs, in order, every task that is due or pending. A task is due when
  // the clock went below its last-run time (set back, or wrapped) or moved
  // on by more than its period. True when a task left work pending.
  bool RunDue();

 private:
  struct Entry {
    UtilityTask task;
    int32_t last_run = 0;
    bool pending = false;
  };
  std::vector<Entry> entries_;
  Clock clock_;
};
