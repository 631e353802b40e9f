#pragma once
// One H.264 or H.265 NAL unit header, checked against the header rules of
// each codec, and what the H.264/H.265 syntax parsers share: their result
// codes and the one-line log messages they write.
//
// A NalUnit points into the caller's bytes and owns nothing; it lives no
// longer than the buffer it was parsed from.
#include <atomic>
#include <cstddef>
#include <cstdint>

enum class NalUnitCodec : int { H264 = 0, H265 = 1 };

// Result of every syntax parser operation. Callers outside the parsers only
// test for Ok.
enum class SyntaxParseStatus : int { Ok = 0, Malformed = 1, Unsupported = 2 };

class NalUnit {
 public:
  // size: the bytes of the whole NAL unit (header included, no start code or
  // length prefix). False when the header breaks its codec's rules; the
  // record is then not to be used.
  bool Parse(NalUnitCodec codec, const uint8_t* data, uint64_t size);

  const uint8_t* data() const { return data_; }
  uint64_t header_size() const { return header_size_; }
  uint64_t payload_size() const { return payload_size_; }
  // The escaped payload the syntax parsers read.
  const uint8_t* payload() const { return data_ + header_size_; }
  int32_t ref_idc() const { return ref_idc_; }
  int32_t layer_id() const { return layer_id_; }
  int32_t temporal_id() const { return temporal_id_; }
  int32_t type() const { return type_; }
  bool is_access_unit_delimiter() const { return is_access_unit_delimiter_; }
  bool is_vcl_unit() const { return is_vcl_unit_; }
  bool is_coded_slice() const { return is_coded_slice_; }
  bool may_begin_access_unit() const { return may_begin_access_unit_; }

 private:
  bool ParseH264(const uint8_t* data, uint64_t size);
  bool ParseH265(const uint8_t* data, uint64_t size);

  const uint8_t* data_ = nullptr;
  uint64_t header_size_ = 0;
  uint64_t payload_size_ = 0;
  int32_t ref_idc_ = 0;
  int32_t layer_id_ = 0;
  int32_t temporal_id_ = 0;
  int32_t type_ = 0;
  bool is_access_unit_delimiter_ = false;
  bool is_vcl_unit_ = false;
  bool is_coded_slice_ = false;
  bool may_begin_access_unit_ = false;
};

// One log line under construction, written as a whole (LogDebug or
// LogError, "%s") when the object goes away. Text past the line's capacity
// is dropped. Build one only when it will be written (ParserDebugEnabled,
// or an error message): hostile streams fail on every unit.
class ParserLogMessage {
 public:
  enum Severity { kDebug, kError };
  explicit ParserLogMessage(Severity severity) : severity_(severity) {}
  ~ParserLogMessage();
  ParserLogMessage(const ParserLogMessage&) = delete;
  ParserLogMessage& operator=(const ParserLogMessage&) = delete;

  ParserLogMessage& operator<<(const char* text);
  ParserLogMessage& operator<<(int64_t value);
  ParserLogMessage& operator<<(int32_t value) { return *this << static_cast<int64_t>(value); }
  ParserLogMessage& operator<<(uint32_t value) { return *this << static_cast<int64_t>(value); }
  ParserLogMessage& operator<<(uint64_t value);
  ParserLogMessage& operator<<(const void* address);
  // Lowercase hexadecimal, no leading zeros.
  ParserLogMessage& Hex(uint64_t value);

 private:
  Severity severity_;
  size_t length_ = 0;
  char text_[256] = {};
};

// Whether debug-level parser messages are written at all.
bool ParserDebugEnabled();

// The once-per-process switch of a "not supported" message site: true the
// first time. A race may repeat the message, never corrupt anything.
inline bool FirstReport(std::atomic<bool>& reported) {
  return !reported.exchange(true, std::memory_order_relaxed);
}
