// The "Routes" settings section: reading the panel's route elements and
// writing the installed routes back into the rules file.
#include <json-c/json.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <ostream>
#include <string_view>
#include <string>

#include "access/url_mapper.h"
#include "core/base/json_masking.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

constexpr char kGeoConditionPrefix[] = "GEO_R_";
constexpr char kRangeNamePrefix[] = "IP_R_";

void LogDroppedRoute(json_object* element) {
  const char* text = json_object_to_json_string_ext(element, JSON_C_TO_STRING_PLAIN);
  // Routes carry storage keys.
  LogError("failed to process route r='%s', skipping it", Utils::MaskJsonSecrets(text ? text : "").c_str());
  Utils::NoteJsonRefusal(element);
}

bool IsString(json_object* value) { return json_object_is_type(value, json_type_string); }

// An HTTP origin is a host with an optional port: a path in it would be
// sent as part of the Host header, which every origin answers with 400.
// Local directories and remote storage carry their paths by design.
bool HttpOriginHoldsPath(const std::string& origin) {
  if (Utils::StartsWith(origin, "file://") || Utils::StartsWith(origin, "file_http://") ||
      Utils::StartsWith(origin, "file_https://")) {
    return false;
  }
  return origin.find('/') != std::string::npos;
}

// The first origin of route (its own or a fallback one) that holds a path,
// or null.
const std::string* OriginWithPath(const RouteRule& route) {
  if (HttpOriginHoldsPath(route.origin)) return &route.origin;
  for (const RouteOrigin& entry : route.fallback_origins) {
    if (HttpOriginHoldsPath(entry.origin)) return &entry.origin;
  }
  return nullptr;
}

// Object form. False when a member has the wrong type. Every member is
// looked up by its name, so the settings reader's key log holds them all.
bool ReadRouteObject(json_object* element, RouteRule& route) {
  using Utils::JsonMember;
  if (json_object* value = JsonMember(element, "playlist_caching_interval")) {
    if (!json_object_is_type(value, json_type_int) && !IsString(value)) return false;
    // Seconds an origin's playlist is kept; 0 none, -1 for good.
    Utils::JsonReadIntField(value, -1, INT32_MAX, route.settings.playlist_caching_interval);
  }
  if (json_object* value = JsonMember(element, "fallback_origins")) {
    if (!json_object_is_type(value, json_type_array)) return false;
    const size_t count = json_object_array_length(value);
    for (size_t i = 0; i < count; ++i) {
      json_object* item = json_object_array_get_idx(value, i);
      if (!json_object_is_type(item, json_type_object)) return false;
      RouteOrigin entry;
      entry.origin = Utils::JsonGetString(JsonMember(item, "origin"));
      entry.origin_path = Utils::JsonGetString(JsonMember(item, "origin_path"));
      entry.use_ssl = Utils::JsonGetBool(JsonMember(item, "use_ssl"));
      // As for the route's own path: without one the origin URL would
      // lack its leading '/'.
      if (entry.origin_path.empty()) entry.origin_path = "/";
      if (!entry.origin.empty()) route.fallback_origins.push_back(std::move(entry));
    }
  }
  // The others are texts, the two flags too ("true").
  OriginSettings& settings = route.settings;
  const std::pair<const char*, std::string*> texts[] = {
      {"host", &route.host},
      {"path", &route.path},
      {"origin", &route.origin},
      {"origin_path", &route.origin_path},
      {"geo", &route.geo},
      {"range", &route.range},
      {"aws_access_key_id", &settings.aws_access_key_id},
      {"aws_secret_access_key", &settings.aws_secret_access_key},
      {"aws_region", &settings.aws_region},
      {"aws_signature_version", &settings.aws_signature_version},
  };
  for (const auto& [name, field] : texts) {
    json_object* value = JsonMember(element, name);
    if (value == nullptr) continue;
    if (!IsString(value)) return false;
    *field = Utils::JsonGetString(value);
  }
  const std::pair<const char*, bool*> flags[] = {
      {"use_ssl", &route.use_ssl},
      {"force_caching_as_vod", &settings.force_caching_as_vod},
  };
  for (const auto& [name, field] : flags) {
    json_object* value = JsonMember(element, name);
    if (value == nullptr) continue;
    if (!IsString(value)) return false;
    *field = Utils::JsonGetBool(value);
  }
  // A member this reader does not know is a text too, or the route is not
  // what its panel meant.
  json_object_object_foreach(element, key, value) {
    const std::string_view name = key;
    const auto named = [&](const auto& entry) { return name == entry.first; };
    if (IsString(value) || name == "playlist_caching_interval" || name == "fallback_origins" ||
        std::any_of(std::begin(texts), std::end(texts), named) || std::any_of(std::begin(flags), std::end(flags), named)) {
      continue;
    }
    return false;
  }
  return true;
}

