#include <cstring>
#include <sstream>

#include "core/base/host_utils.h"
#include "core/base/logger.h"
#include "rtmp/amf0/amf0.h"

namespace {

constexpr int kMaxSkipDepth = 10;
constexpr uint32_t kMaxSkipArrayCount = 10000;
constexpr uint32_t kMaxSkipValues = 100000;

size_t Left(size_t size, size_t position) { return position < size ? size - position : 0; }

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

double ReadDouble(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

bool SkipValue(const uint8_t* buffer, size_t size, size_t& position, int depth, uint32_t& seen);

// Properties until 00 00 09 (consumed).
bool SkipProperties(const uint8_t* buffer, size_t size, size_t& position, int depth, uint32_t& seen) {
  while (true) {
    if (seen > kMaxSkipValues || Left(size, position) < 3) return false;
    const uint16_t length = Read16(buffer + position);
    if (length == 0) {
      if (buffer[position + 2] != kAmf0ObjectEnd) return false;
      position += 3;
      return true;
    }
    if (Left(size, position + 2) < length) return false;
    position += 2 + length;
    ++seen;
    if (!SkipValue(buffer, size, position, depth + 1, seen)) return false;
  }
}

bool SkipValue(const uint8_t* buffer, size_t size, size_t& position, int depth, uint32_t& seen) {
  if (depth > kMaxSkipDepth || seen > kMaxSkipValues || position >= size) return false;
  const uint8_t marker = buffer[position];
  const size_t left = size - position - 1;
  switch (marker) {
    case kAmf0Number:
      if (left < 8) return false;
      position += 9;
      ++seen;
      return true;
    case kAmf0Boolean:
      if (left < 1) return false;
      position += 2;
      ++seen;
      return true;
    case kAmf0String: {
      if (left < 2) return false;
      const uint16_t length = Read16(buffer + position + 1);
      if (left - 2 < length) return false;
      position += 3 + length;
      ++seen;
      return true;
    }
    case kAmf0Null:
      position += 1;
      ++seen;
      return true;
    case kAmf0Object: {
      size_t at = position + 1;
      if (!SkipProperties(buffer, size, at, depth, seen)) return false;
      position = at;
      return true;
    }
    case kAmf0EcmaArray: {
      if (left < 4 || Read32(buffer + position + 1) > kMaxSkipArrayCount) return false;
      size_t at = position + 5;
      if (!SkipProperties(buffer, size, at, depth, seen)) return false;
      position = at;
      return true;
    }
    case kAmf0StrictArray: {
      if (left < 4) return false;
      const uint32_t count = Read32(buffer + position + 1);
      if (count > kMaxSkipArrayCount) return false;
      size_t at = position + 5;
      for (uint32_t i = 0; i < count; ++i) {
        ++seen;
        if (!SkipValue(buffer, size, at, depth + 1, seen)) return false;
      }
      position = at;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool rtmp_read_string(const uint8_t* buffer, size_t size, size_t& position, std::string& out) {
  const size_t left = Left(size, position);
  if (left < 3) {
    LogError("rtmp_read_string buffer too small[%d]", static_cast<int>(left));
    return false;
  }
  if (buffer[position] != kAmf0String) {
    LogError("rtmp_read_string buffer not string[%d]", buffer[position]);
    return false;
  }
  const uint16_t length = Read16(buffer + position + 1);
  if (left - 3 < length) return false;
  out.assign(reinterpret_cast<const char*>(buffer + position + 3), length);
  position += 3 + length;
  return true;
}

bool rtmp_read_number(const uint8_t* buffer, size_t size, size_t& position, double& out) {
  const size_t left = Left(size, position);
  if (left < 9) {
    LogError("rtmp_read_number buffer too small[%d]", static_cast<int>(left));
    return false;
  }
  if (buffer[position] != kAmf0Number) {
    LogError("rtmp_read_number buffer not number[%d]", buffer[position]);
    return false;
  }
  out = ReadDouble(buffer + position + 1);
  position += 9;
  return true;
}

bool rtmp_read_value(const uint8_t* buffer, size_t size, size_t& position, double& out) {
  if (position >= size) return false;
  if (buffer[position] == kAmf0Number) return rtmp_read_number(buffer, size, position, out);
  if (buffer[position] != kAmf0String) return false;
  std::string text;
  if (!rtmp_read_string(buffer, size, position, text)) return false;
  std::istringstream input(text);
  double value;
  if (input >> value) out = value;
  return true;
}

bool rtmp_read_bool(const uint8_t* buffer, size_t size, size_t& position, uint8_t& out) {
  if (Left(size, position) < 2) return false;
  if (buffer[position] != kAmf0Boolean) {
    LogError("rtmp_read_number buffer not bool[%d]", buffer[position]);
    return false;
  }
  out = buffer[position + 1];
  position += 2;
  return true;
}

bool rtmp_read_byte(const uint8_t* buffer, size_t size, size_t& position, uint8_t& out) {
  if (position >= size) return false;
  out = buffer[position++];
  return true;
}

bool rtmp_check_marker(const uint8_t* buffer, size_t size, size_t& position, uint8_t marker, bool peek) {
  if (position >= size || buffer[position] != marker) return false;
  if (!peek) ++position;
  return true;
}

bool rtmp_read_null(const uint8_t* buffer, size_t size, size_t& position) {
  return rtmp_check_marker(buffer, size, position, kAmf0Null, false);
}

bool rtmp_read_object_start(const uint8_t* buffer, size_t size, size_t& position) {
  return rtmp_check_marker(buffer, size, position, kAmf0Object, false);
}

bool rtmp_read_object_end(const uint8_t* buffer, size_t size, size_t& position) {
  return rtmp_check_marker(buffer, size, position, kAmf0ObjectEnd, false);
}

bool rtmp_read_ecma_array_start(const uint8_t* buffer, size_t size, size_t& position, uint32_t& count) {
  if (Left(size, position) < 5 || buffer[position] != kAmf0EcmaArray) return false;
  count = Read32(buffer + position + 1);
  position += 5;
  return true;
}

bool rtmp_read_raw_be_32bits(const uint8_t* buffer, size_t size, size_t& position, uint32_t& value) {
  const size_t left = Left(size, position);
  if (left < 4) {
    LogError("rtmp_read_raw_be_32bits buffer too small[%d]", static_cast<int>(left));
    return false;
  }
  value = Read32(buffer + position);
  position += 4;
  return true;
}

bool rtmp_read_property_name(const uint8_t* buffer, size_t size, size_t& position, std::string& name, bool& end) {
  const size_t left = Left(size, position);
  if (left < 3) return false;
  const uint16_t length = Read16(buffer + position);
  if (length == 0) {
    if (buffer[position + 2] != kAmf0ObjectEnd) return false;
    end = true;
    position += 3;
    return true;
  }
  if (left - 2 < length) return false;
  end = false;
  name.assign(reinterpret_cast<const char*>(buffer + position + 2), length);
  position += 2 + length;
  return true;
}

bool rtmp_skip_value(const uint8_t* buffer, size_t size, size_t& position) {
  uint32_t seen = 0;
  size_t at = position;
  if (!SkipValue(buffer, size, at, 0, seen)) return false;
  position = at;
  return true;
}

bool rtmp_read_stream_title(const uint8_t* buffer, size_t size, std::string& title, std::string& url) {
  title.clear();
  url.clear();
  size_t position = 0;
  std::string handler;
  if (!rtmp_read_string(buffer, size, position, handler)) return false;
  uint32_t count = 0;
  if (!rtmp_read_object_start(buffer, size, position) &&
      !rtmp_read_ecma_array_start(buffer, size, position, count)) {
    return false;
  }
  bool found = false;
  // Each property costs at least three bytes, so the walk ends with the body.
  while (true) {
    std::string name;
    bool end = false;
    if (!rtmp_read_property_name(buffer, size, position, name, end)) return false;
    if (end) return found;
    if (name == "StreamTitle" || name == "StreamUrl") {
      if (!rtmp_read_string(buffer, size, position, name == "StreamTitle" ? title : url)) return false;
      found = true;
    } else if (!rtmp_skip_value(buffer, size, position)) {
      return false;
    }
  }
}

void ParseRtmpUrl(const std::vector<std::string>& parts, std::string& host, uint32_t& port, std::string& app,
                  std::string& stream, uint32_t default_port) {
  host.clear();
  app.clear();
  stream.clear();
  port = default_port;
  if (parts.size() < 2) return;
  if (!Utils::SplitHostName(parts[1], host, port, default_port)) {
    host = parts[1];
    port = default_port;
  }
  if (parts.size() < 3) return;
  app = parts[2];
  size_t first = 3;
  if (parts.size() >= 5 && parts[3].rfind("mp4:", 0) != 0) {
    app += "/" + parts[3];
    first = 4;
  }
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) stream += "/";
    stream += parts[i];
  }
}
