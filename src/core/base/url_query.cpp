#include "core/base/url_query.h"

#include <ostream>
#include <string>

namespace {

std::string_view Separator(bool has_query, bool xml) {
  if (!has_query) return "?";
  return xml ? "&amp;" : "&";
}

}  // namespace

void AppendQueryParams(std::ostream& out, std::string_view query, bool has_query, bool xml) {
  if (query.empty()) return;
  out << Separator(has_query, xml) << query;
}

void AppendQueryParams(std::string& out, std::string_view query, bool has_query, bool xml) {
  if (query.empty()) return;
  out.append(Separator(has_query, xml));
  out.append(query);
}

std::string GetUrlParameter(const std::string& url, const std::string& name) {
  const size_t question = url.find('?');
  if (question == std::string::npos || name.empty()) return std::string();
  size_t at = question + 1;
  while (at <= url.size()) {
    size_t end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    if (end - at > name.size() && url.compare(at, name.size(), name) == 0 && url[at + name.size()] == '=') {
      const size_t value = at + name.size() + 1;
      return url.substr(value, end - value);
    }
    at = end + 1;
  }
  return std::string();
}

std::string GetQueryString(const std::string& url) {
  const size_t question = url.find('?');
  return question == std::string::npos ? std::string() : url.substr(question + 1);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t percent = text.find('%', at);
    if (percent == std::string_view::npos) {
      decoded.append(text.substr(at));
      break;
    }
    decoded.append(text.substr(at, percent - at));
    if (text.size() - percent < 3) return std::string();
    const int high = HexValue(text[percent + 1]);
    const int low = HexValue(text[percent + 2]);
    if (high < 0 || low < 0) return std::string();
    decoded.push_back(static_cast<char>(high * 16 + low));
    at = percent + 3;
  }
  return decoded;
}
