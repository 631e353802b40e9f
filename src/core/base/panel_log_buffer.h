#pragma once
// Selected access-control lines kept for the control panel: the panel
// switches the buffer on with its "LogDetails" settings, hotlink protection
// appends its allow and deny lines, and the "logger" thread takes them out
// at the interval the panel chose. Disabled after every start.
#include <atomic>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <string>

// The settings of one "LogDetails" member or logger reply.
struct LogDetails {
  std::string log_level;
  std::string log_kind;
  int32_t log_interval = 0;
  int32_t log_max_lines = 0;
};

class PanelLogBuffer {
 public:
  static constexpr int32_t kMinInterval = 15;
  static constexpr int32_t kMaxInterval = 600;
  static constexpr int32_t kMaxLines = 1000;

  static PanelLogBuffer& Instance();
  PanelLogBuffer() = default;
  PanelLogBuffer(const PanelLogBuffer&) = delete;
  PanelLogBuffer& operator=(const PanelLogBuffer&) = delete;

  void ApplySettings(const LogDetails& settings);
  // Drops what is buffered and disables the buffer.
  void Clear();
  // "q <text>", or "qe <text>" for an error line, when the settings take it.
  // Callers test IsDisabled first and skip building the text.
  void Append(const std::string& text, bool error);
  bool IsDisabled() const { return level_.load() == 0 || kind_.load() == 0; }
  int32_t GetInterval() const { return interval_.load(); }
  // "Log":[...] with every buffered line, which leaves the buffer; true when
  // at least one line was written.
  bool ToJson(std::ostream& out);

  // Tests: the state behind the settings.
  int32_t GetLevel() const { return level_.load(); }
  int32_t GetKind() const { return kind_.load(); }
  size_t GetCapacity() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::string> lines_;
  size_t capacity_ = 1;
  // Read without the lock by the appending threads.
  std::atomic<int32_t> level_{0};  // 0 none, 1 error, 2 all
  std::atomic<int32_t> kind_{0};   // 0 none, 1 qorauth, 2 all
  std::atomic<int32_t> interval_{0};
};
