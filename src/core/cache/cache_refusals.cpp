#include "core/cache/cache_refusals.h"

std::string_view CacheRefusals::StreamOf(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(0, slash);
}

CacheRefusals& CacheRefusals::Live() {
  static CacheRefusals refusals;
  return refusals;
}

CacheRefusals& CacheRefusals::EarlyEvictions() {
  static CacheRefusals evictions;
  return evictions;
}
