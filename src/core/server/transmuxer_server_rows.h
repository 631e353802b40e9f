#pragma once
// The transmuxer's rows of the start table: the step that opens the
// server's transmux queue (transmuxer_threads x 2000) and lets VOD packaging
// make what its threads share, then the "tmux" 1..N threads, the first of
// which expires what they share.
#include <functional>
#include <memory>

#include "core/server/transmuxer_thread.h"

class ServerStartTable;
class StartContext;

struct TransmuxerRowsSetup {
  // At the queue step, after the queue exists: the shared state of the
  // file work (the playlist-structure cache). False ends start-up.
  std::function<bool(StartContext&)> prepare;
  // The file work of one thread.
  std::function<std::unique_ptr<ITransmuxFileWork>(StartContext&, TransmuxerThread&)> make_work;
  // Where the threads ask about keys (not owned; null: nothing protected).
  IVodDrm* drm = nullptr;
};

void AddTransmuxerServerRows(ServerStartTable& table, TransmuxerRowsSetup setup);
