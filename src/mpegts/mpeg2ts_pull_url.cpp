#include "mpegts/mpeg2ts_pull_url.h"

#include "core/base/host_utils.h"

bool ParsePullUrl(const std::string& url, PullUrlParts& out) {
  size_t start;
  if (url.rfind("https://", 0) == 0) {
    out.tls = true;
    start = 8;
  } else if (url.rfind("http://", 0) == 0) {
    out.tls = false;
    start = 7;
  } else {
    return false;
  }
  const size_t slash = url.find('/', start);
  const std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  if (authority.empty()) return false;
  out.user.clear();
  out.password.clear();
  out.host.clear();
  if (!Utils::SplitHostName(authority, out.host, out.port, out.tls ? 443 : 80, &out.user, &out.password)) {
    return false;
  }
  out.path = slash == std::string::npos ? std::string() : url.substr(slash + 1);
  return true;
}

std::string MaskUrlCredentials(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find('/', start);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  const size_t user_end = colon != std::string::npos && colon < at ? colon : at;
  return url.substr(0, user_end) + ":***" + url.substr(at);
}

size_t FindHttpHeadEnd(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] != '\n') continue;
    if (data[i + 1] == '\n') return i + 2;
    if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return 0;
}
