#pragma once
// The record of one request to the local management API. Created enabled;
// when its last holder lets it go, an entry with a status and a client
// address becomes one line of the management access log.
#include "core/base/access_log_entry.h"

class ManagementLogEntry : public AccessLogEntry {
 public:
  ManagementLogEntry();
  ~ManagementLogEntry() override;
};
