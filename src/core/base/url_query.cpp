#include "core/base/url_query.h"

#include <ostream>

void AppendQueryParams(std::ostream& out, std::string_view query, bool has_query, bool xml) {
  if (query.empty()) return;
  if (!has_query) {
    out << '?';
  } else {
    out << (xml ? "&amp;" : "&");
  }
  out << query;
}
