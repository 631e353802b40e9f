#include "access/qorauth_manager.h"

#include <boost/container/small_vector.hpp>
#include <algorithm>
#include <ctime>
#include <exception>
#include <utility>

#include "access/geo_manager.h"
#include "access/ip_range_manager.h"
#include "access/qorauth_group_manager.h"
#include "access/signed_link.h"
#include "core/base/logger.h"
#include "core/base/panel_log_buffer.h"
#include "core/base/log_text.h"
#include "core/sessions/statistics.h"

namespace {

constexpr char kUnknownCountry[] = "--";

using Membership = IPRangeManager::Membership;

// Most calls match a handful of rules: no allocation for them.
using MatchedRules = boost::container::small_vector<const AuthRule*, 16>;
using GroupIds = boost::container::small_vector<const std::string*, 16>;

void LogRuleError(const std::string& pattern, const std::string& value, const char* what) {
  LogError("std::exception caught while processing QORAuth rule regexp='%s' value='%s' what()='%s'",
           pattern.c_str(), value.c_str(), what);
}

// A refusal, the viewer's side (a warning): the main log and, unless it is
// off, the panel's log buffer.
// Every line passes the one masking of secrets: a referer or user agent
// may carry a signed link of its own.
void WriteDenyLine(const std::string& line) {
  const std::string text = Utils::MaskUrlSecrets(line);
  LogWarning("%s", text.c_str());
  PanelLogBuffer& buffer = PanelLogBuffer::Instance();
  if (!buffer.IsDisabled()) buffer.Append(text, true);
}

// The signed link as a refusal line names it: the token is the credential,
// so it is written as a "qorAuthSign" parameter, which the masking hides.
std::string SignatureForLog(const std::string& signature) {
  return signature.empty() ? std::string() : "qorAuthSign=" + signature;
}

// Admissions are frequent: their lines are only built when some output
// takes them.
bool AllowLinesWanted() { return GetLogLevel() >= kLogDebug || !PanelLogBuffer::Instance().IsDisabled(); }

void WriteAllowLine(const std::string& line) {
  const std::string text = Utils::MaskUrlSecrets(line);
  LogDebug("%s", text.c_str());
  PanelLogBuffer& buffer = PanelLogBuffer::Instance();
  if (!buffer.IsDisabled()) buffer.Append(text, false);
}

// Scheme and host are case-insensitive (RFC 3986 3.1, 3.2.2): a referer is
// matched with them in lower case, so "http://EVIL.EXAMPLE/" meets the
// pattern written "evil\.example". The path keeps its case.
std::string RefererForMatch(const std::string& referer) {
  std::string out = referer;
  const size_t scheme_end = out.find("://");
  const size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t host_end = out.find_first_of("/?#", host_start);
  if (host_end == std::string::npos) host_end = out.size();
  for (size_t i = 0; i < host_end; ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
  }
  return out;
}

int64_t SystemUtcNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::shared_ptr<const RulePattern> Compile(const std::string& text) { return std::make_shared<RulePattern>(text); }

bool PatternMatches(const std::shared_ptr<const RulePattern>& compiled, const std::string& text,
                    const std::string& value) {
  if (text.empty()) return true;
  if (compiled) return compiled->Matches(value);
  return RulePattern(text).Matches(value);
}

}  // namespace

