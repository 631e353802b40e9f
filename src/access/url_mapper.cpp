#include "access/url_mapper.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "access/geo_manager.h"
#include "access/ip_range_manager.h"
#include "core/base/absolute_url_crypto.h"
#include "core/base/host_utils.h"
#include "core/base/logger.h"
#include "core/base/random_ids.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/seams/hls_key_source.h"

namespace {

constexpr char kFilePrefix[] = "file://";
constexpr char kFileHttpsPrefix[] = "file_https://";

// Per route, shared by every thread that maps through the snapshot.
struct RouteIndexes {
  std::atomic<uint32_t> redirect{0};
  std::atomic<uint32_t> fallback{0};
};

// The next value of a round-robin index over count entries: the entry to use
// now; the index moves on by one, modulo count.
uint32_t TakeRoundRobin(std::atomic<uint32_t>& index, uint32_t count) {
  uint32_t current = index.load(std::memory_order_relaxed);
  while (true) {
    const uint32_t used = current % count;
    if (index.compare_exchange_weak(current, (used + 1) % count, std::memory_order_relaxed)) return used;
  }
}

}  // namespace

// An installed rule set; never changed after it is published, except for
// the indexes.
struct UrlMapper::RuleSet {
  std::string hash;
  std::vector<RouteRule> routes;
  std::unique_ptr<RouteIndexes[]> indexes;
  // The route's host split into name and port; host_ok false when the
  // route has a host that does not split (the route never matches).
  struct HostMatch {
    std::string name;
    uint32_t port = 0;
    bool ok = true;
  };
  std::vector<HostMatch> hosts;

  RuleSet(std::string hash_in, std::vector<RouteRule> routes_in)
      : hash(std::move(hash_in)), routes(std::move(routes_in)), indexes(new RouteIndexes[routes.size()]) {
    hosts.resize(routes.size());
    for (size_t i = 0; i < routes.size(); ++i) {
      if (routes[i].host.empty()) continue;
      hosts[i].ok = Utils::SplitHostName(routes[i].host, hosts[i].name, hosts[i].port, 80);
    }
  }
};

UrlMapper::UrlMapper(IPRangeManager* ip_ranges, GeoManager* geo, LocalStreamSources sources)
    : ip_ranges_(ip_ranges),
      geo_(geo),
      sources_(sources),
      set_(std::make_shared<const RuleSet>(std::string(), std::vector<RouteRule>())) {}

UrlMapper::~UrlMapper() = default;

std::shared_ptr<const UrlMapper::RuleSet> UrlMapper::Current() const { return set_.Get(); }

void UrlMapper::Install(std::shared_ptr<const RuleSet> set) {
  // Called with mutex_ held.
  set_.Publish(std::move(set));
}

void UrlMapper::ToJson(std::ostream& out) const {
  const std::shared_ptr<const RuleSet> set = Current();
  WriteRoutesJson(out, set->hash, set->routes);
}

std::string UrlMapper::GetHash() const { return Current()->hash; }

size_t UrlMapper::GetRouteCount() const { return Current()->routes.size(); }

bool UrlMapper::HasGeoRoutes() const {
  const std::shared_ptr<const RuleSet> set = Current();
  return std::any_of(set->routes.begin(), set->routes.end(), [](const RouteRule& r) { return !r.geo.empty(); });
}

void UrlMapper::ReplaceRules(std::vector<RouteRule> rules, const std::string& hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  LogDebug("replaced rules with a new set hash='%s'", hash.c_str());
  for (RouteRule& rule : rules) {
    rule.id = id_counter_++;
    for (RouteOrigin& entry : rule.fallback_origins) entry.id = id_counter_++;
    if (Utils::StartsWith(rule.origin, kFileHttpsPrefix)) rule.use_ssl = true;
  }
  Install(std::make_shared<const RuleSet>(hash, std::move(rules)));
}

void UrlMapper::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  Install(std::make_shared<const RuleSet>(Current()->hash, std::vector<RouteRule>()));
}

