#pragma once
// The HTTP workers in the server's start table.
#include <functional>

#include "core/http/worker_thread.h"

class ServerStartTable;
class StartContext;

// Thread row 18: worker_threads WorkerThreads "work1".."workN", started
// before every other thread, each given the server's accepted-clients
// queue and the shared objects that shared returns (made by the top-level
// program, which knows where each lives). Also warns at start-up that
// ssl_http2_enabled has no effect while no HTTP/2 session exists.
void AddWorkerServerRows(ServerStartTable& table, std::function<WorkerSharedObjects(StartContext&)> shared);
