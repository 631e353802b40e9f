#pragma once
// A condition that an HTTP worker polls for one of its sessions, about
// every 10 ms, until it reports a result (the LL-HLS blocking playlist
// reload, the WHIP answer). The worker owns it once registered. A condition
// whose producer can say when it may have come true names that producer's
// wake list: the worker then checks as soon as it is woken, and the poll
// only catches deadlines (skipping the walk while none is due).
#include <chrono>
#include <memory>

#include "core/base/wake_list.h"

class IHighFrequencyConditionChecker {
 public:
  virtual ~IHighFrequencyConditionChecker() = default;
  // True when the condition has a result for its session.
  virtual bool Check(std::chrono::steady_clock::time_point now) = 0;
  // The session removed the checker before a result.
  virtual void Cancel() {}
  // The list that wakes the worker when the condition may have changed,
  // kept alive by the pointer; null: polled only.
  virtual std::shared_ptr<WakeList> GetWakeList() const { return nullptr; }
  // With a wake list: the time before which only a wake can make Check
  // true (its deadline), so the poll leaves it alone until then. The
  // earliest time (the default) has it polled like the others.
  virtual std::chrono::steady_clock::time_point GetPollFrom() const {
    return std::chrono::steady_clock::time_point::min();
  }
};
