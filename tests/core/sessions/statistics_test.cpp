// Connection statistics: the report the panel gets, usage for the access
// limits, expiry of shared and forgotten streams, on a fake clock.
#include <boost/regex.hpp>

#include "session_test_support.h"

namespace {

using namespace sessiontest;

class StatisticsTest : public SessionsTest {
 protected:
  void Connect(const std::string& ip, const std::string& stream = "s1", bool shared = false,
               const std::string& host = "h") {
    statistics_.Connected(ip, host, "live", stream, shared);
  }
  void Disconnect(const std::string& ip, const std::string& stream = "s1", int32_t seconds = 12) {
    statistics_.Disconnected(1, ip, "h", "live", stream, "ab", "0011aabb", seconds);
  }
  void Send(uint64_t bytes, const std::string& stream = "s1", uint64_t in = 0) {
    statistics_.UpdateSessionStatistics("ignored", "h", "live", stream, in, bytes);
  }
  std::pair<uint32_t, uint64_t> Usage(const char* host, const char* app, const char* stream) {
    const boost::regex h(host), a(app), s(stream);
    return statistics_.GetUsage(&h, &a, &s);
  }
};

TEST_F(StatisticsTest, ReportOfOneViewer) {
  Connect("10.0.0.1");
  Send(2000);
  clock_.now += 5;
  Send(3000);
  EXPECT_EQ(Report(),
            "\"Fullreport\":\"false\",\"Statistics\":{\"h\":{\"live\":{\"InBytes\":\"0\",\"OutBytes\":\"5000\","
            "\"OutRate\":\"1000\",\"s1\":{\"InBytes\":\"0\",\"OutBytes\":\"5000\",\"OutRate\":\"1000\","
            "\"Connected\":\"10.0.0.1\",\"Disconnected\":\"\"}}}}");
  uint32_t connections = 0;
  uint64_t rate = 0;
  statistics_.GetTotals(&connections, &rate);
  EXPECT_EQ(connections, 1u);
  EXPECT_EQ(rate, 1000u);
  // Still connected: reported again, without the arrival.
  clock_.now += 2;
  Send(100, "s1", 7);
  EXPECT_EQ(Report(),
            "\"Fullreport\":\"false\",\"Statistics\":{\"h\":{\"live\":{\"InBytes\":\"7\",\"OutBytes\":\"100\","
            "\"OutRate\":\"50\",\"s1\":{\"InBytes\":\"7\",\"OutBytes\":\"100\",\"OutRate\":\"50\","
            "\"Connected\":\"\",\"Disconnected\":\"\"}}}}");
}

TEST_F(StatisticsTest, FullReportListsEveryConnectionSorted) {
  Connect("10.0.0.3");
  Connect("10.0.0.1");
  Connect("10.0.0.3");
  Report();
  Connect("10.0.0.2");
  const std::string incremental = Report();
  EXPECT_NE(incremental.find("\"Connected\":\"10.0.0.2\""), std::string::npos) << incremental;
  const std::string full = Report(true);
  EXPECT_EQ(full.rfind("\"Fullreport\":\"true\"", 0), 0u);
  EXPECT_NE(full.find("\"Connected\":\"10.0.0.1;10.0.0.2;10.0.0.3;10.0.0.3\""), std::string::npos) << full;
  // One disconnection removes one of the two entries.
  Disconnect("10.0.0.3");
  EXPECT_NE(Report(true).find("\"Connected\":\"10.0.0.1;10.0.0.2;10.0.0.3\""), std::string::npos);
  EXPECT_EQ(Usage("h", "live", "s1").first, 3u);
}

TEST_F(StatisticsTest, ReportInTheSameSecondHasNoRate) {
  Connect("10.0.0.1");
  clock_.now += 4;
  Send(4000);
  Report();
  Send(500);
  const std::string same = Report();
  EXPECT_NE(same.find("\"OutBytes\":\"500\",\"OutRate\":\"0\",\"Connected\""), std::string::npos) << same;
  // The live items keep their rates for the limits; the counters restarted.
  EXPECT_EQ(Usage("h", "live", "s1"), std::make_pair(1u, uint64_t{1000}));
  clock_.now += 1;
  Send(300);
  EXPECT_NE(Report().find("\"OutBytes\":\"300\",\"OutRate\":\"300\",\"Connected\""), std::string::npos);
}

TEST_F(StatisticsTest, LastViewerLeavesOnceMoreThenTheStreamGoes) {
  Connect("10.0.0.1");
  Report();
  Disconnect("10.0.0.1");
  const std::string last = Report();
  EXPECT_NE(last.find("\"Disconnected\":\"10.0.0.1#HLS#ab#12\""), std::string::npos) << last;
  EXPECT_EQ(Report(), "\"Fullreport\":\"false\",\"Statistics\":{}");
  EXPECT_EQ(Report(true), "\"Fullreport\":\"true\",\"Statistics\":{}");
  EXPECT_EQ(Usage("h", "", "").first, 0u);
  EXPECT_EQ(Connections(), 0u);
  // Unknown now: a late disconnection is reported and changes nothing.
  Disconnect("10.0.0.1");
  EXPECT_TRUE(Logged("Statistics::Disconnected statistics item not found for ip='10.0.0.1' host='h' app='live' "
                     "stream='s1'"));
}

TEST_F(StatisticsTest, UniqueVisitorsAddTheHash) {
  statistics_.SetUniqueVisitors(true);
  EXPECT_TRUE(statistics_.GetUniqueVisitors());
  Connect("10.0.0.1");
  Disconnect("10.0.0.1");
  statistics_.Disconnected(99, "10.0.0.2", "h", "live", "s1", "ab", "", 3);
  EXPECT_NE(Report().find("\"Disconnected\":\"10.0.0.1#HLS#ab#12#0011aabb;10.0.0.2##ab#3\""), std::string::npos);
}

TEST_F(StatisticsTest, UsageMatchesWholeNames) {
  Connect("10.0.0.1", "s1");
  Connect("10.0.0.2", "s10");
  Connect("10.0.0.3", "s10");
  Connect("10.0.0.4", "s1", false, "other");
  EXPECT_EQ(Usage("h", "live", "s1").first, 1u);
  EXPECT_EQ(Usage("", "", "s1").first, 2u);
  EXPECT_EQ(Usage("", "", "s1.*").first, 4u);
  EXPECT_EQ(Usage("", "liv", "").first, 0u);
  EXPECT_EQ(Usage("", "live", "").first, 4u);
  EXPECT_EQ(Usage("h", "", "").first, 3u);
  EXPECT_EQ(Usage("", "", "").first, 4u);
  EXPECT_EQ(statistics_.GetUsage(nullptr, nullptr, nullptr).first, 4u);
  // An expression the engine gives up on counts as no match.
  const boost::regex hard("(a*)*b");
  statistics_.Connected("10.0.0.5", "h", "live", std::string(40, 'a'), false);
  EXPECT_EQ(statistics_.GetUsage(nullptr, nullptr, &hard).first, 0u);
  EXPECT_TRUE(Logged("std::exception caught re='(a*)*b' s='" + std::string(40, 'a') + "'"));
}

TEST_F(StatisticsTest, SharedStreamGoesAtTheThirdIdleSweep) {
  Connect("", "http_origin_common", true);
  EXPECT_EQ(Connections(), 0u);
  Send(10, "http_origin_common");
  Report();  // taken: no longer a changed item
  EXPECT_FALSE(statistics_.ExpireSharedItems());
  EXPECT_FALSE(statistics_.ExpireSharedItems());
  Send(10, "http_origin_common");  // traffic starts the count again
  Report();
  EXPECT_FALSE(statistics_.ExpireSharedItems());
  EXPECT_FALSE(statistics_.ExpireSharedItems());
  EXPECT_TRUE(statistics_.ExpireSharedItems());
  Send(10, "http_origin_common");
  EXPECT_EQ(Report(), "\"Fullreport\":\"false\",\"Statistics\":{}");
}

TEST_F(StatisticsTest, StreamsWithoutReportsDoNotPileUp) {
  // No panel: nothing takes reports. A watched stream stays; one nobody
  // watches any more goes at the third sweep, with its empty host.
  Connect("10.0.0.1", "watched");
  for (int i = 0; i < 40; ++i) {
    Connect("10.0.1.1", "s" + std::to_string(i), false, "host" + std::to_string(i));
    statistics_.Disconnected(1, "10.0.1.1", "host" + std::to_string(i), "live", "s" + std::to_string(i), "ab", "",
                             1);
  }
  EXPECT_FALSE(statistics_.ExpireSharedItems());
  EXPECT_FALSE(statistics_.ExpireSharedItems());
  EXPECT_TRUE(statistics_.ExpireSharedItems());
  const std::string report = Report();
  EXPECT_EQ(report,
            "\"Fullreport\":\"false\",\"Statistics\":{\"h\":{\"live\":{\"InBytes\":\"0\",\"OutBytes\":\"0\","
            "\"OutRate\":\"0\",\"watched\":{\"InBytes\":\"0\",\"OutBytes\":\"0\",\"OutRate\":\"0\","
            "\"Connected\":\"10.0.0.1\",\"Disconnected\":\"\"}}}}");
  // With reports in between, nothing is swept.
  Connect("10.0.0.2", "s1");
  Disconnect("10.0.0.2", "s1");
  statistics_.ExpireSharedItems();
  statistics_.ExpireSharedItems();
  EXPECT_NE(Report().find("10.0.0.2#HLS"), std::string::npos);
}

TEST_F(StatisticsTest, ClientListsAreBoundedBetweenReports) {
  SetLogLevel(kLogInfo);  // the debug lines would repeat the whole lists
  for (int i = 0; i < 2000; ++i) {
    const std::string ip = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:" + std::to_string(1000 + i);
    Connect(ip);
    Disconnect(ip);
  }
  const std::string report = Report();
  const size_t connected = report.find("\"Connected\":\"");
  const size_t disconnected = report.find("\",\"Disconnected\":\"");
  ASSERT_NE(disconnected, std::string::npos);
  EXPECT_LE(disconnected - connected - 13, Statistics::kMaxClientListText);
  EXPECT_GT(disconnected - connected - 13, Statistics::kMaxClientListText - 50);
  EXPECT_LE(report.size() - disconnected - 21, Statistics::kMaxClientListText);
  EXPECT_EQ(CountLogged("keep at most 65536 bytes of client lists"), 1u);
  EXPECT_EQ(Connections(), 0u);
}

TEST_F(StatisticsTest, NamesAndAddressesAreEscaped) {
  statistics_.Connected("1.2.3.4\"x", "h\"", "live", "s\\1", false);
  const std::string report = Report();
  EXPECT_NE(report.find("{\"h\\\"\":{\"live\":{"), std::string::npos) << report;
  EXPECT_NE(report.find("\"s\\\\1\":{"), std::string::npos) << report;
  EXPECT_NE(report.find("\"Connected\":\"1.2.3.4\\\"x\""), std::string::npos) << report;
}

TEST_F(StatisticsTest, BadCallsAndDisabledAccounting) {
  statistics_.Connected("10.0.0.1", "h", "", "s1", false);
  statistics_.Disconnected(1, "10.0.0.1", "h", "live", "", "ab", "", 1);
  statistics_.UpdateSessionStatistics("10.0.0.1", "h", "", "s", 1, 1);
  EXPECT_TRUE(Logged("Statistics::Connected invalid app='' stream='s1' shared=0"));
  EXPECT_TRUE(Logged("Statistics::Disconnected invalid app='live' stream='' protocol=1"));
  EXPECT_TRUE(Logged("Statistics::UpdateSessionStatistics invalid app='' stream='s'"));

  // No address: counted in the totals only.
  statistics_.Connected("", "", "live", "s1", false);
  EXPECT_EQ(Connections(), 1u);
  EXPECT_EQ(Usage("", "", "s1").first, 0u);
  statistics_.Disconnected(1, "", "", "live", "s1", "ab", "", 1);
  EXPECT_TRUE(Logged("StatisticsItem name_='s1' disconnecting client ip='' but connected=0"));
  EXPECT_TRUE(Logged("StatisticsItem p_name_='live' disconnecting client ip='' but connected=0"));
  EXPECT_EQ(Connections(), 0u);

  Connect("10.0.0.1");
  statistics_.Disable();
  Connect("10.0.0.2");
  Send(1000);
  Disconnect("10.0.0.1");
  // The per-stream figures stand still; the totals go on.
  EXPECT_EQ(Connections(), 1u);
  EXPECT_EQ(Usage("h", "live", "s1").first, 1u);
  EXPECT_THROW(Statistics(nullptr), std::invalid_argument);
}

// Without a panel nobody takes reports, yet the management API's totals
// and the access limits' totals must still follow the viewers.
TEST_F(StatisticsTest, TotalsWithoutThePanelReport) {
  statistics_.Disable();
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) Connect(ip);
  Connect("10.0.0.4", "s2", true);  // shared: never in the totals
  uint32_t connections = 0;
  uint64_t rate = 7;
  statistics_.GetTotals(&connections, &rate);
  EXPECT_EQ(connections, 3u);
  EXPECT_EQ(rate, 0u);

