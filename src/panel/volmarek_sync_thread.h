#pragma once
// The "sync" thread: every 30 seconds it posts the sync request to the
// control panel (Volmarek) over verified HTTPS, hands the reply to the
// settings processor, then uploads what the panel asked for (recovered
// statistics, DVR timelines, the log). Woken through RequestSync it makes a
// quicker settings-only sync. Endpoints come from PanelSyncSettings.
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/server/server_thread.h"
#include "core/sessions/statistics.h"
#include "panel/panel_sync_settings.h"
#include "panel/sync_request.h"

struct ProxySettings;

// Every wait of the panel threads: seconds, and the flag that ends it early
// (none: only the exit does). True when the server is stopping.
using PanelWait = std::function<bool(int seconds, const std::atomic<bool>* wake)>;

class VolmarekSyncThread : public ServerThread {
 public:
  static constexpr size_t kReplyLimit = 2097152;
  static constexpr int kCycleSeconds = 30;
  static constexpr uint32_t kMaxSettingsOnlySyncs = 10;
  static constexpr size_t kMaxSrtStats = 204800;

  explicit VolmarekSyncThread(Server* server);
  ~VolmarekSyncThread() override;

  int Run() override;

  // Asks for a settings-only sync; false, nothing done, after ten of them
  // since the last full sync.
  bool RequestSync();

  // The wait behind every pause: Server::WaitExit in its 500 ms steps,
  // waiting again for what is left when woken early by something else.
  static bool Sleep(int seconds, Server& server, const std::atomic<bool>* wake);

  // Statistics of a cycle the panel did not take: into the pending days
  // (saved), due days to the ready list (saved).
  static void SaveStatsForRecovery(const std::vector<StatisticsItem::Ptr>& list, int64_t now);

  // One exchange with a panel endpoint (connect through proxy, plain or
  // verified TLS, close): 0 with the body in reply, -1 when no connection
  // was made, else the client's code.
  static int Exchange(const SyncTarget& target, const ProxySettings& proxy, const std::string& request,
                      std::string& reply);

  // Tests: the waits, the clock (seconds since 1970) and the DVR timeline
  // source (requested streams -> timeline JSON; none by default).
  void SetWaitFunction(PanelWait wait) { wait_ = std::move(wait); }
  void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  void SetDvrTimelineSource(std::function<std::string(const std::set<std::string>&)> source) {
    dvr_timeline_ = std::move(source);
  }
  uint32_t GetSettingsOnlyCount() const { return settings_only_count_.load(); }
  const SyncTargetCursor& GetCursor() const { return cursor_; }

 private:
  // False when the thread is to stop.
  bool RunCycle();
  void GatherReports(SyncRequestInputs& inputs, int64_t now, uint32_t& active_users);
  void GatherHashes(SyncRequestInputs& inputs);
  // Step 11: the recovered statistics; false when the panel said "unknown".
  bool SendRecoveredStats(int64_t now);
  void SendDvrTimeline(const SyncTarget& target);
  void SendLogs(const SyncTarget& target);
  bool Wait(int seconds, const std::atomic<bool>* wake);

  PanelWait wait_;
  std::function<int64_t()> clock_;
  std::function<std::string(const std::set<std::string>&)> dvr_timeline_;

  std::atomic<bool> wake_{false};
  std::atomic<uint32_t> settings_only_count_{0};
  int64_t last_full_sync_ = 0;

  std::string panel_uuid_;
  std::string token_;
  bool full_report_ = true;
  bool full_dvr_report_ = true;
  bool never_accepted_ = true;
  int unknown_count_ = 0;
  bool log_requested_ = false;
  bool send_republish_stats_ = false;
  bool send_srt_stats_ = false;
  std::set<std::string> dvr_timeline_requests_;
  std::string opaque_;
  std::vector<StatisticsItem::Ptr> stats_;
  SyncTargetCursor cursor_;
};
