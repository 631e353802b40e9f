#pragma once
// Admits WHIP publishers (whipauth against the application's publish
// login, publishsign through the pay-per-publish service), queues each
// admitted offer to the WHIP working thread, and finds a session again by
// its resource for a DELETE. Called from the HTTP workers and the working
// thread; one mutex guards the resource table.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/seams/whip_sessions.h"
#include "core/server/requests_queue.h"

class InputWhipWebRTCSession;

using WhipSessionQueue = RequestsQueue<std::shared_ptr<InputWhipWebRTCSession>>;

class WhipSessionManager final : public IWhipSessions {
 public:
  // Resources alive at once; beyond it offers are refused (each holds an
  // offer and, with a companion, a media session).
  static constexpr size_t kMaxSessions = 1000;

  static WhipSessionManager& Instance();

  // The queue to the working thread (owned by the start table's run);
  // null refuses every offer.
  void SetSessionQueue(WhipSessionQueue* queue);

  std::shared_ptr<IWhipPublishSession> AuthorizePublish(const std::string& app, const std::string& stream,
                                                        const std::string& client_ip, const std::string& offer,
                                                        const std::string& publish_sign, const std::string& whip_auth,
                                                        const std::string& video_codecs) override;
  bool DeleteSession(const std::string& app, const std::string& stream, const std::string& whip_sign) override;

  // The working thread forgets a session that ended (refused, aborted).
  void Forget(const std::string& resource_path);
  // Sessions someone still holds (queued, waiting, published).
  size_t GetSessionCount() const;

 private:
  bool Admit(const std::shared_ptr<InputWhipWebRTCSession>& session);

  mutable std::mutex mutex_;
  WhipSessionQueue* queue_ = nullptr;
  std::map<std::string, std::weak_ptr<InputWhipWebRTCSession>> sessions_;
};