  const int64_t start = clock_.now;
  for (int second = 0; second < Statistics::kTotalsRateSeconds; ++second) {
    Send(4000);
    clock_.now += 1;
  }
  // Less than a window since the first bytes: no rate yet.
  clock_.now = start + Statistics::kTotalsRateSeconds - 1;
  statistics_.GetTotals(&connections, &rate);
  EXPECT_EQ(rate, 0u);
  clock_.now = start + Statistics::kTotalsRateSeconds;
  statistics_.GetTotals(&connections, &rate);
  EXPECT_EQ(rate, 4000u);
  // Read again within the next window: the last one's rate.
  Send(1000);
  clock_.now += 2;
  EXPECT_EQ(statistics_.GetUsage(nullptr, nullptr, nullptr), std::make_pair(3u, uint64_t{4000}));
  // Idle for a whole window: 0.
  clock_.now += 2 * Statistics::kTotalsRateSeconds;
  statistics_.GetTotals(&connections, &rate);
  EXPECT_GT(rate, 0u);  // the 1000 bytes over their long window
  clock_.now += Statistics::kTotalsRateSeconds;
  statistics_.GetTotals(&connections, &rate);
  EXPECT_EQ(rate, 0u);

  Disconnect("10.0.0.1");
  Disconnect("10.0.0.2");
  statistics_.GetTotals(&connections, nullptr);
  EXPECT_EQ(connections, 1u);
}

}  // namespace
