#pragma once
// A condition that an HTTP worker polls for one of its sessions, about
// every 10 ms, until it reports a result (the LL-HLS blocking playlist
// reload, the WHIP answer). The worker owns it once registered.
#include <chrono>

class IHighFrequencyConditionChecker {
 public:
  virtual ~IHighFrequencyConditionChecker() = default;
  // True when the condition has a result for its session.
  virtual bool Check(std::chrono::steady_clock::time_point now) = 0;
  // The session removed the checker before a result.
  virtual void Cancel() {}
};
