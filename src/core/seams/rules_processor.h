#pragma once
// Implemented in src/panel (SettingsProcessor).
// What Server::ApplyRules hands to the settings processor: the owners of the
// panel-managed settings and the flags of one call. The processor itself
// lives with the panel code and is registered by the top-level program
// (Server::SetRulesProcessor); the core only forwards to it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Mpeg2TsCameraManager;
class ClientAuthManager;
class DataCache;
class IPRangeManager;
class PPVApiManager;
class QorAuthManager;
class Server;
class SessionManager;
class Statistics;
class StreamCheckerSettings;
class UrlMapper;

// The owners a settings text is applied to. An owner this server does not
// have (not built yet, or left out by a test) is null: its sections
// are ignored and it writes nothing into the rebuilt rules. Each object row
// sets its own pointer in the server's bundle (Server::GetRulesManagers).
struct RulesManagers {
  UrlMapper* url_mapper = nullptr;
  IPRangeManager* ip_ranges = nullptr;
  QorAuthManager* hotlink_protection = nullptr;
  PPVApiManager* ppv_api = nullptr;
  StreamCheckerSettings* stream_checker = nullptr;
  Mpeg2TsCameraManager* cameras = nullptr;
  DataCache* cache = nullptr;
  SessionManager* sessions = nullptr;
  Statistics* statistics = nullptr;
  ClientAuthManager* client_auth = nullptr;
  // Starts the geo database thread when applied rules use countries.
  Server* server = nullptr;
};

// What one reading of a settings text did, by section name: applied
// (new to its owner), kept (its hash unchanged, so its owner left it as it
// was) and unusable (a section a --rules file holds that nothing applies:
// unknown, or without a hash; neither a start nor a reload applies it).
// refused_values: the values of a --rules file that their reader could not
// use as written ("RtmpSettings.duration"), each named in its own line with
// what is used instead; a start stops on them as on unusable sections.
struct RulesLoadReport {
  std::vector<std::string> applied;
  std::vector<std::string> kept;
  std::vector<std::string> unusable;
  std::vector<std::string> refused_values;
};

// The arguments of one Server::ApplyRules call after the managers and the
// text; a null pointer is an output the caller does not want.
struct RulesApplyCall {
  // The server's count of active users, for the panel's "Users".
  std::optional<uint32_t> active_users;
  bool* full_report = nullptr;  // in/out, always given
  bool* full_dvr_report = nullptr;
  bool* log_requested = nullptr;
  bool* send_republish_stats = nullptr;
  std::set<std::string>* dvr_timeline_requests = nullptr;
  bool from_panel = false;
  bool* error = nullptr;
  // Every section that takes it gets a fresh hash and is applied again.
  bool forced = false;
  std::string* opaque = nullptr;
  bool* send_srt_stats = nullptr;
  RulesLoadReport* report = nullptr;
};

class IRulesProcessor {
 public:
  // False only when the panel does not know this server ("unknown").
  virtual bool ApplyRules(const RulesManagers& managers, const std::string& text, const RulesApplyCall& call) = 0;

 protected:
  ~IRulesProcessor() = default;
};
