#include "panel/management_log_entry.h"

#include "core/base/log_files.h"

ManagementLogEntry::ManagementLogEntry() : AccessLogEntry(true) {}

ManagementLogEntry::~ManagementLogEntry() {
  if (GetStatus() != 0 && !GetClientIp().empty()) WriteManagementLogEntry(*this);
}
