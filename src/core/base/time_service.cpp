#include "core/base/time_service.h"

#include <ctime>

int64_t TimeService::Now() { return static_cast<int64_t>(std::time(nullptr)); }
