#include "core/base/url_query.h"

#include <ostream>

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
