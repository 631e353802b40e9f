#pragma once
// Hotlink protection: the panel's per-stream access rules
// ("ServerAuthorizationProperties") decide for every new viewer whether it
// may watch. A rule selects streams by host, application and stream
// patterns and can limit connections and bandwidth, allow or deny by IP
// range or country, deny by user-agent or referer group, and demand a
// signed link ("qorAuthSign").
//
// Authorize runs on every thread that opens viewer sessions. The rules are
// an immutable snapshot with their patterns compiled once at installation;
// a call reads it through its thread's own reference (no lock, no shared
// count), so geo lookups, statistics, group patterns and logging never
// block other viewers or the settings processor, and viewers on different
// threads write no common memory.
#include <boost/regex.hpp>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "access/search_pattern.h"
#include "core/base/thread_snapshot.h"
#include "core/seams/access_control.h"

class BaseQorauthGroupManager;
class GeoManager;
class IPRangeManager;
class Statistics;
struct json_object;

// One pattern of a rule (host, application or stream), compiled once and
// shared by every copy of the rule. An empty text matches everything; a
// text that does not compile never matches and logs on every use, so a
// broken rule stays visible in the log.
class RulePattern {
 public:
  explicit RulePattern(std::string text);

  const std::string& text() const { return text_; }
  // Searched anywhere in value (not anchored).
  bool Matches(const std::string& value) const;
  // The compiled expression, or null when the text is empty or broken.
  const boost::regex* regex() const { return search_ ? &search_->regex() : nullptr; }

 private:
  std::string text_;
  std::optional<SearchPattern> search_;
  std::string error_;
};

struct AuthRule {
  std::string group_id;  // "QorAuthGroupId": stored and written back only
  std::string vhost_name;
  std::string app_name;
  std::string stream_name;
  int32_t max_connection_count = 0;  // compared as unsigned; 0 = no limit
  uint64_t max_bandwidth = 0;        // outgoing bit rate; 0 = no limit
  std::vector<std::string> allow_rule;
  std::vector<std::string> deny_rule;
  std::vector<std::string> denied_user_agent_groups;
  std::vector<std::string> denied_referer_groups;
  int32_t time_tolerance = 0;  // seconds a signed link may lie ahead
  std::string password;        // empty: no signature demanded
  std::set<std::string> protocols;  // as written: the rules file keeps them
  bool allow_preferred = false;

  // Compiles the three patterns from the texts and reads the protocols
  // into signed_types (QorAuthManager::SetRules does it for every rule it
  // installs).
  void CompilePatterns();
  // The host, application and stream patterns all match. A rule whose
  // patterns were not compiled compiles them for this call only.
  bool Matches(const std::string& host, const std::string& app, const std::string& stream) const;

  std::shared_ptr<const RulePattern> host_pattern;
  std::shared_ptr<const RulePattern> app_pattern;
  std::shared_ptr<const RulePattern> stream_pattern;
  // The session types (bit 1 << type) the protocols demand a signature for.
  uint32_t signed_types = 0;
};

class QorAuthManager final : public IAccessControl {
 public:
  // The matched rules of one call, in list order (pointers into the
  // snapshot the call holds).
  using RuleList = std::span<const AuthRule* const>;

  // Each may be null (a test without it): no range is known, no country,
  // no usage, nobody on the pay-per-view deny list.
  QorAuthManager(IPRangeManager* ip_ranges, Statistics* statistics, GeoManager* geo, IClientDenyList* ppv);
  virtual ~QorAuthManager();
  QorAuthManager(const QorAuthManager&) = delete;
  QorAuthManager& operator=(const QorAuthManager&) = delete;

  // One of AccessResults. new_viewer turns the connection and bandwidth
  // limits on; client_id receives the signed link's "id".
  int32_t Authorize(const std::string& host, const std::string& app, const std::string& stream,
                    const std::string& client_ip, int32_t& session_type, const std::string& user_agent,
                    const std::string& referer, const std::string& signature, std::string& client_id,
                    bool new_viewer) override;

  // Installs a new rule list (patterns compiled here) and its hash.
  void SetRules(std::vector<AuthRule> rules, const std::string& hash);
  std::string GetHash() const;
  // Copies of the installed rules (tests, the rules file).
  std::vector<AuthRule> GetRules() const;
  // "ServerAuthorizationProperties":{...} for the rules file.
  void SerializeRules(std::ostream& out) const;
  // A rule's allow or deny entry names no known IP range, so it is a
  // country and the geo database is needed.
  bool HasGeoRules() const;

  // The user-agent and referer groups (the process-wide ones by default).
  void SetGroupManagers(BaseQorauthGroupManager* user_agents, BaseQorauthGroupManager* referers);
  // The UTC clock in seconds since 1970 that signed links are checked
  // against (the system clock by default).
  void SetUtcClock(std::function<int64_t()> clock);

 private:
  struct RuleSet {
    std::string hash;
    std::vector<AuthRule> rules;
  };
  // What one call knows of its viewer (defined with the checks).
  struct Viewer;

  std::shared_ptr<const RuleSet> Snapshot() const { return rules_.Get(); }
  const std::string& CountryOf(Viewer& viewer) const;
  // 1 when nothing denies, else 3 (group), 4 (country) or 5 (range). Only
  // rules whose AllowPreferred equals preferred are looked at.
  int32_t CheckDenyRules(RuleList matched, Viewer& viewer, const std::string& user_agent, const std::string& referer,
                         bool preferred) const;
  bool CheckAllowRules(RuleList matched, Viewer& viewer, bool preferred) const;
  int32_t CheckLimits(RuleList matched, const std::string& app, const std::string& stream) const;
  int32_t CheckSignedLink(RuleList matched, const std::string& app, const std::string& stream,
                          const std::string& client_ip, int32_t session_type, const std::string& signature,
                          std::string& client_id, bool check_limits) const;

  // Every viewer thread reads the rules through its own reference.
  ThreadSnapshot<RuleSet> rules_;
  IPRangeManager* const ip_ranges_;
  Statistics* const statistics_;
  GeoManager* const geo_;
  IClientDenyList* const ppv_;
  BaseQorauthGroupManager* user_agents_;
  BaseQorauthGroupManager* referers_;
  std::function<int64_t()> clock_;
};

// Reads the "ServerAuthorizationProperties" section. False (logged with
// log_text, the text being applied) when the section is not an object:
// the installed rules then stay. A "Protocols" word no output has is
// logged with its path (inside a settings section scope) and counted into
// *unknown_words when given; the rule keeps the others.
bool ReadAuthRulesSection(json_object* section, const std::string& log_text, std::vector<AuthRule>& rules,
                          std::string& hash, size_t* unknown_words = nullptr);
