#pragma once
// "payperpublish": asks the outside authorisation service about the
// publishers PayPerPublishManager has queued, optionally gathering them for
// auth_group_interval seconds into one POST, and hands the decisions back to
// the manager. A service that cannot be asked or answers badly leaves each
// publisher to its application's allow_by_default.
//
// The thread waits for requests rather than polling the exit flag: the
// server interrupts it on stop, and only that interruption ends the loop.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "access/pay_per_publish_manager.h"
#include "core/server/server_thread.h"

class PayPerPublishThread : public ServerThread {
 public:
  using Batch = std::vector<PayPerPublishAuthRequest>;
  using Decisions = std::map<uint64_t, bool>;

  // Replies longer than this are a failed exchange.
  static constexpr size_t kReplyLimit = 1048576;

  explicit PayPerPublishThread(Server* server, PayPerPublishManager& manager = PayPerPublishManager::Instance());

  int Run() override;

  // {"PublishAuthRequest":[{"seq":..,"id":"..","ip":"..","stream":".."},..]}
  static std::string BuildAuthRequestBody(const Batch& batch);
  // The decisions of a "PublishAuthResponse" answer; every request it does
  // not decide falls back to its allow_by_default.
  static Decisions ProcessAuthResponse(const std::string& body, const Batch& batch);
  // Posts the batch to url and reads the decisions (allow_by_default for
  // every request when the exchange fails).
  static Decisions SendAuthRequests(const std::string& url, const Batch& batch);
  static Decisions FailAuthRequests(const Batch& batch);

 private:
  void HandleBatch(Batch& batch);

  PayPerPublishManager& manager_;
};
