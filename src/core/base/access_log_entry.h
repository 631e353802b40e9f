#pragma once
// The record of one HTTP request for the access log. Each HTTP session (and
// each HTTP/2 stream reply) owns one and reuses it across kept-alive
// requests; the management API derives its own entry from it. Used by one
// thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

class AccessLogEntry {
 public:
  // enabled: access logging was on when the entry was made. A disabled
  // entry keeps only its status and byte counters.
  explicit AccessLogEntry(bool enabled);
  virtual ~AccessLogEntry();

  void SetClientIp(const std::string& ip);
  void SetRequestLine(const char* data, size_t length);
  void SetUserAgent(const char* data, size_t length);
  void SetReferer(const char* data, size_t length);
  void SetStatus(int32_t status) { status_ = status; }
  void AddBytesReceived(uint32_t count) { bytes_received_ += count; }
  void AddBytesSent(uint32_t count) { bytes_sent_ += count; }

  // Stamps the start time (when enabled): the request has begun to arrive.
  void MarkStarted();
  // Stamps the finish time (when enabled) and returns it; 0 when disabled.
  uint64_t MarkFinished();
  // Sets both stamps at once, for an entry carried over from another record
  // (microseconds since 1970; 0 = not stamped). Ignored when disabled.
  void SetTimes(uint64_t start_us, uint64_t finish_us);
  // Marks the request over and stamps its finish time.
  void Finish();
  // Over, answered and with a client address: worth a log line.
  bool IsComplete() const;
  // Back to empty for the next request; the enabled flag stays.
  void Reset();

  // Microseconds from start to finish; 0 when either is missing or the wall
  // clock went back in between.
  uint64_t Duration() const;
  uint64_t BytesReceived() const { return bytes_received_; }
  uint64_t BytesSent() const { return bytes_sent_; }

  bool IsEnabled() const { return enabled_; }
  const std::string& GetClientIp() const { return client_ip_; }
  const std::string& GetRequestLine() const { return request_line_; }
  const std::string& GetUserAgent() const { return user_agent_; }
  const std::string& GetReferer() const { return referer_; }
  int32_t GetStatus() const { return status_; }
  uint64_t GetStartTime() const { return start_time_; }
  uint64_t GetFinishTime() const { return finish_time_; }

 private:
  std::string client_ip_;
  std::string request_line_;
  std::string user_agent_;
  std::string referer_;
  int32_t status_ = 0;
  bool complete_ = false;
  bool enabled_;
  uint64_t bytes_received_ = 0;
  uint64_t bytes_sent_ = 0;
  uint64_t start_time_ = 0;   // microseconds since 1970; 0 = not stamped
  uint64_t finish_time_ = 0;  // microseconds since 1970; 0 = not stamped
};
