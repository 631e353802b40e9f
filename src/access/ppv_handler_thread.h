#pragma once
// "ppvh": reports the pay-per-view viewers to the billing API every
// ApiSyncInterval seconds and installs the deny list it answers with.
#include <cstddef>
#include <string>

#include "core/server/server_thread.h"

class PPVApiManager;

class PPVHandlerThread : public ServerThread {
 public:
  // Replies longer than this fail the exchange.
  static constexpr size_t kReplyLimit = 2097152;
  // The longest single sleep, so a changed interval or a removed URL is
  // seen in time.
  static constexpr int kMaxSleepSeconds = 30;

  PPVHandlerThread(Server* server, PPVApiManager& manager);

  int Run() override;

  // One report and answer against the manager's URL; false when the
  // exchange failed (logged). server_id names this server in the report.
  static bool SyncOnce(PPVApiManager& manager, const std::string& server_id);

 private:
  PPVApiManager& manager_;
};
