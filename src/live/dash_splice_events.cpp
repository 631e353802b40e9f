#include "live/dash_splice_events.h"

#include <algorithm>

#include "core/base/time_utils.h"

namespace {

const SpliceInsertCommand* AsInsert(const std::shared_ptr<SpliceCommand>& command) {
  return dynamic_cast<const SpliceInsertCommand*>(command.get());
}

}  // namespace

bool DashSpliceEvent::IsDue(uint64_t time_90khz) {
  const SpliceInsertCommand* insert = AsInsert(command);
  if (insert != nullptr && !insert->IsSpliceImmediate()) return insert->GetSpliceTime().AtOrAfter(time_90khz);
  if (!time) {
    time = Pts33(time_90khz);
    return true;
  }
  return time->AtOrAfter(time_90khz);
}

void TakeDueDashEvents(DashSpliceEventList& pending, SpliceCommandList& out, uint64_t time_90khz, bool video) {
  for (auto it = pending.begin(); it != pending.end();) {
    bool& taken = video ? it->taken_by_video : it->taken_by_audio;
    if (!taken && it->IsDue(time_90khz)) {
      out.push_back(it->command);
      taken = true;
    }
    if (it->taken_by_video && it->taken_by_audio) {
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

void RebaseSpliceTimes(SpliceCommandList& commands, uint64_t current_origin, uint64_t new_origin,
                       uint32_t timescale) {
  const bool forward = current_origin < new_origin;
  const uint64_t shift =
      Utils::TimescaleTo90kHz(forward ? new_origin - current_origin : current_origin - new_origin, timescale);
  auto dropped = std::remove_if(commands.begin(), commands.end(), [&](const std::shared_ptr<SpliceCommand>& command) {
    auto* insert = dynamic_cast<SpliceInsertCommand*>(command.get());
    if (insert == nullptr || insert->GetSecondaryTime()) return false;
    if (insert->IsSpliceImmediate()) {
      insert->SetSecondaryTime(Utils::TimescaleTo90kHz(new_origin, timescale));
      return false;
    }
    if (current_origin == new_origin) return false;
    const uint64_t splice = insert->GetSpliceTime().Value();
    if (forward) {
      insert->SetSecondaryTime(splice + shift);
      return false;
    }
    if (splice < shift) return true;
    insert->SetSecondaryTime(splice - shift);
    return false;
  });
  commands.erase(dropped, commands.end());
}
