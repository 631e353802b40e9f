#include "core/base/access_log_entry.h"

#include "core/base/time_utils.h"

AccessLogEntry::AccessLogEntry(bool enabled) : enabled_(enabled) {}

AccessLogEntry::~AccessLogEntry() = default;

void AccessLogEntry::SetClientIp(const std::string& ip) {
  if (enabled_) client_ip_ = ip;
}

void AccessLogEntry::SetRequestLine(const char* data, size_t length) {
  if (enabled_) request_line_.assign(data, length);
}

void AccessLogEntry::SetUserAgent(const char* data, size_t length) {
  if (enabled_) user_agent_.assign(data, length);
}

void AccessLogEntry::SetReferer(const char* data, size_t length) {
  if (enabled_) referer_.assign(data, length);
}

void AccessLogEntry::MarkStarted() {
  if (enabled_) start_time_ = static_cast<uint64_t>(Utils::NowUs());
}

uint64_t AccessLogEntry::MarkFinished() {
  if (!enabled_) return 0;
  finish_time_ = static_cast<uint64_t>(Utils::NowUs());
  return finish_time_;
}

void AccessLogEntry::SetTimes(uint64_t start_us, uint64_t finish_us) {
  if (!enabled_) return;
  start_time_ = start_us;
  finish_time_ = finish_us;
}

void AccessLogEntry::Finish() {
  complete_ = true;
  MarkFinished();
}

bool AccessLogEntry::IsComplete() const { return complete_ && status_ != 0 && !client_ip_.empty(); }

void AccessLogEntry::Reset() {
  complete_ = false;
  client_ip_.clear();
  request_line_.clear();
  user_agent_.clear();
  referer_.clear();
  status_ = 0;
  bytes_received_ = 0;
  bytes_sent_ = 0;
  start_time_ = 0;
  finish_time_ = 0;
}

uint64_t AccessLogEntry::Duration() const {
  // A wall clock set back between the two stamps must not log ~1.8e19.
  if (start_time_ == 0 || finish_time_ == 0 || finish_time_ < start_time_) return 0;
  return finish_time_ - start_time_;
}
