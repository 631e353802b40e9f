// Recovery statistics: reports folded into days and data slices, the move
// to the ready list, the files and the panel's JSON.
#include "core/sessions/recovery_stats.h"

#include "core/base/file_locations.h"
#include "session_test_support.h"

namespace {

using namespace sessiontest;

constexpr int64_t kDay = 86400;
// 2023-11-14 00:00 UTC, day 19675 since 1970.
constexpr int64_t kMidnight = kStart - kStart % kDay;

class FakeSlices final : public IDataSliceMatcher {
 public:
  void Match(const std::string& app, const std::string& stream, std::vector<DataSliceMatch>& matches) override {
    matches.clear();
    const auto it = table.find(app + "/" + stream);
    if (it != table.end()) matches = it->second;
  }
  std::map<std::string, std::vector<DataSliceMatch>> table;
};

class RecoveryStatsTest : public SessionsTest {
 protected:
  void SetUp() override { recovery_.SetDataSlices(&slices_); }
  // One report of the statistics after the given traffic.
  std::vector<StatisticsItem::Ptr> TakeReport() {
    std::vector<StatisticsItem::Ptr> report;
    statistics_.ComputeOutRates(report, false);
    return report;
  }
  void Viewer(const std::string& stream, uint64_t bytes, int32_t type, int32_t seconds, uint64_t in = 0) {
    statistics_.Connected("10.0.0.1", "h", "live", stream, false);
    statistics_.UpdateSessionStatistics("", "h", "live", stream, in, bytes);
    statistics_.Disconnected(type, "10.0.0.1", "h", "live", stream, "ab", "77aa88bb", seconds);
  }
  const RecoveryCounters& Pending(int64_t day, const std::string& id) { return recovery_.GetPending().at(day).at(id); }

