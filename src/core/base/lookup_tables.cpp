#include "core/base/lookup_tables.h"

static_assert(kManagementPathCount == 29);
static_assert(sizeof(kUserAgentDeviceKeywords) / sizeof(kUserAgentDeviceKeywords[0]) == kUserAgentDeviceCount);
static_assert(sizeof(kUserAgentPlayerKeywords) / sizeof(kUserAgentPlayerKeywords[0]) == kUserAgentPlayerCount);

const ManagementPath* FindManagementPath(std::string_view path, std::string_view* parameter,
                                         bool* subpath) {
  std::string_view rest;
  bool is_subpath = false;
  const ManagementPath* found = nullptr;
  for (const ManagementPath& row : kManagementPaths) {
    if (row.match == ManagementMatch::kExact && path == row.path) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) {
    for (const ManagementPath& row : kManagementPaths) {
      if (path.size() < row.path.size() || path.compare(0, row.path.size(), row.path) != 0) continue;
      std::string_view tail = path.substr(row.path.size());
      if (row.match == ManagementMatch::kPrefix) {
        found = &row;
        rest = tail;
        break;
      }
      if (row.subpath_methods != 0 && tail.size() > 1 && tail[0] == '/') {
        found = &row;
        rest = tail.substr(1);
        is_subpath = true;
        break;
      }
    }
  }
  if (parameter != nullptr) *parameter = rest;
  if (subpath != nullptr) *subpath = is_subpath;
  return found;
}
