#include "core/base/url_utils.h"

#include <filesystem>
#include <system_error>

namespace Utils {

bool SplitUrl(const std::string& url, std::string& scheme, std::string& host, std::string& path,
              const std::string& default_scheme, bool host_only) {
  if (url.empty()) return false;
  size_t start = 0;
  const size_t separator = url.find("://");
  if (separator != std::string::npos && separator > 0) {
    scheme = url.substr(0, separator);
    start = separator + 3;
  } else {
    if (default_scheme.empty()) return false;
    scheme = default_scheme;
  }
  const size_t slash = url.find('/', start);
  if (slash == std::string::npos) {
    if (!host_only) return false;
    host = url.substr(start);
    path.clear();
    return true;
  }
  host = url.substr(start, slash - start);
  path = url.substr(slash);
  return true;
}

bool SplitStreamUrl(const std::string& url, std::vector<std::string>& parts) {
  std::string scheme, host, path, application, stream;
  if (!SplitUrl(url, scheme, host, path, std::string(), true)) return false;
  if (!path.empty() && path != "/" && !SplitStreamPath(9, path, application, stream, nullptr, false, true)) {
    return false;
  }
  parts.push_back(scheme);
  parts.push_back(host);
  parts.push_back(application);
  parts.push_back(stream);
  return true;
}

bool SplitStreamPath(int32_t session_type, const std::string& path, std::string& application, std::string& stream,
                     std::string* file, bool strip_query, bool application_only) {
  if (path.empty() || path[0] != '/') return false;
  if (!application_only && path.size() < 4) return false;
  const std::string text = strip_query ? StripQuery(path) : path;
  const size_t s = text.find('/', 1);
  if (s == std::string::npos) {
    if (!application_only) return false;
    application = text.substr(1);
    stream.clear();
    return true;
  }
  application = text.substr(1, s - 1);
  switch (session_type) {
    case 2:   // PD
    case 8:   // RTMP
    case 9:   // RTSP
    case 10:  // KWIQ
    case 11:  // SRT
    case 13:  // WHIP
      stream = text.substr(s + 1);
      return true;
    case 3: {  // Smooth
      size_t q = text.find("/QualityLevels(");
      if (q == std::string::npos) q = text.find("/Manifest");
      if (q == std::string::npos || q <= s) return false;
      stream = text.substr(s + 1, q - s - 1);
      return true;
    }
    case 0:
    case 1:
    case 4:
    case 5:
    case 6:
    case 7: {
      const size_t l = text.rfind('/');
      if (l == s) {
        stream = text.substr(s + 1);
      } else {
        stream = text.substr(s + 1, l - s - 1);
        if (file != nullptr) *file = text.substr(l + 1);
      }
      return true;
    }
    default:  // advertisements and unknown types
      return false;
  }
}

std::string StripQuery(const std::string& url) {
  const size_t q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q);
}

std::pair<std::string, std::string> SplitAppStream(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return {text, std::string()};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

bool SplitAppStream(const std::string& text, std::string& application, std::string& stream) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  application = text.substr(0, slash);
  stream = text.substr(slash + 1);
  return true;
}

std::string FirstPathSegment(const std::string& path) {
  if (path.size() < 2) return std::string();
  const size_t slash = path.find('/', 1);
  if (slash == std::string::npos) return std::string();
  const size_t start = path[0] == '/' ? 1 : 0;
  return path.substr(start, slash - start);
}

void SanitizePath(std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start == 2 && path.compare(start, 2, "..") == 0) {
      path.erase(start, 1);
      --end;
    }
    start = end + 1;
  }
}

void InsertBeforeExtension(std::string& name, const char* suffix) {
  if (suffix == nullptr || suffix[0] == '\0') return;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    name.append(suffix);
  } else {
    name.insert(dot, suffix);
  }
}

bool IsSafePathName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (segment.empty() || segment == "..") return false;
    for (unsigned char c : segment) {
      if (c < 0x20 || c == 0x7F || c == '\\') return false;
    }
    if (end == name.size()) return true;
    start = end + 1;
  }
}

bool IsPathUnderRoot(const std::string& root, const std::string& path) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::weakly_canonical(root, error);
  if (error || base.empty()) return false;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) return false;
  // Compare whole components: "/data/cache2" is not under "/data/cache".
  auto b = base.begin();
  auto r = resolved.begin();
  for (; b != base.end(); ++b, ++r) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator of root
    if (r == resolved.end() || *b != *r) return false;
  }
  return true;
}

}  // namespace Utils
