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
