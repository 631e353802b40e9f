#pragma once
// Statistics the control panel could not take in a sync cycle, kept per day
// and per data slice until the panel's daily request takes them. Days stay
// pending until they are two days old, then wait in the ready list; both
// lists survive restarts in two JSON files of the cache directory. Used by
// the panel sync thread alone: no lock.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/sessions/statistics.h"

// One data slice that a stream belongs to.
struct DataSliceMatch {
  std::string id;
  int32_t tz = 0;          // time-zone offset, minutes
  bool per_stream = false;  // the rule named the stream: counted per stream
};

// The panel's data slices, as the statistics see them.
class IDataSliceMatcher {
 public:
  // Replaces matches with the slices that accept the stream.
  virtual void Match(const std::string& app, const std::string& stream, std::vector<DataSliceMatch>& matches) = 0;

 protected:
  ~IDataSliceMatcher() = default;
};

struct RecoveryCounters {
  uint64_t pd = 0;
  uint64_t rtmp = 0;
  uint64_t rtsp = 0;
  uint64_t hls = 0;
  uint64_t smo = 0;
  uint64_t hds = 0;
  uint64_t dash = 0;
  uint64_t ice = 0;
  uint64_t mgh = 0;
  uint64_t kwiq = 0;
  uint64_t playtime = 0;  // seconds
  uint64_t in = 0;
  uint64_t out = 0;
  uint64_t out_rate = 0;  // bytes per second

  bool operator==(const RecoveryCounters&) const = default;
};

class RecoveryStats {
 public:
  // Days since 1970-01-01 (UTC calendar dates).
  using Day = int64_t;
  using Slices = std::map<std::string, RecoveryCounters>;
  using List = std::map<Day, Slices>;

  static RecoveryStats& Instance();
  RecoveryStats() = default;
  RecoveryStats(const RecoveryStats&) = delete;
  RecoveryStats& operator=(const RecoveryStats&) = delete;

  // The slices streams are matched against; none (the default): no stream
  // belongs to any slice.
  void SetDataSlices(IDataSliceMatcher* slices) { slices_ = slices; }

  // Empties both lists and loads them from their files.
  void Clear();
  // Folds a report of Statistics::ComputeOutRates into the pending days;
  // now is UTC seconds since 1970.
  void AddReport(const std::vector<StatisticsItem::Ptr>& report, int64_t now);
  // Pending days two days old or older become ready.
  void MoveToReady(int64_t now);
  bool HasReady() const { return !ready_.empty(); }
  void ClearReady() { ready_.clear(); }
  bool SavePending();
  bool SaveReady();
  // The ready list with bare numbers, for the panel's daily request.
  std::string ReadyToJson() const { return ToJson(ready_, false); }

  // Numbers quoted (files) or bare (panel).
  static std::string ToJson(const List& list, bool quoted);
  // Adds the days of one file to list.
  static void Load(const std::string& path, List& list);

  const List& GetPending() const { return pending_; }
  const List& GetReady() const { return ready_; }

  static Day DayOf(int64_t seconds);

 private:
  void Prune(int64_t now);
  static void MergeDay(Slices& into, const Slices& from);
  static void AddItemBytes(RecoveryCounters& counters, const StatisticsItem& item);
  static void CountProtocols(RecoveryCounters& counters, const StatisticsItem& stream);
  static bool WriteFile(const std::string& path, const std::string& text);

  List pending_;
  List ready_;
  IDataSliceMatcher* slices_ = nullptr;
};
