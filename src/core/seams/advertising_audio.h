#pragma once
// Implemented in src/ads (AdvertisingAudioInsertion); the users are the
// continuous Icecast responses of the HTTP/1.x sessions. A response asks
// for its viewer's rules (the operator's session handler may answer them
// later, reported through the worker's rules observers), then places the
// breaks of those rules in windows of its stream time and of UTC, and plays
// each due break's content through a BaseReader in place of live audio.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/seams/advertising_insertion.h"

// A viewer's rules request as a response sees it.
class IAdvertisingRulesAnswer {
 public:
  enum State : int { kAnswered = 0, kPending = 1, kFailed = 2 };
  virtual ~IAdvertisingRulesAnswer() = default;
  // kPending until the session handler has answered or failed.
  virtual int GetState() const = 0;
};

struct AdvertisingRulesQuery {
  uint32_t session_id = 0;
  uint32_t protocol = 0;  // the rules' protocol bit (128 Icecast)
  std::string app;
  std::string stream;
  std::string user;
  std::string client_ip;
  std::string user_agent;
  uint64_t stream_time = 0;  // seconds scheduled so far
};

// One break of a response's schedule; content is its group's first
// variant (null for a group without contents).
struct AudioAdBreak {
  uint64_t time = 0;  // seconds of stream time
  std::shared_ptr<IAdvertisingInlineContent> content;
  int32_t wait = 0;  // seconds to wait for a content still loading
  bool stop_on_error = false;
  // Names the break in the advertisement log; its flag says it was logged.
  std::shared_ptr<AdvertisingLoggerInfo> logger_info;
};

class IAdvertisingAudioInsertion {
 public:
  // Submits the request; the answer's state says whether its rules are
  // there, to be waited for, or not to be had.
  virtual std::shared_ptr<IAdvertisingRulesAnswer> RequestRules(const AdvertisingRulesQuery& query) = 0;
  // Adds the breaks of an answered request's rules in the stream-time
  // window [s0, s1) and the UTC window [u0, u1) (seconds), base the UTC
  // second of stream time 0, keeping out ordered by time. session_id 0:
  // the given rules only, without the viewer's own.
  virtual void AddScheduledBreaks(std::vector<AudioAdBreak>& out, const IAdvertisingRulesAnswer& rules, uint64_t s0,
                                  uint64_t s1, uint64_t u0, uint64_t u1, uint64_t base, uint32_t session_id) = 0;

 protected:
  ~IAdvertisingAudioInsertion() = default;
};

// Installed once before the workers start; null (the default) leaves the
// Icecast responses without advertisements.
void SetAdvertisingAudioInsertion(IAdvertisingAudioInsertion* insertion);
IAdvertisingAudioInsertion* FindAdvertisingAudioInsertion();
