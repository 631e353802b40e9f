#pragma once
// HLS push: the panel's "HlsPublishSettings" rules, each naming a local
// stream and the URL its playlist and chunks are pushed to. The rules are
// kept, reported by their hash and written back to the rules file; the
// publisher threads that push them take their jobs from here once they
// exist, so until then a rule pushes nothing.
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>

struct json_object;

// One HLS push rule.
struct HlsPublishRouteConfig {
  std::string id;
  std::string rid;
  std::string app;
  std::string stream;
  std::string url;

  // "id", "rid", "app", "stream", "url" (texts; absent ones stay empty).
  static HlsPublishRouteConfig FromJson(json_object* object);
  void ToJson(std::ostream& out) const;
  // Everything but rid present.
  bool IsValid() const { return !id.empty() && !app.empty() && !stream.empty() && !url.empty(); }
  // id, app, stream and url joined by "/": equal texts are the same rule.
  std::string IdentityText() const { return id + "/" + app + "/" + stream + "/" + url; }

  bool operator==(const HlsPublishRouteConfig&) const = default;
};

class HlsPublishManager {
 public:
  static HlsPublishManager& Instance();

  // Replaces the rules (keyed by their identity text) and the hash;
  // nothing happens for the stored hash.
  void ApplySettings(const std::string& hash, std::map<std::string, HlsPublishRouteConfig> rules);
  std::string GetHash() const;
  std::map<std::string, HlsPublishRouteConfig> GetRules() const;
  // "HlsPublishSettings":{"hash":..,"settings":[..]} with the rules in key
  // order; false, writing
  // nothing, until a section came.
  bool ToJson(std::ostream& out) const;
  // Forgets rules and hash (tests).
  void Reset();

 private:
  mutable std::mutex lock_;
  bool received_ = false;
  std::string hash_;
  std::map<std::string, HlsPublishRouteConfig> rules_;
};
