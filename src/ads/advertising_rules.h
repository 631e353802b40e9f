#pragma once
// The advertisement rules document and what it is read into: the contents
// by id, the rules by id with their content groups, and the settings of the
// session rules API. Reading never loads a content and never touches the
// rules manager, so a document can be read into fresh maps anywhere.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ads/advertising_content.h"
#include "core/seams/advertising_sessions.h"

struct json_object;

// A field added here must also be copied where the schedule copies a group
// for a break (AdvertisingRulesManager::AppendGroups).
struct AdvertisingContentGroup {
  std::vector<AdvertisingContentPtr> contents;  // played one after the other
  bool onerror_stop = false;
  int wait = 0;
  std::shared_ptr<AdvertisingLoggerInfo> logger_info;
  int splice_event_id = 0;
  bool break_on_splice_in = false;
};

enum AdvertisingProtocol : uint32_t {
  kAdvertisingHls = 1,
  kAdvertisingRtmp = 32,
  kAdvertisingIcecast = 128,
  kAdvertisingKwiq = 1024,
};

enum AdvertisingRuleType : int {
  kAdvertisingRuleAny = 0,
  kAdvertisingRuleApp = 1,
  kAdvertisingRuleStreams = 2,
  kAdvertisingRuleSession = 3,
};

enum AdvertisingTimeSync : int {
  kAdvertisingTimeGmt = 1,
  kAdvertisingTimeStream = 2,
  kAdvertisingTimeScte35 = 4,
};

// Never changed once read: shared by every reader without a lock.
struct AdvertisingRule {
  std::string id;
  uint32_t protocols = 0;
  std::vector<std::string> users;
  int type = kAdvertisingRuleAny;
  std::string app;
  std::set<std::string> streams;
  int time_sync = kAdvertisingTimeStream;
  uint64_t time_offset = 0;
  uint32_t time_interval = 0;
  std::vector<AdvertisingContentGroup> contents;
};

using AdvertisingRulePtr = std::shared_ptr<const AdvertisingRule>;
using AdvertisingRulesMap = std::map<std::string, AdvertisingRulePtr>;
using AdvertisingContentsMap = std::map<std::string, AdvertisingContentPtr>;

struct AdvertisingSessionHandlerSettings {
  std::string url;  // empty: no session rules API
  std::set<std::string> apps;
  int timeout = 1000;
  bool onerror_stop = false;
};

// The document's "contents" into out (an id given twice keeps the last
// element); seen tells whether the key was there. Nothing is loaded.
void ReadAdvertisingContents(json_object* root, AdvertisingContentsMap& out, bool& seen);
// The document's "rules" into out, their content ids looked up in
// contents; an unknown id gets a placeholder content of its own.
void ReadAdvertisingRules(json_object* root, const AdvertisingContentsMap& contents, AdvertisingRulesMap& out);
// The document's "session_handler"; defaults when absent or not an object.
AdvertisingSessionHandlerSettings ReadAdvertisingSessionHandler(json_object* root);

// "hls", "rtmp", "icecast", "kwiq", else "unknown".
const char* AdvertisingProtocolName(uint32_t protocol);
