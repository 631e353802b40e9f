// fuzz-links: tarvex_core
// HTTP/1.x responses of origins and key servers, fed to the response parser
// in the fragments the input chooses, then the end of input; with and without
// body accumulation (chunked bodies are decoded and capped).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/http_common/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: body accumulation (bit 0) and the fragment length (the rest).
  const bool accumulate = data[0] & 1;
  const size_t fragment = 1 + (data[0] >> 1);
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  HttpResponseParser parser;
  parser.Reset();
  parser.SetAccumulateBody(accumulate);
  bool ok = true;
  for (size_t offset = 0; ok && offset < length; offset += fragment) {
    ok = parser.Parse(text + offset, std::min(fragment, length - offset), true);
  }
  if (ok) parser.Parse(text + length, 0, true);
  uint64_t content_length = 0;
  parser.GetContentLength(content_length);
  parser.GetContentType("application/octet-stream");
  parser.GetContentRange();
  parser.GetConnectionHeader();
  parser.IsChunked();
  parser.IsKeepAlive();
  // The body as the callers read it.
  const char* body = parser.GetBody();
  const uint64_t body_length = parser.GetBodyLength();
  volatile uint8_t sum = 0;
  if (body != nullptr) {
    for (uint64_t i = 0; i < body_length; ++i) sum = sum + static_cast<uint8_t>(body[i]);
  }
  return 0;
}
