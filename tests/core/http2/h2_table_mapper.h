#pragma once
// HTTP/2 tests route with the HTTP/1.x tests' table mapper.
#include "core/http/client_session_harness.h"

namespace h2seam {
using sessiontest::TableMapper;
}  // namespace h2seam
