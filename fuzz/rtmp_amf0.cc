// fuzz-links: tarvex_rtmp_amf0
// The AMF0 readers on untrusted message bodies: the skipper, the
// stream-title reader, each reader from every position, and URL splitting
// of the input read as text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "rtmp/amf0/amf0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SetLogLevel(-1);
    return true;
  }();
  (void)quiet;
  size_t position = 0;
  while (position < size && rtmp_skip_value(data, size, position)) {
  }
  std::string title, url;
  rtmp_read_stream_title(data, size, title, url);
  for (size_t at = 0; at < size && at < 64; ++at) {
    size_t p = at;
    std::string text;
    double number = 0;
    uint8_t byte = 0;
    uint32_t value = 0;
    bool end = false;
    rtmp_read_string(data, size, p, text);
    p = at;
    rtmp_read_number(data, size, p, number);
    p = at;
    rtmp_read_value(data, size, p, number);
    p = at;
    rtmp_read_bool(data, size, p, byte);
    p = at;
    rtmp_read_ecma_array_start(data, size, p, value);
    p = at;
    rtmp_read_raw_be_32bits(data, size, p, value);
    p = at;
    rtmp_read_property_name(data, size, p, text, end);
  }
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(static_cast<char>(data[i]));
    }
  }
  if (!part.empty()) parts.push_back(part);
  std::string host, app, stream;
  uint32_t port = 0;
  ParseRtmpUrl(parts, host, port, app, stream, 1935);
  return 0;
}
