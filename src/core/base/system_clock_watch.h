#pragma once
// Tells whether the wall clock moved in step with the monotonic clock since
// a reference moment. A false Update means the wall clock jumped (or drifted
// 50 ms or more in total): the readings of that call become the new
// reference, so each jump is reported once. No lock: one owner thread.
#include <cstdint>
#include <memory>

#include "core/base/trusted_time_source.h"

class SystemClockWatch {
 public:
  // Over the operating system's clocks.
  SystemClockWatch();
  // Over a source of the caller's (tests); null takes the default one.
  explicit SystemClockWatch(std::unique_ptr<TrustedSystemTimeSourceInterface> source);

  SystemClockWatch(const SystemClockWatch&) = delete;
  SystemClockWatch& operator=(const SystemClockWatch&) = delete;

  // Reads both clocks; false when they disagree by 50 ms or more since the
  // reference, or the wall clock went back.
  bool Update();
  // The last readings (of Update or of the construction).
  int64_t GetSystemNow() const { return system_now_; }
  int64_t GetSteadyNow() const { return steady_now_; }

  // The same watch under the names the schedulers use.
  bool Check() { return Update(); }
  int64_t SteadyTime() const { return steady_now_; }
  int64_t SystemTime() const { return system_now_; }

 private:
  void Rebase() {
    steady_reference_ = steady_now_;
    system_reference_ = system_now_;
  }

  std::unique_ptr<TrustedSystemTimeSourceInterface> source_;
  int64_t steady_now_ = 0;   // ns
  int64_t system_now_ = 0;   // 100 ns since 1970
  int64_t steady_reference_ = 0;
  int64_t system_reference_ = 0;
};
