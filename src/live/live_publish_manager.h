#pragma once
// Re-publishing: the rules that push live streams to other servers, the
// jobs made of them (one per rule and matching live stream), the status of
// each target, and the hand-out of the jobs to the publisher threads.
//
// One manager class serves every protocol that pushes a ring to another
// server; each protocol has its own instance (GetRtmpPublishManager for
// RTMP and RTMPS, GetRtspPublishManager for RTSP) with its own section name
// and thread count.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/rtmp_stream_buffer.h"
#include "core/live/rtmp_stream_buffer_registry.h"

struct json_object;

// Authentication schemas of a re-publish rule, in their numeric order.
enum class PublishAuthSchema : int32_t {
  kNone = 0,
  kTarvex = 1,
  kDigest = 2,
  kAkamai = 3,
  kLimelight = 4,
  kPeriscope = 5,
  kRtmp = 6,
};

// "NONE", "TARVEX", ...; nullopt-like -1 for a text that names none.
const char* PublishAuthSchemaName(PublishAuthSchema schema);
// Names (any case) or the numbers 0-6 as text or number; -1 when unknown.
int32_t ParsePublishAuthSchema(json_object* value);

// One re-publish rule as the panel sends it.
struct LivePublishRouteConfig {
  std::string id;
  std::string rid;
  std::string src_app;
  std::string src_stream;
  std::string dest_addr;
  int32_t dest_port = 0;
  std::string dest_app;
  std::string dest_stream;
  std::string dest_app_params;
  std::string dest_stream_params;
  std::string dest_login;
  std::string dest_password;
  PublishAuthSchema auth_schema = PublishAuthSchema::kNone;
  std::string akamai_stream_id;
  bool ssl = false;
  bool keep_src_stream_params = false;

  static LivePublishRouteConfig FromJson(json_object* object);
  // Every field, in the order above; the password as it is (rules.conf).
  void ToJson(std::ostream& out) const;
  // Port 1-65534 and id, src_app and dest_addr present.
  bool IsValid() const;
  // Why the rule read from object cannot be used, "" when it can: the
  // first of a dest_port that is no port (PortProblem), an auth_schema
  // that names no schema, an empty id, src_app or dest_addr. For the
  // refusal an operator reads (the management API's message, a rules line).
  std::string Problem(json_object* object) const;
  // "" when value, as sent (a JSON number or its decimal digits as a
  // string), is a port from 1 to 65534; else what it is ("dest_port 70000
  // is not a port from 1 to 65534", "dest_port is missing").
  static std::string PortProblem(json_object* value);
  // All fields joined by "/": equal texts are the same rule.
  std::string IdentityText() const;
  // For log lines: everything but the password, which shows as "***".
  std::string Describe() const;
};

// The state of one push target, shared by its publisher (which updates it)
// and the status reports (which read it).
class LivePublisherStats {
 public:
  // A connection attempt begins.
  void Start(int64_t now);
  // 1 connected, 0 disconnected; values copied when given.
  void SetState(int state);
  void SetState(int state, uint64_t duration, uint64_t bytes_received, uint64_t bytes_sent, uint64_t bandwidth);
  void Update(int64_t now, uint64_t bytes_sent, uint64_t bytes_received);
  // "retry_count" (when not 0), "state", and when connected
  // "session_duration" and "bandwidth".
  void WriteJson(std::ostream& out) const;

  bool IsConnected() const;
  uint32_t GetRetryCount() const;
  uint64_t GetSessionDuration() const;
  uint64_t GetBandwidth() const;
  uint64_t GetBytesSent() const;

 private:
  mutable std::mutex lock_;
  bool connected_ = false;
  uint32_t retry_count_ = 0;
  uint64_t session_duration_ = 0;
  uint64_t bytes_received_ = 0;
  uint64_t bytes_sent_ = 0;
  uint64_t bandwidth_ = 0;
  int64_t last_time_ = 0;
  uint64_t last_bytes_ = 0;
};

// One push job: a source ring and the rule that pushes it.
class LivePublisherConfig {
 public:
  LivePublisherConfig(RtmpStreamBufferPtr source, LivePublishRouteConfig route, int32_t owner_index = 0);

  const RtmpStreamBufferPtr& GetSource() const { return source_; }
  const LivePublishRouteConfig& GetRoute() const { return route_; }
  // The ring's key, "/" and the rule's key (its id).
  const std::string& GetKey() const { return key_; }
  const std::shared_ptr<LivePublisherStats>& GetStats() const { return stats_; }
  int32_t GetOwnerIndex() const { return owner_index_; }

 private:
  RtmpStreamBufferPtr source_;
  LivePublishRouteConfig route_;
  std::string key_;
  int32_t owner_index_;
  std::shared_ptr<LivePublisherStats> stats_;
};
using LivePublisherConfigPtr = std::shared_ptr<LivePublisherConfig>;
using LivePublisherConfigMap = std::map<std::string, LivePublisherConfigPtr>;

