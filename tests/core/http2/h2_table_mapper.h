#pragma once
// A URL mapper of HTTP/2 tests: the longest matching prefix of a table
// names the route kind and origin; the rest of the URL follows the
// origin prefix.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/seams/url_mapping.h"

namespace h2seam {

class TableMapper final : public IUrlMapper {
 public:
  struct Route {
    RouteKind kind;
    std::string origin;
    std::string origin_prefix;
  };
  void Add(const std::string& prefix, Route route) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[prefix] = std::move(route);
  }
  RouteKind MapRequest(const std::string& client_ip, const std::string&, const std::string& url, std::string& origin,
                       std::string& origin_path, const uint8_t*, bool*, bool* origin_tls, OriginSettings*, bool*,
                       bool*, uint64_t*, uint32_t*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_client_ip = client_ip;
    last_url = url;
    urls.push_back(url);
    const Route* best = nullptr;
    size_t best_length = 0;
    for (const auto& [prefix, route] : routes_) {
      if (url.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best_length) {
        best = &route;
        best_length = prefix.size();
      }
    }
    if (best == nullptr) return RouteKind::None;
    origin = best->origin;
    origin_path = best->origin_prefix + url.substr(best_length);
    if (origin_tls != nullptr && best->kind == RouteKind::Redirect) *origin_tls = true;
    return best->kind;
  }
  bool GetNextOrigin(const std::string&, uint64_t&, std::string&, std::string&, bool&) override { return false; }
  RouteKind GetWebsocketRoute(const std::string&) const override { return RouteKind::None; }

  std::string last_client_ip;
  std::string last_url;
  std::vector<std::string> urls;

 private:
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
};

}  // namespace h2seam
