#pragma once
// A viewer session's question for its advertisement rules, as it travels to
// the operator's session handler and back, and what sessions report about
// the advertisements they showed.
//
// The session fills a request and hands it over; from then on only the
// manager writes it. The manager sets the rules before it stores the state
// (release), so a session that reads state 0 (acquire) may read the rules.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ads/advertising_rules.h"

enum AdvertisingRulesRequestState : int {
  kAdvertisingRequestDone = 0,     // rules are valid
  kAdvertisingRequestPending = 1,  // wait for the session's observer call
  kAdvertisingRequestFailed = 2,   // failed or not answered
};

struct AdvertisingRulesRequest {
  uint32_t session_id = 0;
  uint32_t protocol = 0;  // one AdvertisingProtocol bit
  std::string app;
  std::string stream;
  std::string user;
  std::string client_ip;
  std::string user_agent;
  uint64_t stream_time = 0;  // seconds the session's stream has played
  uint32_t time_sync_mask = kAdvertisingTimeGmt | kAdvertisingTimeStream;
  std::atomic<int> state{kAdvertisingRequestFailed};
  // The main rules that match, then the session's own.
  std::vector<AdvertisingRulePtr> rules;
};

using AdvertisingRulesRequestPtr = std::shared_ptr<AdvertisingRulesRequest>;

// One advertisement a session showed.
struct AdvertisingView {
  std::string rule_id;
  std::string content_id;
  std::string uri;
};

// What the next POST tells the session handler about a session.
struct AdvertisingSessionInfo {
  std::string app;
  std::string stream;
  std::string user;
  std::string client_ip;
  std::string user_agent;
  std::vector<AdvertisingView> views;
  bool active = true;
};

// One session's entry of a session handler reply.
struct AdvertisingSessionRules {
  std::vector<std::string> rule_ids;
  int request_interval = -1;  // -1: the reply gives none
};