  FakeSlices slices_;
  RecoveryStats recovery_;
};

TEST_F(RecoveryStatsTest, ReportsOfOneDayAddUpAndKeepTheHighestRate) {
  slices_.table["live/s1"] = {{"A", 0, true}};
  Viewer("s1", 5000, 1, 12, 40);
  clock_.now += 5;
  recovery_.AddReport(TakeReport(), clock_.now);
  Viewer("s1", 1000, 8, 3);
  clock_.now += 5;
  recovery_.AddReport(TakeReport(), clock_.now);
  ASSERT_EQ(recovery_.GetPending().size(), 1u);
  RecoveryCounters expected;
  expected.hls = 1;
  expected.rtmp = 1;
  expected.playtime = 15;
  expected.in = 40;
  expected.out = 6000;
  expected.out_rate = 1000;
  EXPECT_EQ(Pending(RecoveryStats::DayOf(kStart), "A"), expected);
}

TEST_F(RecoveryStatsTest, ApplicationBytesCountOncePerSlice) {
  slices_.table["live/s1"] = {{"app", 0, false}, {"one", 0, true}};
  slices_.table["live/s2"] = {{"app", 0, false}, {"late", 120, false}};
  clock_.now += 1;
  Viewer("s1", 1000, 2, 10);
  Viewer("s2", 2000, 7, 20);
  statistics_.Connected("10.0.0.9", "other-host", "live", "s2", false);
  statistics_.UpdateSessionStatistics("", "other-host", "live", "s2", 0, 500);
  recovery_.AddReport(TakeReport(), clock_.now);
  const RecoveryStats::Day today = RecoveryStats::DayOf(kStart);
  const RecoveryCounters& app = Pending(today, "app");
  EXPECT_EQ(app.out, 3000u);  // one host's application, once
  EXPECT_EQ(app.pd, 1u);
  EXPECT_EQ(app.dash, 1u);
  EXPECT_EQ(app.playtime, 30u);
  EXPECT_EQ(Pending(today, "one").out, 1000u);
  EXPECT_EQ(Pending(today, "one").dash, 0u);
  // Two hours ahead of UTC it is already tomorrow (22:13 UTC).
  EXPECT_EQ(recovery_.GetPending().at(today + 1).count("late"), 1u);
  EXPECT_EQ(recovery_.GetPending().at(today).count("late"), 0u);
}

TEST_F(RecoveryStatsTest, FiveFieldRecordsCount) {
  slices_.table["live/s1"] = {{"A", 0, true}};
  statistics_.SetUniqueVisitors(true);
  Viewer("s1", 10, 10, 30);
  Viewer("s1", 10, 11, 5);  // SRT has no counter of its own
  statistics_.Disconnected(1, "10.0.0.1", "h", "live", "s1", "ab", "", -5);
  const auto report = TakeReport();
  ASSERT_NE(report[0]->GetChildren().at("live")->GetChildren().at("s1")->GetDisconnectedText().find("#77aa88bb"),
            std::string::npos);
  recovery_.AddReport(report, clock_.now);
  const RecoveryCounters& counters = Pending(RecoveryStats::DayOf(kStart), "A");
  EXPECT_EQ(counters.kwiq, 1u);
  EXPECT_EQ(counters.hls, 1u);
  EXPECT_EQ(counters.playtime, 35u);
}

TEST_F(RecoveryStatsTest, DaysMoveToReadyAndOldDaysGo) {
  slices_.table["live/s1"] = {{"A", 0, true}};
  const int64_t today_13h = kMidnight + 13 * 3600;
  for (int days_back : {33, 32, 3, 2, 1, 0}) {
    Viewer("s1", 100, 1, 1);
    recovery_.AddReport(TakeReport(), today_13h - days_back * kDay);
  }
  recovery_.MoveToReady(today_13h);
  const RecoveryStats::Day today = RecoveryStats::DayOf(today_13h);
  std::vector<RecoveryStats::Day> pending, ready;
  for (const auto& entry : recovery_.GetPending()) pending.push_back(entry.first);
  for (const auto& entry : recovery_.GetReady()) ready.push_back(entry.first);
  EXPECT_EQ(pending, (std::vector<RecoveryStats::Day>{today - 1, today}));
  EXPECT_EQ(ready, (std::vector<RecoveryStats::Day>{today - 32, today - 3, today - 2}));
  EXPECT_TRUE(recovery_.HasReady());
  // A day later the 32-day-old one is dropped, yesterday is ready.
  recovery_.MoveToReady(today_13h + kDay);
  EXPECT_EQ(recovery_.GetReady().begin()->first, today - 3);
  EXPECT_EQ(recovery_.GetReady().rbegin()->first, today - 1);
  recovery_.ClearReady();
  EXPECT_FALSE(recovery_.HasReady());
}

TEST_F(RecoveryStatsTest, JsonLeavesOutZeroProtocolCounters) {
  RecoveryStats::List list;
  RecoveryCounters a;
  a.hls = 2;
  a.playtime = 40;
  a.out = 5000;
  a.out_rate = 1000;
  list[19675]["slice-\"1\""] = a;
  list[19675]["b"] = RecoveryCounters{};
  list[19676]["b"].kwiq = 1;
  EXPECT_EQ(RecoveryStats::ToJson(list, false),
            "[{\"date\":1699920000000,\"items\":[{\"id\":\"b\",\"playtime\":0,\"in\":0,\"out\":0,\"outRate\":0},"
            "{\"id\":\"slice-\\\"1\\\"\",\"hls\":2,\"playtime\":40,\"in\":0,\"out\":5000,\"outRate\":1000}]},"
            "{\"date\":1700006400000,\"items\":[{\"id\":\"b\",\"kwiq\":1,\"playtime\":0,\"in\":0,\"out\":0,"
            "\"outRate\":0}]}]");
  EXPECT_EQ(RecoveryStats::ToJson(list, true).rfind(
                "[{\"date\":\"1699920000000\",\"items\":[{\"id\":\"b\",\"playtime\":\"0\",\"in\":\"0\"", 0),
            0u);
  EXPECT_EQ(RecoveryStats::ToJson({}, true), "[]");
}

TEST_F(RecoveryStatsTest, FilesLoadBackEqual) {
  test::TempDir cache;
  Configure("cache_path = " + cache.path() + "\n");
  slices_.table["live/s1"] = {{"A", 0, true}, {"B", -300, false}};
  for (int days_back : {4, 0}) {
    Viewer("s1", 1234, 4, 9, 77);
    recovery_.AddReport(TakeReport(), kStart - days_back * kDay);
  }
  recovery_.MoveToReady(kStart);
  ASSERT_TRUE(recovery_.SavePending());
  ASSERT_TRUE(recovery_.SaveReady());
  EXPECT_EQ(test::ReadFile(GetRecoveredStatsFilePath()), RecoveryStats::ToJson(recovery_.GetPending(), true));

  RecoveryStats loaded;
  loaded.Clear();
  EXPECT_EQ(loaded.GetPending(), recovery_.GetPending());
  EXPECT_EQ(loaded.GetReady(), recovery_.GetReady());
  EXPECT_EQ(loaded.ReadyToJson(), recovery_.ReadyToJson());
  EXPECT_TRUE(Logged("Loading Recovery stats from '" + GetRecoveredReadyStatsFilePath() + "'"));
  EXPECT_TRUE(Logged("Finished loading stats " + GetRecoveredStatsFilePath()));
}

TEST_F(RecoveryStatsTest, LoadSkipsWhatIsNotAWholeDay) {
  test::TempDir dir;
  const std::string path = dir.File("stats.json");
  test::WriteFile(path,
                  "[{\"items\":[{\"id\":\"a\",\"out\":\"1\"}]},"
                  "{\"date\":\"1699920000000\",\"items\":[{\"id\":\"\",\"out\":5}]},"
                  "{\"date\":1700006400000,\"items\":[{\"id\":\"a\",\"out\":5},{\"id\":\"a\",\"out\":7,\"hls\":\"2\"},7],"
                  "\"extra\":true},"
                  "5]\r\n");
  RecoveryStats::List list;
  RecoveryStats::Load(path, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.begin()->first, 19676);
  EXPECT_EQ(list.begin()->second.at("a").out, 7u);
  EXPECT_EQ(list.begin()->second.at("a").hls, 2u);

  RecoveryStats::Load(dir.File("missing.json"), list);
  EXPECT_TRUE(Logged("Recovery stats file '" + dir.File("missing.json") + "' does not exist"));

  test::WriteFile(path, "[{\"date\":");
  RecoveryStats::Load(path, list);
  EXPECT_TRUE(Logged("Failed to parse '" + path + "'"));
  EXPECT_FALSE(test::FileExists(path));
  EXPECT_EQ(list.size(), 1u);

  test::WriteFile(path, "{\"date\":1}");
  RecoveryStats::Load(path, list);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(RecoveryStatsTest, AFileThatCannotBeWrittenKeepsItsContent) {
  test::TempDir cache;
  Configure("cache_path = " + cache.path() + "/missing\n");
  EXPECT_FALSE(recovery_.SavePending());
  EXPECT_TRUE(Logged("failed to open '" + cache.path() + "/missing/recovered_stats.json'"));
}

}  // namespace
