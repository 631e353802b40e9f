#include "core/server/utility_schedule.h"

#include <algorithm>
#include <utility>

UtilitySchedule::UtilitySchedule(std::vector<UtilityTask> tasks, Clock clock) : clock_(std::move(clock)) {
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const UtilityTask& a, const UtilityTask& b) { return a.slot.order < b.slot.order; });
  entries_.reserve(tasks.size());
  for (UtilityTask& task : tasks) entries_.push_back(Entry{std::move(task), 0, false});
}

void UtilitySchedule::Start() {
  const int32_t now = clock_();
  for (Entry& entry : entries_) {
    entry.last_run = now;
    entry.pending = false;
  }
}

bool UtilitySchedule::RunDue() {
  bool pending = false;
  const int32_t now = clock_();
  for (Entry& entry : entries_) {
    const UtilityTaskSlot& slot = entry.task.slot;
    // 64-bit difference: two 32-bit ticks far apart must not overflow.
    const int64_t elapsed = static_cast<int64_t>(now) - entry.last_run;
    const bool due = entry.pending || elapsed < 0 || elapsed > slot.period_ms ||
                     (slot.at_least && elapsed == slot.period_ms);
    if (!due) continue;
    if (entry.task.condition && !entry.task.condition()) continue;
    entry.pending = entry.task.action ? entry.task.action() : false;
    entry.last_run = slot.restamp ? clock_() : now;
    pending = pending || entry.pending;
  }
  return pending;
}