// Array form of older panels: [host or condition, path, origin, origin path].
void ReadRouteArray(json_object* element, RouteRule& route) {
  const size_t count = json_object_array_length(element);
  auto item = [&](size_t i) {
    return i < count ? Utils::JsonGetString(json_object_array_get_idx(element, i)) : std::string();
  };
  const std::string first = item(0);
  if (Utils::StartsWith(first, kGeoConditionPrefix)) {
    const std::string condition = first.substr(sizeof(kGeoConditionPrefix) - 1);
    if (Utils::StartsWith(condition, kRangeNamePrefix)) {
      route.range = condition;
    } else {
      route.geo = condition;
    }
  } else {
    route.host = first;
  }
  route.path = item(1);
  route.origin = item(2);
  route.origin_path = item(3);
}

}  // namespace

std::vector<RouteRule> ReadRoutesSection(json_object* section, bool& geo_needed) {
  std::vector<RouteRule> routes;
  if (!json_object_is_type(section, json_type_array)) return routes;
  const size_t count = json_object_array_length(section);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(section, i);
    if (element == nullptr) continue;
    RouteRule route;
    route.path.clear();
    route.origin_path.clear();
    if (json_object_is_type(element, json_type_object)) {
      if (!ReadRouteObject(element, route)) {
        LogDroppedRoute(element);
        continue;
      }
    } else if (json_object_is_type(element, json_type_array)) {
      ReadRouteArray(element, route);
    } else {
      // Anything else would become a catch-all route to an empty origin.
      LogDroppedRoute(element);
      continue;
    }
    // Redirect routes send viewers to their origins as URLs; proxy routes
    // connect to theirs.
    if (route.geo.empty() && route.range.empty()) {
      if (const std::string* origin = OriginWithPath(route)) {
        LogError("route host='%s' path='%s' refused: its origin '%s' holds a path (a host[:port] is expected, the "
                 "path belongs in origin_path)",
                 Utils::EscapeLogBytes(route.host).c_str(), Utils::EscapeLogBytes(route.path).c_str(),
                 Utils::EscapeLogBytes(Utils::MaskUrlSecrets(*origin)).c_str());
        Utils::NoteJsonRefusal(element);
        continue;
      }
    }
    if (!route.geo.empty() || !route.range.empty()) {
      std::vector<std::string> origins;
      Utils::Split(route.origin, ',', origins, false);
      for (std::string& origin : origins) {
        if (!origin.empty()) route.redirect_origins.push_back(std::move(origin));
      }
    }
    if (route.origin_path.empty()) route.origin_path = "/";
    if (route.path.empty()) route.path = "/";
    if (!route.fallback_origins.empty()) {
      route.fallback_origins.insert(route.fallback_origins.begin(),
                                    RouteOrigin{0, route.use_ssl, route.origin, route.origin_path});
    }
    if (!route.geo.empty()) geo_needed = true;
    routes.push_back(std::move(route));
  }
  return routes;
}

void WriteRoutesJson(std::ostream& out, const std::string& hash, const std::vector<RouteRule>& routes) {
  JsonWriteStringField(out, "RoutesHash", hash) << ",\"Routes\":[";
  bool first = true;
  for (const RouteRule& route : routes) {
    if (!first) out << ',';
    first = false;
    out << '{';
    JsonWriteStringField(out, "host", route.host) << ',';
    JsonWriteStringField(out, "path", route.path) << ',';
    JsonWriteStringField(out, "origin", route.origin) << ',';
    JsonWriteStringField(out, "origin_path", route.origin_path) << ',';
    JsonWriteStringField(out, "use_ssl", route.use_ssl ? "true" : "false") << ',';
    JsonWriteStringField(out, "geo", route.geo) << ',';
    JsonWriteStringField(out, "range", route.range);
    const OriginSettings& settings = route.settings;
    const std::pair<const char*, const std::string*> storage[] = {
        {"aws_access_key_id", &settings.aws_access_key_id},
        {"aws_secret_access_key", &settings.aws_secret_access_key},
        {"aws_signature_version", &settings.aws_signature_version},
        {"aws_region", &settings.aws_region},
    };
    for (const auto& [name, value] : storage) {
      if (!value->empty()) JsonWriteStringField(out << ',', name, *value);
    }
    if (settings.playlist_caching_interval != 0) {
      JsonWriteStringField(out << ',', "playlist_caching_interval", std::to_string(settings.playlist_caching_interval));
    }
    if (settings.force_caching_as_vod) out << ",\"force_caching_as_vod\":\"true\"";
    if (!route.fallback_origins.empty()) {
      out << ",\"fallback_origins\":[";
      for (size_t e = 1; e < route.fallback_origins.size(); ++e) {
        const RouteOrigin& entry = route.fallback_origins[e];
        if (e > 1) out << ',';
        out << '{';
        JsonWriteStringField(out, "origin", entry.origin) << ',';
        JsonWriteStringField(out, "origin_path", entry.origin_path);
        out << ",\"use_ssl\":" << (entry.use_ssl ? "true" : "false") << '}';
      }
      out << ']';
    }
    out << '}';
  }
  out << ']';
}
