#pragma once
// The pay-per-view state of the server: the settings of the billing API,
// the deny list it last returned, and the report and answer formats the
// "ppvh" thread exchanges with it. Pay-per-view is open by default: without
// a URL, or after a failed or refused exchange, nobody is denied.
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/seams/access_control.h"

class PubUnpubNotificationsManager;
class SessionManager;
struct SessionRecord;

struct PpvApiSettings {
  std::string ppv_url;  // empty: pay-per-view off
  std::string publish_url;
  std::string token;
  bool mutual_authorization = false;
  bool json_output = false;  // XML otherwise
  int32_t api_sync_interval = 30;
  uint16_t report_client_ips = 0;
  uint16_t report_user_agents = 0;

  bool operator==(const PpvApiSettings&) const = default;
};

// One viewer of a report: the fields of a session record the report uses.
struct PpvViewer {
  uint64_t session_id = 0;
  std::string host;
  std::string path;
  int32_t session_type = 0;
  std::string ip;
  std::string ppv_id;
  int64_t delta_ms = 0;
  uint32_t bytes_sent = 0;
  std::set<std::string> other_ips;
  std::set<std::string> user_agents;
};

class PPVApiManager final : public IClientDenyList {
 public:
  // Shortest wait between two reports: a configured 0 or negative interval
  // must not run the reports in a tight loop against the API.
  static constexpr int32_t kMinSyncIntervalSeconds = 1;
  static constexpr int32_t kDefaultSyncIntervalSeconds = 30;

  PPVApiManager() = default;
  PPVApiManager(const PPVApiManager&) = delete;
  PPVApiManager& operator=(const PPVApiManager&) = delete;

  bool IsClientDenied(const std::string& client_id) override;
  void ClearDenyList();
  std::set<std::string> GetDenyList();

  // True when anything changed; then the report limits go to the session
  // registry and the publish settings to the notifier.
  bool ApplySettings(const std::string& hash, const PpvApiSettings& settings);
  PpvApiSettings GetSettings();
  // The "ApiAuthorizationProperties" member; false (nothing written) while
  // hash and both URLs are empty.
  bool ToJson(std::ostream& out);
  std::string GetHash();
  std::string GetUrl();
  // Seconds between reports: the configured interval (at least
  // kMinSyncIntervalSeconds), 30 while pay-per-view is off.
  int32_t GetSyncInterval();

  void SetSessionManager(SessionManager* sessions);
  void SetNotificationsManager(PubUnpubNotificationsManager* notifier);

  // The registry's viewers since the last call (their counters restart).
  void CollectSessions(std::vector<PpvViewer>& viewers);
  static PpvViewer ViewerFromRecord(const SessionRecord& record);
  // The report document; is_json receives its format. Empty when a
  // viewer's path names no stream.
  std::string BuildSyncRequest(std::vector<PpvViewer> viewers, const std::string& server_id,
                               const std::string& puzzle, bool& is_json);
  // Replaces the deny list with the one answer holds (emptied when the
  // answer is unusable or its solution is wrong).
  void ProcessPPVApiResponse(const std::string& answer);

 private:
  // Reads the denied ids out of answer; false when it is unusable (the
  // list then stays empty).
  static bool ParseJsonAnswer(const std::string& answer, std::vector<std::string>& ids, std::string& solution);
  static bool ParseXmlAnswer(const std::string& answer, std::vector<std::string>& ids, std::string& solution);

  std::mutex mutex_;
  std::set<std::string> deny_list_;
  std::string hash_;
  PpvApiSettings settings_;
  std::string last_puzzle_;
  SessionManager* sessions_ = nullptr;
  PubUnpubNotificationsManager* notifier_ = nullptr;
};
