#pragma once
// HLS push: the panel's "HlsPublishSettings" rules, each naming a local
// stream and the URL its playlist and chunks are pushed to. The rules are
// kept, reported by their hash and written back to the rules file; each
// rule and live stream of its name make a job, with the status of its
// target, that the publisher thread takes from here (GetThreadConfigs).
// Jobs follow the streams as they come and go, and a new rule set keeps
// the jobs whose rule it still holds running, status and all.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/rtmp_stream_buffer.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "live/live_publish_manager.h"

struct json_object;

// One HLS push rule.
struct HlsPublishRouteConfig {
  std::string id;
  std::string rid;
  std::string app;
  std::string stream;
  std::string url;
  // When its job stops (the stream ended, the rule went), what it pushed
  // is deleted from the target after the last list.
  bool delete_on_stop = false;

  // "id", "rid", "app", "stream", "url" (texts; absent ones stay empty)
  // and "delete_on_stop" (false when absent).
  static HlsPublishRouteConfig FromJson(json_object* object);
  void ToJson(std::ostream& out) const;
  // Everything but rid present.
  bool IsValid() const { return !id.empty() && !app.empty() && !stream.empty() && !url.empty(); }
  // id, app, stream and url joined by "/": equal texts are the same rule
  // (a job runs on through a change of rid or delete_on_stop; the flag in
  // force when it stops is the one read).
  std::string IdentityText() const { return id + "/" + app + "/" + stream + "/" + url; }

  bool operator==(const HlsPublishRouteConfig&) const = default;
};

// One HLS push job: a source ring and the rule that pushes it.
class HlsPublisherConfig {
 public:
  HlsPublisherConfig(RtmpStreamBufferPtr source, HlsPublishRouteConfig route, int32_t owner_index = 0);

  const RtmpStreamBufferPtr& GetSource() const { return source_; }
  const HlsPublishRouteConfig& GetRoute() const { return route_; }
  // The ring's key, "/" and the rule's identity text.
  const std::string& GetKey() const { return key_; }
  const std::shared_ptr<LivePublisherStats>& GetStats() const { return stats_; }
  int32_t GetOwnerIndex() const { return owner_index_; }

 private:
  RtmpStreamBufferPtr source_;
  HlsPublishRouteConfig route_;
  std::string key_;
  int32_t owner_index_;
  std::shared_ptr<LivePublisherStats> stats_;
};
using HlsPublisherConfigPtr = std::shared_ptr<HlsPublisherConfig>;
using HlsPublisherConfigMap = std::map<std::string, HlsPublisherConfigPtr>;

class HlsPublishManager final : public LiveStreamObserver {
 public:
  static HlsPublishManager& Instance();

  // Replaces the rules (keyed by their identity text) and the hash, and
  // the jobs made of them; nothing happens for the stored hash.
  void ApplySettings(const std::string& hash, std::map<std::string, HlsPublishRouteConfig> rules);
  std::string GetHash() const;
  std::map<std::string, HlsPublishRouteConfig> GetRules() const;
  // "HlsPublishSettings":{"hash":..,"settings":[..]} with the rules in key
  // order; false, writing
  // nothing, until a section came.
  bool ToJson(std::ostream& out) const;
  // The status array of the sync report ("HlsPublishStats"): one entry per
  // job whose rule has a rid, in job-key order.
  std::string WriteStatusJson() const;
  void MarkAllThreadsChanged();
  // The publisher thread's jobs into configs when they changed since it
  // last took them; false (configs left as they are) otherwise.
  bool GetThreadConfigs(HlsPublisherConfigMap& configs);

  // LiveStreamObserver: run under the registry's lock; they touch nothing
  // but this manager.
  void OnStreamAdded(const RtmpStreamBufferPtr& ring) override;
  void OnStreamRemoved(const RtmpStreamBufferPtr& ring) override;

  // Tests and reports.
  std::vector<std::string> GetJobKeys() const;
  HlsPublisherConfigPtr FindJob(const std::string& key) const;
  // Forgets rules, hash, streams and jobs (tests).
  void Reset();

 private:
  static bool Matches(const HlsPublishRouteConfig& rule, const RtmpStreamBuffer& ring);

  mutable std::mutex lock_;
  bool received_ = false;
  std::string hash_;
  std::map<std::string, HlsPublishRouteConfig> rules_;
  // Known streams by ring key.
  std::map<std::string, RtmpStreamBufferPtr> streams_;
  HlsPublisherConfigMap jobs_;
  // One publisher thread.
  bool changed_ = true;
};
