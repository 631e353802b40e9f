#include "core/base/url_utils.h"

#include <algorithm>
#include <cctype>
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

namespace {

// "scheme:" at the start (RFC 3986 letters); its length without ':' or 0.
size_t SchemeLength(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// RFC 3986 section 5.2.4 on a path without query.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = std::string_view();
    } else {
      size_t end = input.find('/', input[0] == '/' ? 1 : 0);
      if (end == std::string_view::npos) end = input.size();
      output.append(input.substr(0, end));
      input.remove_prefix(end);
    }
  }
  return output;
}

// scheme://authority + path (dot segments removed) + query, no fragment.
std::string JoinResolved(std::string_view origin, std::string_view path_and_query) {
  const size_t hash = path_and_query.find('#');
  if (hash != std::string_view::npos) path_and_query = path_and_query.substr(0, hash);
  const size_t question = path_and_query.find('?');
  std::string_view path = path_and_query.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : path_and_query.substr(question);
  std::string result(origin);
  result += path.empty() ? std::string("/") : RemoveDotSegments(path);
  if (result.size() == origin.size() || result[origin.size()] != '/') result.insert(origin.size(), "/");
  result.append(query);
  return result;
}

// Splits an absolute "scheme://authority/path?query" at the path.
bool SplitOrigin(const std::string& url, std::string_view& origin, std::string_view& rest) {
  const size_t scheme = SchemeLength(url);
  if (scheme == 0 || url.compare(scheme, 3, "://") != 0) return false;
  const size_t end = url.find_first_of("/?#", scheme + 3);
  if (end == scheme + 3) return false;
  origin = std::string_view(url).substr(0, end == std::string::npos ? url.size() : end);
  rest = std::string_view(url).substr(origin.size());
  return true;
}

}  // namespace

std::string ResolveUrlReference(const std::string& base, const std::string& reference) {
  if (reference.empty()) return std::string();
  std::string_view origin, rest;
  const size_t scheme = SchemeLength(reference);
  if (scheme != 0) {
    // Absolute: only tidied (a scheme without "//" stays as it is).
    if (!SplitOrigin(reference, origin, rest)) return reference;
    return JoinResolved(origin, rest);
  }
  if (!SplitOrigin(base, origin, rest)) return std::string();
  if (reference.compare(0, 2, "//") == 0) {
    const std::string absolute = std::string(base, 0, SchemeLength(base) + 1) + reference;
    if (!SplitOrigin(absolute, origin, rest)) return std::string();
    return JoinResolved(origin, rest);
  }
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (reference[0] == '/') return JoinResolved(origin, reference);
  const size_t question = rest.find('?');
  const std::string_view base_path = rest.substr(0, question);
  if (reference[0] == '?') return JoinResolved(origin, std::string(base_path) + reference);
  if (reference[0] == '#') return JoinResolved(origin, rest);
  const size_t slash = base_path.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? std::string_view("/") : base_path.substr(0, slash + 1);
  return JoinResolved(origin, std::string(directory) + reference);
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
  // A view, not a copy: this runs several times per request.
  const std::string_view text = strip_query ? WithoutQuery(path) : std::string_view(path);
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
    case 7:
    case 14: {  // thumbnails, live and DVR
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

std::string_view WithoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

std::string StripQuery(const std::string& url) { return std::string(WithoutQuery(url)); }

std::string MaskUrlUserinfo(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t authority = scheme + 3;
  const size_t end = std::min(url.find('/', authority), url.size());
  const size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < authority) return url;
  return url.substr(0, authority) + "***" + url.substr(at);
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

std::string PrintableName(std::string_view name) {
  std::string shown(name);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return shown;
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
