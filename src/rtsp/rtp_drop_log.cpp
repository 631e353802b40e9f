#include "rtsp/rtp_drop_log.h"

#include "core/base/time_utils.h"

bool RtpDropLog::Count(int64_t now, uint64_t& since) {
  ++total_;
  ++unreported_;
  // A clock set back must not silence the lines for as long as it went.
  if (logged_ && now >= lastLine_ && now - lastLine_ < kIntervalMs) return false;
  logged_ = true;
  lastLine_ = now;
  since = unreported_;
  unreported_ = 0;
  return true;
}

bool RtpDropLog::Count(uint64_t& since) { return Count(Utils::SteadyNowMs(), since); }

std::string RtpDropLog::Tally(uint64_t since) const {
  return "(" + std::to_string(since) + " dropped since the last line, " + std::to_string(total_) + " in all)";
}