// A new rule set's jobs against the running ones, for every kind of push
// job: a panel job (owner index 0) whose key and rule the new set still
// holds keeps running with its status, the new one is dropped; the other
// panel jobs go; jobs of other owners stay; what is left of wanted joins.
template <class JobMap>
void MergePanelJobs(JobMap& current, JobMap wanted) {
  for (auto it = current.begin(); it != current.end();) {
    if (it->second->GetOwnerIndex() != 0) {
      ++it;
      continue;
    }
    auto found = wanted.find(it->first);
    // A job whose rule changed (same key, other target) is made anew.
    if (found != wanted.end() &&
        found->second->GetRoute().IdentityText() == it->second->GetRoute().IdentityText()) {
      wanted.erase(found);
      ++it;
    } else {
      it = current.erase(it);
    }
  }
  for (auto& [key, job] : wanted) current[key] = job;
}

// One object of a status report: "rid", "src_app", "src_stream" and the
// target's status members.
void WritePublishStatusEntry(std::ostream& out, const std::string& rid, const std::string& app,
                             const std::string& stream, const LivePublisherStats& stats);

class BasePublishManager final : public LiveStreamObserver {
 public:
  // section: "RtmpPublishSettings" and the like.
  explicit BasePublishManager(std::string section);

  // The publisher thread count jobs are spread over (at least 1).
  void SetThreadCount(int32_t count);
  int32_t GetThreadCount() const;

  // Replaces the rules (keyed by id) and the jobs made of them; nothing
  // happens for the stored hash.
  void ApplySettings(const std::string& hash, std::map<std::string, LivePublishRouteConfig> rules);
  std::string GetHash() const;
  // "<section>":{"hash":..,"settings":[..]}
  void ToJson(std::ostream& out) const;
  // The status array of the sync report.
  std::string WriteStatusJson() const;
  void MarkAllThreadsChanged();

  // Rules added through the management API, beside the panel's: their jobs
  // carry owner index 1, so a new panel rule set leaves them running. Each
  // writes the whole reply text.
  // {"status": "Ok","rules":[..]}
  void WriteRulesJson(std::ostream& out) const;
  // {"status": "Ok","rule":..} or {"status": "NotFound"}
  void WriteRuleJson(std::ostream& out, const std::string& id) const;
  // {"status": "Ok"} once the rule and its jobs are gone, or
  // {"status": "NotFound"}
  void DeleteRuleJson(std::ostream& out, const std::string& id);
  // {"status": "Ok","rule":..}; a rule with the id of an earlier one
  // replaces it.
  void AddRuleJson(std::ostream& out, const LivePublishRouteConfig& rule);
  // {"status": "Ok","stats":} + the status array + }
  void WriteStatsJson(std::ostream& out) const;

  // The jobs of thread index (of count threads) into configs, when the
  // thread's flag is raised or its state text is out of date; false when
  // nothing changed (configs left as they are).
  bool GetThreadConfigs(std::string& state, LivePublisherConfigMap& configs, int32_t index, int32_t count);

  // LiveStreamObserver: run under the registry's lock; they touch nothing
  // but this manager.
  void OnStreamAdded(const RtmpStreamBufferPtr& ring) override;
  void OnStreamRemoved(const RtmpStreamBufferPtr& ring) override;

  // Tests and reports.
  size_t GetJobCount() const;
  std::vector<std::string> GetJobKeys() const;
  LivePublisherConfigPtr FindJob(const std::string& key) const;
  const std::string& GetSectionName() const { return section_; }
  // Forgets rules, jobs, streams and hash (tests).
  void Reset();

 private:
  static bool Matches(const LivePublishRouteConfig& rule, const RtmpStreamBuffer& ring);
  // Removes the API jobs of rule id; true when there were any.
  bool EraseApiJobsLocked(const std::string& id);
  void NameApiConsumersLocked() const;
  std::string StatusJsonLocked() const;
  void MarkAllLocked();
  size_t FlagCountLocked() const;

  mutable std::mutex lock_;
  const std::string section_;
  std::string hash_;
  std::map<std::string, LivePublishRouteConfig> rules_;
  // Added through the management API, by id.
  std::map<std::string, LivePublishRouteConfig> api_rules_;
  // Known streams by ring key.
  std::map<std::string, RtmpStreamBufferPtr> streams_;
  LivePublisherConfigMap jobs_;
  int32_t thread_count_ = 1;
  std::vector<bool> changed_;
  // Bumped with every change of the jobs: part of the threads' state text.
  uint64_t version_ = 0;
};

BasePublishManager& GetRtmpPublishManager();
// "RtspPublishSettings": one publisher thread.
BasePublishManager& GetRtspPublishManager();
