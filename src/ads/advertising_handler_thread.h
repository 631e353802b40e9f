#pragma once
// The handler thread "advh": runs the rules manager's periodic work (the
// rules document by advertising_sync_interval, the session rules POSTs as
// requests queue up) until the server stops, and then lets go of every
// rule, session state and content, so none outlives it.
#include "core/server/server_thread.h"

class AdvertisingHandlerThread final : public ServerThread {
 public:
  explicit AdvertisingHandlerThread(Server* server) : ServerThread(server, std::string()) {}
  int Run() override;
};