RouteKind UrlMapper::MapRequest(const std::string& client_ip, const std::string& host, const std::string& url,
                                std::string& origin, std::string& origin_path, const uint8_t* url_key,
                                bool* absolute_mode, bool* origin_tls, OriginSettings* origin_settings,
                                bool* pull_stream, bool* abr_dvr, uint64_t* route_origin_id,
                                uint32_t* origin_count) {
  const std::string decoded_path = PercentDecode(Utils::WithoutQuery(url));
  RouteKind kind = RouteKind::None;
  if (DecodeAbsoluteUrl(url, decoded_path, origin, origin_path, url_key, absolute_mode, origin_tls, kind)) {
    return kind;
  }
  if (ClassifyRequest(host, url, decoded_path, origin, origin_path, pull_stream, abr_dvr, kind)) return kind;
  uint32_t key_version = 0;
  if (decoded_path.find('/') != std::string::npos && ParseHlsKeyPath(decoded_path, key_version)) {
    origin = host;
    origin_path = url;
    return RouteKind::HlsKey;
  }

  // The current snapshot, without a lock while no new one was installed.
  const SnapshotView<RuleSet> snapshot = set_.Read();
  const RuleSet& set = *snapshot;

  // The request's host and the viewer's country, each worked out once and
  // only when a route asks.
  bool host_split = false;
  bool host_ok = false;
  std::string host_name;
  uint32_t host_port = 0;
  bool country_known = false;
  std::string country;

  for (size_t i = 0; i < set.routes.size(); ++i) {
    const RouteRule& route = set.routes[i];
    if (!route.host.empty()) {
      const RuleSet::HostMatch& match = set.hosts[i];
      if (!match.ok) continue;
      if (!host_split) {
        host_split = true;
        host_ok = Utils::SplitHostName(host, host_name, host_port, 80);
      }
      if (!host_ok || host_name != match.name || host_port != match.port) continue;
    }
    if (url.compare(0, route.path.size(), route.path) != 0) continue;
    // A view: the paths below are each built once, in the caller's string.
    const std::string_view tail = std::string_view(url).substr(route.path.size());

    if (!route.range.empty() || !route.geo.empty()) {
      if (!route.range.empty()) {
        if (ip_ranges_ == nullptr || !ip_ranges_->IsInRange(client_ip, route.range)) continue;
      } else {
        if (!country_known) {
          country_known = true;
          if (geo_ != nullptr) country = geo_->GetCountryCode(client_ip);
        }
        if (country.empty()) {
          LogDebug("unable to detect country code for IP '%s'", client_ip.c_str());
          continue;
        }
        LogDebug("country code for IP '%s' is '%s'", client_ip.c_str(), country.c_str());
        if (country != route.geo) continue;
      }
      // A condition without a target cannot redirect anywhere.
      if (route.redirect_origins.empty()) continue;
      const uint32_t count = static_cast<uint32_t>(route.redirect_origins.size());
      origin = route.redirect_origins[TakeRoundRobin(set.indexes[i].redirect, count)];
      if (origin_tls != nullptr) *origin_tls = route.use_ssl;
      origin_path.assign(route.origin_path).append(tail);
      return RouteKind::Redirect;
    }

    if (Utils::StartsWith(route.origin, kFilePrefix)) {
      // The viewer's part of the path must not leave the directory.
      const std::string checked = PercentDecode(Utils::WithoutQuery(tail));
      bool safe = !(checked.empty() && !Utils::WithoutQuery(tail).empty());
      size_t start = 0;
      while (safe && start <= checked.size()) {
        size_t end = checked.find_first_of("/\\", start);
        if (end == std::string::npos) end = checked.size();
        if (checked.compare(start, end - start, "..") == 0 && end - start == 2) safe = false;
        start = end + 1;
      }
      for (unsigned char c : checked) {
        if (c < 0x20 || c == 0x7f) safe = false;
      }
      if (!safe) {
        LogError("refused path='%s' of local directory route path='%s'", Utils::PrintableName(url).c_str(),
                 route.path.c_str());
        return RouteKind::None;
      }
      origin = kFilePrefix;
      origin_path.assign(route.origin, sizeof(kFilePrefix) - 1).append(tail);
      if (origin_path.size() > 3 && origin_path[0] == '/' && origin_path[2] == ':') origin_path.erase(0, 1);
      for (char& c : origin_path) {
        if (c == '\\') c = '/';
      }
      return RouteKind::Origin;
    }

    if (route.fallback_origins.empty()) {
      origin = route.origin;
      origin_path.assign(route.origin_path).append(tail);
      if (origin_tls != nullptr) *origin_tls = route.use_ssl;
      if (route_origin_id != nullptr) *route_origin_id = 0;
      if (origin_count != nullptr) *origin_count = 0;
      if (origin_settings != nullptr) *origin_settings = route.settings;
      return RouteKind::Origin;
    }

    const size_t count = route.fallback_origins.size();
    const RouteOrigin& entry = route.fallback_origins[set.indexes[i].fallback.load(std::memory_order_relaxed) % count];
    origin = entry.origin;
    origin_path.assign(entry.origin_path).append(tail);
    if (origin_tls != nullptr) *origin_tls = entry.use_ssl;
    if (route_origin_id != nullptr) *route_origin_id = (uint64_t(route.id) << 32) | entry.id;
    if (origin_count != nullptr) *origin_count = static_cast<uint32_t>(count);
    if (origin_settings != nullptr) *origin_settings = route.settings;
    return RouteKind::Origin;
  }
  return RouteKind::None;
}

