#include "core/http/session_chunklist_request.h"

// Out of line: the advertising types stay incomplete for every includer.
SessionChunklistRequest::SessionChunklistRequest() = default;
SessionChunklistRequest::~SessionChunklistRequest() = default;
