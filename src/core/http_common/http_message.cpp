#include "core/http_common/http_message.h"

#include <strings.h>

const std::string_view kHttpHeaderNames[34] = {
    "",
    "Host",
    "Range",
    "Content-Type",
    "Content-Length",
    "Content-Range",
    "Server",
    "User-Agent",
    "X-Forwarded-For",
    "Connection",
    "Location",
    "Referer",
    "If-Modified-Since",
    "icy-br",
    "ice-audio-info",
    "icy-description",
    "icy-genre",
    "icy-name",
    "icy-private",
    "icy-pub",
    "icy-url",
    "icy-metaint",
    "icy-metadata",
    "Authorization",
    "Upgrade",
    "Sec-WebSocket-Key",
    "Sec-WebSocket-Protocol",
    "ice-name",
    "ice-public",
    "ice-url",
    "ice-genre",
    "ice-description",
    "Origin",
    "Keep-Alive",
};

int32_t FindHttpHeaderCode(const char* name, size_t length) {
  // Runs per header of every request and response: the length test rules
  // out nearly every entry before any letters are compared.
  for (int32_t code = kHttpHeaderHost; code <= kHttpHeaderOrigin; ++code) {
    const std::string_view known = kHttpHeaderNames[code];
    if (known.size() == length && strncasecmp(known.data(), name, length) == 0) return code;
  }
  return kHttpHeaderOther;
}

bool IsKeepAliveConnection(const HttpView& connection, uint16_t major, uint16_t minor) {
  if (connection.data != nullptr) {
    return connection.length == 10 && strncasecmp(connection.data, "Keep-Alive", 10) == 0;
  }
  return major == 1 && minor == 1;
}

bool IsHttpsUrl(std::string_view url) { return url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0; }
