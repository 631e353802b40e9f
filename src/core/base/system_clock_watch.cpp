#include "core/base/system_clock_watch.h"

#include <utility>

namespace {

constexpr int64_t kToleranceMs = 50;

}  // namespace

SystemClockWatch::SystemClockWatch() : SystemClockWatch(nullptr) {}

SystemClockWatch::SystemClockWatch(std::unique_ptr<TrustedSystemTimeSourceInterface> source)
    : source_(source != nullptr ? std::move(source) : std::make_unique<DefaultTrustedSystemTimeSource>()) {
  steady_now_ = source_->SteadyNow();
  system_now_ = source_->SystemNow();
  Rebase();
}

bool SystemClockWatch::Update() {
  steady_now_ = source_->SteadyNow();
  system_now_ = source_->SystemNow();
  if (system_now_ < system_reference_) {
    Rebase();
    return false;
  }
  // Differences in unsigned arithmetic: readings far apart (a fake source,
  // a clock set decades ahead) must not overflow.
  const uint64_t system_elapsed_ms = (uint64_t(system_now_) - uint64_t(system_reference_)) / 10000;
  // A monotonic clock that went back is no clock to trust either.
  const bool steady_back = steady_now_ < steady_reference_;
  const uint64_t steady_elapsed_ms =
      steady_back ? 0 : (uint64_t(steady_now_) - uint64_t(steady_reference_)) / 1000000;
  const uint64_t difference = system_elapsed_ms > steady_elapsed_ms ? system_elapsed_ms - steady_elapsed_ms
                                                                    : steady_elapsed_ms - system_elapsed_ms;
  if (!steady_back && difference < uint64_t(kToleranceMs)) return true;
  Rebase();
  return false;
}
