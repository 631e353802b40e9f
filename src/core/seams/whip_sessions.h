#pragma once
// Implemented in src/whip (WhipSessionManager and its publish sessions).
// What the HTTP sessions need of WHIP ingest: admit an offer as a publish
// session that the WHIP working thread negotiates, read its answer once it
// is complete, and end a session by its resource.
#include <cstdint>
#include <memory>
#include <string>

// One WHIP publish session, shared between the HTTP worker that waits for
// its answer and the WHIP working thread that negotiates it.
class IWhipPublishSession {
 public:
  virtual ~IWhipPublishSession() = default;
  // The answer is known (possibly empty) or the session ended; set once.
  virtual bool IsComplete() const = 0;
  // The waiting client went away: the working thread drops the session.
  virtual void Abort() = 0;
  // Read only after IsComplete was seen true; empty when WHIP failed.
  virtual std::string GetAnswerSdp() const = 0;
  // The status of a session completed without an answer: 403 for a refused
  // publisher, 503 when nothing here can negotiate WebRTC at all.
  virtual uint16_t GetRefusalStatus() const { return 403; }
  // "/" app "/" stream "?whipsign=" and the session's sign.
  virtual std::string GetResourcePath() const = 0;
};

class IWhipSessions {
 public:
  // Null when the publisher is refused (the reason is logged).
  virtual std::shared_ptr<IWhipPublishSession> AuthorizePublish(const std::string& app, const std::string& stream,
                                                                const std::string& client_ip, const std::string& offer,
                                                                const std::string& publish_sign,
                                                                const std::string& whip_auth,
                                                                const std::string& video_codecs) = 0;
  // Ends the session of that resource; false when there is none.
  virtual bool DeleteSession(const std::string& app, const std::string& stream, const std::string& whip_sign) = 0;

 protected:
  ~IWhipSessions() = default;
};

// "/app/stream" of a WHIP target (query ignored); an empty application or
// stream is no resource at all. Both HTTP sessions split offers and
// deletions with it.
bool SplitWhipTarget(const std::string& target, std::string& app, std::string& stream);

// Installed by the top-level program when WHIP is on; null otherwise.
void SetWhipSessions(IWhipSessions* sessions);
IWhipSessions* GetWhipSessions();
