#include "core/http_common/http_header_writers.h"

#include <charconv>

#include "core/base/config.h"
#include "core/http_common/http_helpers.h"
#include "core/http_common/http_status.h"

void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(value);
  out.append("\r\n", 2);
}

void AppendHeaderLine(std::string& out, std::string_view name, uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  AppendHeaderLine(out, name, std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

void AppendStatusLine(std::string& out, uint16_t status) { AppendHeaderLine(out, "HTTP/1.1 ", HttpStatusText(status)); }

void AppendDateLine(std::string& out, time_t now) {
  // Every answer carries the date: formatting it once per second and
  // thread keeps the clock and the formatter off the per-request path.
  struct CachedDate {
    time_t second = -1;
    char text[64] = {};
    size_t length = 0;
  };
  thread_local CachedDate cached;
  if (now == 0) now = time(nullptr);
  if (now != cached.second) {
    const std::string text = FormatHttpDate(now);
    cached.length = text.copy(cached.text, sizeof(cached.text));
    cached.second = now;
  }
  AppendHeaderLine(out, "Date: ", std::string_view(cached.text, cached.length));
}

void AppendServerLine(std::string& out) { AppendHeaderLine(out, "Server: ", GetServerName()); }

void WriteCorsHeaders(std::string& out, const char* origin, size_t origin_length) {
  const Config& config = GetConfig();
  bool is_list = false;
  const std::string& allow_origin = config.MatchAllowedOrigin(origin, origin_length, is_list);
  if (!allow_origin.empty()) AppendHeaderLine(out, "Access-Control-Allow-Origin: ", allow_origin);
  if (is_list) out.append("Vary: Origin\r\n");
  const std::string& credentials = config.GetAccessControlAllowCredentials();
  if (!credentials.empty()) AppendHeaderLine(out, "Access-Control-Allow-Credentials: ", credentials);
  const std::string& headers = config.GetAccessControlAllowHeaders();
  if (!headers.empty()) AppendHeaderLine(out, "Access-Control-Allow-Headers: ", headers);
  const std::string& expose = config.GetAccessControlExposeHeaders();
  if (!expose.empty()) AppendHeaderLine(out, "Access-Control-Expose-Headers: ", expose);
}

void WriteConnectionHeader(std::string& out, bool keep_alive) {
  out.append(keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n");
}