RulePattern::RulePattern(std::string text) : text_(std::move(text)) {
  if (text_.empty()) return;
  try {
    search_.emplace(text_);
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

bool RulePattern::Matches(const std::string& value) const {
  if (text_.empty()) return true;
  if (!search_) {
    LogRuleError(text_, value, error_.c_str());
    return false;
  }
  try {
    return search_->Search(value);
  } catch (const std::exception& e) {
    // Boost gives up on searches too complex for the value.
    LogRuleError(text_, value, e.what());
    return false;
  }
}

void AuthRule::CompilePatterns() {
  host_pattern = Compile(vhost_name);
  app_pattern = Compile(app_name);
  stream_pattern = Compile(stream_name);
  signed_types = 0;
  for (const std::string& word : protocols) signed_types |= SignedLinkWordTypes(word);
}

bool AuthRule::Matches(const std::string& host, const std::string& app, const std::string& stream) const {
  return PatternMatches(host_pattern, vhost_name, host) && PatternMatches(app_pattern, app_name, app) &&
         PatternMatches(stream_pattern, stream_name, stream);
}

QorAuthManager::QorAuthManager(IPRangeManager* ip_ranges, Statistics* statistics, GeoManager* geo,
                               IClientDenyList* ppv)
    : rules_(std::make_shared<const RuleSet>()),
      ip_ranges_(ip_ranges),
      statistics_(statistics),
      geo_(geo),
      ppv_(ppv),
      user_agents_(&UserAgentGroupManager::Instance()),
      referers_(&RefererGroupManager::Instance()),
      clock_(SystemUtcNow) {}

QorAuthManager::~QorAuthManager() = default;

void QorAuthManager::SetGroupManagers(BaseQorauthGroupManager* user_agents, BaseQorauthGroupManager* referers) {
  user_agents_ = user_agents;
  referers_ = referers;
}

void QorAuthManager::SetUtcClock(std::function<int64_t()> clock) { clock_ = clock ? std::move(clock) : SystemUtcNow; }

void QorAuthManager::SetRules(std::vector<AuthRule> rules, const std::string& hash) {
  auto set = std::make_shared<RuleSet>();
  set->hash = hash;
  set->rules = std::move(rules);
  for (AuthRule& rule : set->rules) rule.CompilePatterns();
  // The old rules go when the last thread that read them renews its
  // reference.
  rules_.Publish(std::move(set));
}

std::string QorAuthManager::GetHash() const { return Snapshot()->hash; }

std::vector<AuthRule> QorAuthManager::GetRules() const { return Snapshot()->rules; }

bool QorAuthManager::HasGeoRules() const {
  const std::shared_ptr<const RuleSet> set = Snapshot();
  auto is_country = [this](const std::string& entry) { return ip_ranges_ == nullptr || !ip_ranges_->HasRange(entry); };
  for (const AuthRule& rule : set->rules) {
    if (std::any_of(rule.allow_rule.begin(), rule.allow_rule.end(), is_country)) return true;
    if (std::any_of(rule.deny_rule.begin(), rule.deny_rule.end(), is_country)) return true;
  }
  return false;
}

struct QorAuthManager::Viewer {
  const std::string& ip;
  // Read once: every range entry of every step asks about it.
  IPRangeManager::Address address;
  // Empty until looked up ("--" when unknown), then kept across the steps.
  std::string country;
};

const std::string& QorAuthManager::CountryOf(Viewer& viewer) const {
  if (viewer.country.empty()) {
    if (geo_ != nullptr) viewer.country = geo_->GetCountryCode(viewer.ip);
    if (viewer.country.empty()) viewer.country = kUnknownCountry;
  }
  return viewer.country;
}

int32_t QorAuthManager::CheckDenyRules(RuleList matched, Viewer& viewer, const std::string& user_agent,
                                       const std::string& referer, bool preferred) const {
  GroupIds user_agent_groups;
  GroupIds referer_groups;
  for (const AuthRule* rule : matched) {
    if (rule->allow_preferred != preferred) continue;
    for (const std::string& entry : rule->deny_rule) {
      const Membership membership =
          ip_ranges_ != nullptr ? ip_ranges_->Find(viewer.address, entry) : Membership::kNoSuchSet;
      if (membership == Membership::kInside) {
        WriteDenyLine("user [" + viewer.ip + "] is in deny list");
        return AccessResults::kAddressRefused;
      }
      if (membership == Membership::kNoSuchSet && CountryOf(viewer) == entry) {
        WriteDenyLine("user [" + viewer.ip + "] is in geo-deny list");
        return AccessResults::kGeoRefused;
      }
    }
    for (const std::string& id : rule->denied_user_agent_groups) user_agent_groups.push_back(&id);
    for (const std::string& id : rule->denied_referer_groups) referer_groups.push_back(&id);
  }
  // The groups are asked once over the union of the rules' ids, in sorted
  // order.
  auto normalize = [](GroupIds& ids) {
    auto less = [](const std::string* a, const std::string* b) { return *a < *b; };
    auto same = [](const std::string* a, const std::string* b) { return *a == *b; };
    std::sort(ids.begin(), ids.end(), less);
    ids.erase(std::unique(ids.begin(), ids.end(), same), ids.end());
  };
  if (!user_agent_groups.empty() && user_agents_ != nullptr) {
    normalize(user_agent_groups);
    if (user_agents_->Match(user_agent, std::span<const std::string* const>(user_agent_groups.data(), user_agent_groups.size()))) {
      WriteDenyLine("useragent denied [" + user_agent + "], user [" + viewer.ip + "]");
      return AccessResults::kRefused;
    }
  }
  if (!referer_groups.empty() && referers_ != nullptr) {
    normalize(referer_groups);
    if (referers_->Match(RefererForMatch(referer), std::span<const std::string* const>(referer_groups.data(), referer_groups.size()))) {
      WriteDenyLine("referer denied [" + referer + "], user [" + viewer.ip + "]");
      return AccessResults::kRefused;
    }
  }
  return AccessResults::kAllowed;
}

bool QorAuthManager::CheckAllowRules(RuleList matched, Viewer& viewer, bool preferred) const {
  for (const AuthRule* rule : matched) {
    if (rule->allow_preferred != preferred) continue;
    for (const std::string& entry : rule->allow_rule) {
      const Membership membership =
          ip_ranges_ != nullptr ? ip_ranges_->Find(viewer.address, entry) : Membership::kNoSuchSet;
      if (membership == Membership::kInside) {
        if (AllowLinesWanted()) WriteAllowLine("user [" + viewer.ip + "] is in allow list");
        return true;
      }
      if (membership == Membership::kNoSuchSet && CountryOf(viewer) == entry) {
        if (AllowLinesWanted()) WriteAllowLine("user [" + viewer.ip + "] is in geo-allow list");
        return true;
      }
    }
  }
  return false;
}

int32_t QorAuthManager::CheckLimits(RuleList matched, const std::string& app, const std::string& stream) const {
  if (statistics_ == nullptr) return AccessResults::kAllowed;
  for (const AuthRule* rule : matched) {
    const uint32_t max_connections = static_cast<uint32_t>(rule->max_connection_count);
    if (max_connections == 0 && rule->max_bandwidth == 0) continue;
    auto regex = [](const std::shared_ptr<const RulePattern>& pattern) {
      return pattern ? pattern->regex() : nullptr;
    };
    const auto [connections, rate] =
        statistics_->GetUsage(regex(rule->host_pattern), regex(rule->app_pattern), regex(rule->stream_pattern));
    if (max_connections != 0 && connections >= max_connections) {
      WriteDenyLine("max connections count reached for stream='" + app + "/" + stream +
                    "' limit=" + std::to_string(rule->max_connection_count) +
                    " current=" + std::to_string(connections));
      return AccessResults::kRefused;
    }
    if (rule->max_bandwidth != 0 && rate >= rule->max_bandwidth) {
      WriteDenyLine("max bandwidth reached for stream='" + app + "/" + stream + "' " +
                    "limit=" + std::to_string(rule->max_bandwidth) + " current=" + std::to_string(rate));
      return AccessResults::kRefused;
    }
  }
  return AccessResults::kAllowed;
}

int32_t QorAuthManager::Authorize(const std::string& host, const std::string& app, const std::string& stream,
                                  const std::string& client_ip, int32_t& session_type,
                                  const std::string& user_agent, const std::string& referer,
                                  const std::string& signature, std::string& client_id, bool new_viewer) {
  // This thread's reference stays until its next call: a SetRules
  // meanwhile does not pull the rules from under it.
  const SnapshotView<RuleSet> set = rules_.Read();
  if (set->rules.empty()) return AccessResults::kNoRules;
  MatchedRules matched;
  for (const AuthRule& rule : set->rules) {
    if (rule.Matches(host, app, stream)) matched.push_back(&rule);
  }
  const RuleList list(matched.data(), matched.size());
  if (new_viewer) {
    const int32_t limits = CheckLimits(list, app, stream);
    if (limits != AccessResults::kAllowed) return limits;
  }
  // Deny entries of rules without AllowPreferred, allow entries of rules
  // with it, deny entries of those, then allow entries of the rest.
  Viewer viewer{client_ip, IPRangeManager::ParseAddress(client_ip), std::string()};
  int32_t result = CheckDenyRules(list, viewer, user_agent, referer, false);
  if (result != AccessResults::kAllowed) return result;
  if (CheckAllowRules(list, viewer, true)) return AccessResults::kAllowed;
  result = CheckDenyRules(list, viewer, user_agent, referer, true);
  if (result != AccessResults::kAllowed) return result;
  if (CheckAllowRules(list, viewer, false)) return AccessResults::kAllowed;
  return CheckSignedLink(list, app, stream, client_ip, session_type, signature, client_id, new_viewer);
}

int32_t QorAuthManager::CheckSignedLink(RuleList matched, const std::string& app, const std::string& stream,
                                        const std::string& client_ip, int32_t session_type,
                                        const std::string& signature, std::string& client_id,
                                        bool check_limits) const {
  client_id.clear();
  std::string signature_text;
  SignedLinkParams params;
  switch (ParseSignedLink(signature, signature_text, params)) {
    case SignedLinkParse::kTooLong:
      WriteDenyLine("qorAuthSign length > 512 for " + client_ip);
      break;
    case SignedLinkParse::kWrongCount:
      WriteDenyLine("qorAuthSign MUST have 3 or 4 params for " + client_ip + ", signature=[" +
                    SignatureForLog(signature) + "]");
      break;
    case SignedLinkParse::kEmpty:
    case SignedLinkParse::kParsed:
      break;
  }
  // params stays empty unless the link parsed.
  if (params.has_id) {
    client_id = params.id;
    if (ppv_ != nullptr && ppv_->IsClientDenied(params.id)) {
      WriteDenyLine("client_id " + params.id + " is in a deny list");
      return AccessResults::kRefused;
    }
  }

  const uint32_t type_bit = session_type >= 0 && session_type < 32 ? 1u << session_type : 0;
  const AuthRule* validating = nullptr;
  bool tried = false;
  bool prefix_taken = false;
  std::string prefix;
  std::string key;
  for (const AuthRule* rule : matched) {
    if (rule->password.empty() || (rule->signed_types & type_bit) == 0) continue;
    if (!tried) {
      tried = true;
      if (!params.has_server_time || !params.has_hash_value || !params.has_validminutes) {
        WriteDenyLine("TarvexTime, hashvalue or validminutes is null for " + client_ip + ", signature=[" +
                      SignatureForLog(signature) + "]");
        return AccessResults::kRefused;
      }
      key = SignedLinkKey(params, client_ip);
    }
    if (!prefix_taken) {
      prefix_taken = true;
      if (params.strm_len > 0) {
        const std::string full = app + "/" + stream;
        if (full.size() < static_cast<unsigned long>(params.strm_len)) {
          WriteDenyLine("stream name less than signed stream len for " + client_ip + ", signature=[" +
                        SignatureForLog(signature) + "]");
          return AccessResults::kRefused;
        }
        prefix = full.substr(0, static_cast<size_t>(params.strm_len));
      }
    }
    if (SignedLinkHashEquals(SignedLinkExpectedHash(key, rule->password, params, prefix), params.hash_value)) {
      validating = rule;
      break;
    }
  }
  if (!tried) return AccessResults::kNoRules;
  if (validating == nullptr) {
    WriteDenyLine("cannot find hash match for " + client_ip + " signature=[" + SignatureForLog(signature) + "]");
    return AccessResults::kRefused;
  }

  // A link valid for no minute (0, a negative or an unreadable number)
  // would only admit viewers within its signing second: a mistake of the
  // signing site, refused rather than half honoured.
  if (params.validminutes < 1) {
    WriteDenyLine("signature is correct but validminutes is not a number of at least 1 ValidMinutes=[" +
                  params.validminutes_text + "] ClientIp=[" + client_ip + "] signature=[" +
                  SignatureForLog(signature) + "]");
    return AccessResults::kRefused;
  }
  int64_t signed_at = 0;
  std::string calendar_error;
  switch (ParseSignedLinkTime(params.server_time, signed_at, calendar_error)) {
    case SignedLinkTimeParse::kUnparsable:
      WriteDenyLine("signature is correct but server time cannot be parsed SignatureTime=[" + params.server_time +
                    "] ");
      return AccessResults::kRefused;
    case SignedLinkTimeParse::kCalendar:
      WriteDenyLine("fail during signature validation." + calendar_error);
      return AccessResults::kRefused;
    case SignedLinkTimeParse::kOk:
      break;
  }
  const int64_t now = clock_();
  const int64_t diff = now - signed_at;
  const int64_t tolerance = validating->time_tolerance;
  if (diff < 0) {
    if (tolerance < 1 || tolerance < -diff) {
      WriteDenyLine(
          "signature is correct but (tarvex time + timetolerance) < signature time. use NTP on web and tarvex "
          "server SignatureTime=[" +
          FormatSignedLinkTime(signed_at) + "] TarvexTime=[" + FormatSignedLinkTime(now) +
          "] TimeTolerance=[" + std::to_string(tolerance) + "] ClientIp=[" + client_ip + ", signature=[" +
          SignatureForLog(signature) + "]");
      return AccessResults::kRefused;
    }
    if (AllowLinesWanted()) {
      WriteAllowLine("qorauth checked link and it's valid(with timetolerance) use NTP SignatureTime=[" +
                     FormatSignedLinkTime(signed_at) + "] TarvexTime=[" + FormatSignedLinkTime(now) +
                     "] TimeTolerance=[" + std::to_string(tolerance) + "]");
    }
    return AccessResults::kAllowed;
  }
  if (SignedLinkValidSeconds(params.validminutes) < diff) {
    if (check_limits) {
      WriteDenyLine("signature is correct but link expired SignatureTime=[" + FormatSignedLinkTime(signed_at) +
                    "] TarvexTime=[" + FormatSignedLinkTime(now) + "] ValidMinutes=[" + params.validminutes_text +
                    "] ClientIp=[" + client_ip + "] signature=[" + SignatureForLog(signature) + "] stream=[" + app +
                    "/" + stream + "]");
    }
    return AccessResults::kExpired;
  }
  if (AllowLinesWanted()) {
    WriteAllowLine("qorauth checked link and it's valid SignatureTime=[" + FormatSignedLinkTime(signed_at) +
                   "] TarvexTime=[" + FormatSignedLinkTime(now) + "]");
  }
  return AccessResults::kAllowed;
}
