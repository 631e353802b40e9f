#pragma once
// Live accounting of viewer connections and traffic as a tree of hosts,
// applications and streams. The session registry reports connections, byte
// counts and disconnections; the panel sync takes a report every cycle, the
// access control reads the usage behind its limits, the management API the
// totals. One mutex guards everything (taken after the registry's lock).
#include <atomic>
#include <boost/regex_fwd.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class ITimeService;

// One node: a host, an application or a stream. Report copies are items too
// (without parent links) and belong to the thread that asked for them.
class StatisticsItem {
 public:
  using Ptr = std::shared_ptr<StatisticsItem>;
  using Children = std::unordered_map<std::string, Ptr>;

  StatisticsItem(std::string name, const Ptr& parent, int64_t now);
  virtual ~StatisticsItem();
  StatisticsItem(const StatisticsItem&) = delete;
  StatisticsItem& operator=(const StatisticsItem&) = delete;

  const std::string& GetName() const { return name_; }
  const Children& GetChildren() const { return children_; }
  const std::multiset<std::string>& GetIps() const { return ips_; }
  // Addresses that connected since the last report, ";"-separated (a full
  // report lists every connection).
  const std::string& GetConnectedText() const { return connected_text_; }
  // Disconnection records since the last report, ";"-separated:
  // ip#protocol#user-agent-code#seconds[#user-agent-hash].
  const std::string& GetDisconnectedText() const { return disconnected_text_; }
  uint64_t GetInBytes() const { return in_bytes_; }
  uint64_t GetOutBytes() const { return out_bytes_; }
  uint64_t GetOutRate() const { return out_rate_; }
  uint32_t GetConnected() const { return connected_; }

 private:
  friend class Statistics;

  std::weak_ptr<StatisticsItem> parent_;
  Children children_;
  std::string name_;
  std::multiset<std::string> ips_;
  std::string connected_text_;
  std::string disconnected_text_;
  uint64_t in_bytes_ = 0;
  uint64_t out_bytes_ = 0;
  uint64_t out_rate_ = 0;
  uint32_t connected_ = 0;
  int64_t rate_time_ = 0;
  uint32_t idle_rounds_ = 0;
  // Sweeps since a report last took this stream (unshared streams only).
  uint32_t unreported_rounds_ = 0;
  bool in_changed_ = false;
  bool in_shared_ = false;
  bool text_cap_logged_ = false;
};

class Statistics {
 public:
  // Longest connection or disconnection text a stream keeps between two
  // reports; entries beyond it are dropped (logged once per stream).
  static constexpr size_t kMaxClientListText = 64 * 1024;

  // Throws std::invalid_argument("time_service_ == NULL") without a clock.
  explicit Statistics(ITimeService* time_service);
  virtual ~Statistics();
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  void Connected(const std::string& ip, const std::string& host, const std::string& app, const std::string& stream,
                 bool shared);
  void Disconnected(int32_t protocol, const std::string& ip, const std::string& host, const std::string& app,
                    const std::string& stream, const std::string& user_agent_code, const std::string& user_agent_hash,
                    int32_t duration_seconds);
  void UpdateSessionStatistics(const std::string& ip, const std::string& host, const std::string& app,
                               const std::string& stream, uint64_t in_bytes, uint64_t out_bytes);
  // The same when the statistics are free at once; false (nothing counted)
  // while another thread holds them, so a transfer never waits here.
  bool TryUpdateSessionStatistics(const std::string& host, const std::string& app, const std::string& stream,
                                  uint64_t in_bytes, uint64_t out_bytes);

  // The report since the previous one as host copies (their applications
  // and streams below them); resets the byte counters it took. connections,
  // when given, receives the connections of unshared sessions.
  void ComputeOutRates(std::vector<StatisticsItem::Ptr>& report, bool full, uint32_t* connections = nullptr);
  // "Fullreport":"..","Statistics":{...} of a report: two members, no braces.
  std::string WriteReportJson(const std::vector<StatisticsItem::Ptr>& report) const;

  // Connections and out rate summed over the streams (else applications,
  // else hosts) whose names match the expressions as a whole; a null or
  // empty expression matches every name. All empty: the totals.
  std::pair<uint32_t, uint64_t> GetUsage(const boost::regex* host, const boost::regex* app,
                                         const boost::regex* stream);
  void GetTotals(uint32_t* connections, uint64_t* out_rate);

  // Stops the per-host, application and stream accounting for good; the
  // totals go on (connections, and the out rate measured over windows of
  // kTotalsRateSeconds or more, closed when the totals are read).
  void Disable();
  // Without a panel nobody takes the reports: the per-host, application
  // and stream accounting goes off for good (Disable).
  void DisablePanelReport() { Disable(); }

  static constexpr int64_t kTotalsRateSeconds = 10;
  void SetUniqueVisitors(bool enabled);
  bool GetUniqueVisitors();

  // The utility thread's sweep: shared streams without traffic for three
  // sweeps go, and so do unshared streams without connections that no
  // report took for three sweeps. True when something was removed.
  bool ExpireSharedItems();

 private:
  using Ptr = StatisticsItem::Ptr;

  // The stream item of the three names (with its application and host), or
  // null. The pointers stay valid while the lock is held.
  const Ptr* FindStream(const std::string& host, const std::string& app, const std::string& stream,
                        StatisticsItem** app_item, StatisticsItem** host_item);
  void MarkChanged(const Ptr& item);
  void RemoveItem(Ptr item);
  void MarkConnectedItems();
  // False (logged) for traffic without an application or stream name.
  static bool NamesTraffic(const std::string& app, const std::string& stream);
  // Lock held.
  void AddTraffic(const std::string& host, const std::string& app, const std::string& stream, uint64_t in_bytes,
                  uint64_t out_bytes);
  bool AppendCapped(StatisticsItem& stream, std::string& text, std::string_view entry, const std::string& host,
                    const std::string& app);
  static bool MatchName(const boost::regex* expression, const std::string& name);
  // Lock held, accounting off: the total out rate of the window that is
  // at least kTotalsRateSeconds old, and a new window from now.
  void CloseTotalsWindow(int64_t now);

  std::mutex mutex_;
  bool enabled_ = true;
  bool unique_visitors_ = false;
  std::unordered_map<std::string, Ptr> hosts_;
  std::set<Ptr> changed_items_;
  std::atomic<bool> full_report_{false};
  uint32_t total_connections_ = 0;
  uint64_t total_out_rate_ = 0;
  // With the accounting off, the bytes sent since window_start_ (set by
  // the first bytes after the previous window closed).
  uint64_t window_out_bytes_ = 0;
  int64_t window_start_ = 0;
  ITimeService* const time_service_;
  std::set<Ptr> shared_items_;
};