bool UrlMapper::GetNextOrigin(const std::string& url, uint64_t& route_origin_id, std::string& origin,
                              std::string& origin_path, bool& origin_tls) {
  const std::shared_ptr<const RuleSet> set = Current();
  const uint32_t route_id = static_cast<uint32_t>(route_origin_id >> 32);
  const uint32_t failed_id = static_cast<uint32_t>(route_origin_id);
  for (size_t i = 0; i < set->routes.size(); ++i) {
    const RouteRule& route = set->routes[i];
    if (route.id != route_id) continue;
    if (url.compare(0, route.path.size(), route.path) != 0) return false;
    const uint32_t count = static_cast<uint32_t>(route.fallback_origins.size());
    if (count < 2) return false;
    uint32_t failed = count;
    for (uint32_t e = 0; e < count; ++e) {
      if (route.fallback_origins[e].id == failed_id) failed = e;
    }
    if (failed == count) return false;
    // Only the first session to report the origin in use moves the index;
    // later reports of the same failure keep the one already chosen.
    std::atomic<uint32_t>& index = set->indexes[i].fallback;
    uint32_t expected = failed;
    index.compare_exchange_strong(expected, (failed + 1) % count);
    const RouteOrigin& entry = route.fallback_origins[index.load() % count];
    route_origin_id = (uint64_t(route.id) << 32) | entry.id;
    origin = entry.origin;
    origin_path = entry.origin_path + url.substr(route.path.size());
    origin_tls = entry.use_ssl;
    return true;
  }
  return false;
}

bool UrlMapper::DecodeAbsoluteUrl(const std::string& url, const std::string& decoded_path, std::string& origin,
                                  std::string& origin_path, const uint8_t* url_key, bool* absolute_mode,
                                  bool* origin_tls, RouteKind& kind) const {
  if (decoded_path.find("tarvex-absolute-url-") == std::string::npos) return false;
  kind = RouteKind::None;
  if (url_key == nullptr || Utils::IsEmptyUrlKey(url_key)) return true;
  std::string cipher = GetUrlParameter(url, "tarvexabsoluteurl");
  std::string check = GetUrlParameter(url, "tarvexurlhash");
  std::string iv = GetUrlParameter(url, "tarvexurliv");
  if (cipher.empty() || check.empty() || iv.empty()) return true;
  for (std::string* value : {&cipher, &check, &iv}) {
    for (size_t at = value->find("%2F"); at != std::string::npos; at = value->find("%2F", at + 1)) {
      value->replace(at, 3, "/");
    }
  }
  std::string absolute;
  if (!Utils::DecryptAbsoluteUrl(url_key, cipher, iv, check, absolute)) {
    LogError("failed to decrypt absolute url='%s'", Utils::PrintableName(url).c_str());
    return true;
  }
  // The decrypted URL is the object the playlist named; nothing of the
  // viewer's own path is added to it.
  std::string scheme, origin_host, path;
  if (!Utils::SplitUrl(absolute, scheme, origin_host, path, "", false)) return false;
  origin = origin_host;
  origin_path = path;
  if (absolute_mode != nullptr) *absolute_mode = true;
  if (origin_tls != nullptr) *origin_tls = scheme == "https";
  kind = RouteKind::Origin;
  return true;
}

// The route MapRequest takes for url among the plain (not range or geo)
// routes: the first whose host and path match. Range and geo routes only
// ever redirect, so a request served from a directory was routed by it.
bool UrlMapper::GetLocalDirectory(const std::string& host, const std::string& url, std::string& directory) {
  const std::shared_ptr<const RuleSet> set = Current();
  if (set == nullptr) return false;
  bool host_split = false;
  bool host_ok = false;
  std::string host_name;
  uint32_t host_port = 0;
  for (size_t i = 0; i < set->routes.size(); ++i) {
    const RouteRule& route = set->routes[i];
    if (!route.range.empty() || !route.geo.empty()) continue;
    if (!route.host.empty()) {
      const RuleSet::HostMatch& match = set->hosts[i];
      if (!match.ok) continue;
      if (!host_split) {
        host_split = true;
        host_ok = Utils::SplitHostName(host, host_name, host_port, 80);
      }
      if (!host_ok || host_name != match.name || host_port != match.port) continue;
    }
    if (url.compare(0, route.path.size(), route.path) != 0) continue;
    if (!Utils::StartsWith(route.origin, kFilePrefix)) return false;
    directory = route.origin.substr(sizeof(kFilePrefix) - 1);
    return true;
  }
  return false;
}
