#include "core/base/panel_log_buffer.h"

#include <algorithm>
#include <ostream>

#include "core/base/string_utils.h"

PanelLogBuffer& PanelLogBuffer::Instance() {
  static PanelLogBuffer buffer;
  return buffer;
}

void PanelLogBuffer::ApplySettings(const LogDetails& settings) {
  level_.store(settings.log_level == "error" ? 1 : settings.log_level == "all" ? 2 : 0);
  kind_.store(settings.log_kind == "qorauth" ? 1 : settings.log_kind == "all" ? 2 : 0);
  interval_.store(std::clamp(settings.log_interval, kMinInterval, kMaxInterval));
  const size_t capacity = static_cast<size_t>(std::clamp(settings.log_max_lines, 0, kMaxLines));
  std::lock_guard<std::mutex> guard(lock_);
  if (capacity == capacity_) return;
  capacity_ = capacity;
  // Shrinking keeps the oldest lines.
  if (lines_.size() > capacity_) lines_.resize(capacity_);
}

void PanelLogBuffer::Clear() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!lines_.empty()) {
      lines_.clear();
      capacity_ = 0;
    }
  }
  level_.store(0);
  kind_.store(0);
  interval_.store(0);
}

void PanelLogBuffer::Append(const std::string& text, bool error) {
  const int32_t kind = kind_.load();
  if (kind != 1 && kind != 2) return;
  const int32_t level = level_.load();
  if (error ? (level != 1 && level != 2) : level != 2) return;
  std::string line = error ? "qe " : "q ";
  line += text;
  std::lock_guard<std::mutex> guard(lock_);
  if (capacity_ == 0) return;
  if (lines_.size() >= capacity_) lines_.pop_front();
  lines_.push_back(std::move(line));
}

bool PanelLogBuffer::ToJson(std::ostream& out) {
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> guard(lock_);
    lines.swap(lines_);
  }
  out << "\"Log\":[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out << ',';
    out << '"' << Utils::JsonEscape(lines[i]) << '"';
  }
  out << ']';
  return !lines.empty();
}

size_t PanelLogBuffer::GetCapacity() const {
  std::lock_guard<std::mutex> guard(lock_);
  return capacity_;
}
