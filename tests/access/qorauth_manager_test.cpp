// Viewer admission by the hotlink-protection rules: the order of the allow
// and deny steps, limits over real statistics, groups, and signed links
// checked against a fixed clock.
#include "access/qorauth_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/geo_manager.h"
#include "access/ip_range_manager.h"
#include "access/qorauth_group_manager.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/panel_log_buffer.h"
#include "core/base/session_types.h"
#include "core/base/time_service.h"
#include "core/sessions/statistics.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace AccessResults;

// 2024-03-05 17:04:09 UTC.
constexpr int64_t kNow = 1709658249;
constexpr char kNowText[] = "3/5/2024 5:04:09 PM";

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now; }
  int64_t now = 1000;
};

// Countries by address; counts the lookups.
class FakeGeo final : public GeoManager {
 public:
  explicit FakeGeo(const std::string& directory) : GeoManager(directory) {}
  std::string GetCountryCode(const std::string& address) const override {
    ++lookups;
    const auto it = countries.find(address);
    return it == countries.end() ? std::string() : it->second;
  }
  std::map<std::string, std::string> countries;
  mutable std::atomic<int> lookups{0};
};

class FakeDenyList final : public IClientDenyList {
 public:
  bool IsClientDenied(const std::string& id) override { return denied.count(id) != 0; }
  std::set<std::string> denied;
};

class TestGroups final : public BaseQorauthGroupManager {
 public:
  const char* SettingsKey() const override { return "TestGroups"; }
};

// The text of a server_time for kNow + offset seconds.
std::string TimeText(int64_t offset) {
  const int64_t t = kNow + offset;
  const int64_t day_seconds = t % 86400;
  int hour = static_cast<int>(day_seconds / 3600);
  const char* marker = hour >= 12 ? "PM" : "AM";
  if (hour > 12) hour -= 12;
  if (hour == 0) hour = 12;
  // Offsets used here stay within 2024-03-05.
  char text[64];
  std::snprintf(text, sizeof(text), "3/5/2024 %d:%02d:%02d %s", hour, static_cast<int>(day_seconds / 60 % 60),
                static_cast<int>(day_seconds % 60), marker);
  return text;
}

struct Link {
  std::string key = "127.0.0.1";
  std::string password = "pw";
  std::string server_time = kNowText;
  std::string validminutes = "20";
  std::string prefix;
  std::string extra;  // "&id=.." and the like, after the three pairs
  std::string hash;   // when set, replaces the computed one

  // As the web site writes it: percent-encoded Base64.
  std::string Encode() const {
    const std::string digest =
        hash.empty() ? Utils::Md5Base64(key + password + server_time + validminutes + prefix) : hash;
    const std::string text =
        "server_time=" + server_time + "&hash_value=" + digest + "&validminutes=" + validminutes + extra;
    std::string out;
    for (char c : Utils::Base64Encode(text)) {
      if (c == '+') out += "%2B";
      else if (c == '/') out += "%2F";
      else if (c == '=') out += "%3D";
      else out += c;
    }
    return out;
  }
};

class QorAuthTest : public ::testing::Test {
 protected:
  QorAuthTest() : statistics_(&clock_), geo_(dir_.File("geo")), manager_(&ranges_, &statistics_, &geo_, &ppv_) {
    ranges_.SetRanges({{"lo", "127.0.0.0/8"}, {"ten", "10.0.0.0/8"}, {"DE", "192.0.2.0/24"}});
    manager_.SetGroupManagers(&user_agents_, &referers_);
    manager_.SetUtcClock([this] { return now_; });
  }

  int32_t Check(const std::string& signature = std::string(), bool new_viewer = true,
                int32_t type = SessionTypes::kHls, const std::string& app = "live", const std::string& stream = "t",
                const std::string& ip = "127.0.0.1") {
    int32_t session_type = type;
    return manager_.Authorize("localhost", app, stream, ip, session_type, user_agent_, referer_, signature,
                              client_id_, new_viewer);
  }

  void Install(std::vector<AuthRule> rules) { manager_.SetRules(std::move(rules), "h1"); }

  static AuthRule SigningRule(const std::string& password = "pw", int32_t tolerance = 0) {
    AuthRule rule;
    rule.app_name = "live";
    rule.password = password;
    rule.protocols = {"HLS"};
    rule.time_tolerance = tolerance;
    return rule;
  }

  test::MainLog log_;
  test::TempDir dir_;
  FakeClock clock_;
  Statistics statistics_;
  IPRangeManager ranges_;
  FakeGeo geo_;
  FakeDenyList ppv_;
  TestGroups user_agents_;
  TestGroups referers_;
  QorAuthManager manager_;
  int64_t now_ = kNow;
  std::string user_agent_ = "Mozilla/5.0";
  std::string referer_;
  std::string client_id_;
};

TEST_F(QorAuthTest, NoRulesAdmitsEveryone) {
  ppv_.denied = {"bad"};
  Link link;
  link.extra = "&id=bad";
  EXPECT_EQ(Check(link.Encode()), kNoRules);
  EXPECT_EQ(Check("%%garbage"), kNoRules);
  // Rules that match nothing: no entry applies, but a denied id still does.
  AuthRule other;
  other.app_name = "^vod$";
  other.deny_rule = {"lo"};
  Install({other});
  EXPECT_EQ(Check(), kNoRules);
  EXPECT_EQ(Check(link.Encode()), kRefused);
  EXPECT_EQ(client_id_, "bad");
  EXPECT_NE(log_.Text().find("client_id bad is in a deny list"), std::string::npos);
  link.extra = "&id=good";
  EXPECT_EQ(Check(link.Encode()), kNoRules);
  EXPECT_EQ(client_id_, "good");
}

TEST_F(QorAuthTest, RuleSelectionSearchesPatterns) {
  struct Case {
    const char* vhost;
    const char* app;
    const char* stream;
    const char* checked_app;
    bool applies;
  };
  const Case cases[] = {
      {"", "", "", "anything", true},
      {"", "live", "", "live", true},
      {"", "live", "", "live2", true},
      {"", "live", "", "mylive", true},
      {"", "live", "", "Live", false},  // case-sensitive
      {"", "^live$", "", "mylive", false},
      {"", "live", "^t$", "live", true},
      {"", "live", "^x", "live", false},
      {"^local", "", "", "live", true},
      {"other", "", "", "live", false},
  };
  for (const Case& c : cases) {
    AuthRule rule;
    rule.vhost_name = c.vhost;
    rule.app_name = c.app;
    rule.stream_name = c.stream;
    rule.deny_rule = {"lo"};
    Install({rule});
    EXPECT_EQ(Check({}, true, SessionTypes::kHls, c.checked_app), c.applies ? kAddressRefused : kNoRules)
        << c.vhost << " " << c.app << " " << c.stream << " on " << c.checked_app;
  }
}

TEST_F(QorAuthTest, BrokenPatternNeverMatchesAndLogsEachUse) {
  AuthRule broken;
  broken.app_name = "(live";
  broken.deny_rule = {"lo"};
  Install({broken});
  EXPECT_EQ(Check(), kNoRules);
  EXPECT_EQ(Check(), kNoRules);
  const std::string text = log_.Text();
  EXPECT_EQ(test::CountOccurrences(
                text, "std::exception caught while processing QORAuth rule regexp='(live' value='live' what()='"),
            2u)
      << text;
}

// Texts without metacharacters are searched as plain substrings: the
// answer must be the regex engine's for every kind of text.
TEST(RulePattern, LiteralSearchAgreesWithRegex) {
  const char* patterns[] = {"bot", "Mozilla/5.0", "a b", "x-y_z", "b.t", "^bot", "bot$", "(bot)", "bo+t",
                            "b[o]t", "b\\ot", "b|t", "b{1}ot", "#bot", "é"};
  const char* values[] = {"", "bot", "mybot/1", "Mozilla/5.0 (X11)", "a b c", "x-y_z", "bat", "b.t", "b\nbot",
                          "bot\n", "robot", "bt", "#bot", "café"};
  for (const char* pattern : patterns) {
    const RulePattern compiled(pattern);
    const boost::regex reference(pattern);
    for (const char* value : values) {
      EXPECT_EQ(compiled.Matches(value), boost::regex_search(std::string(value), reference))
          << pattern << " in " << value;
    }
  }
}

// Steps 5 to 8: deny of plain rules, allow of preferring rules, deny of
// preferring rules, allow of plain rules.
TEST_F(QorAuthTest, AllowAndDenyOrder) {
  struct RuleEntries {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool preferred;
  };
  struct Case {
    const char* name;
    std::vector<RuleEntries> rules;
    int32_t result;
  };
  const Case cases[] = {
      {"same range, preferred", {{{"lo"}, {"lo"}, true}}, kAllowed},
      {"same range, plain", {{{"lo"}, {"lo"}, false}}, kAddressRefused},
      {"plain allow, preferred deny", {{{"lo"}, {}, false}, {{}, {"lo"}, true}}, kAddressRefused},
      {"plain deny, preferred allow", {{{}, {"lo"}, false}, {{"lo"}, {}, true}}, kAddressRefused},
      {"preferred allow beats preferred deny", {{{}, {"lo"}, true}, {{"lo"}, {}, true}}, kAllowed},
      {"range not containing the viewer", {{{}, {"ten"}, false}}, kNoRules},
      {"allow only", {{{"lo"}, {}, false}}, kAllowed},
      {"unknown country denies", {{{}, {"--"}, false}}, kGeoRefused},
      {"plain country deny before preferred allow", {{{"--"}, {}, true}, {{}, {"--"}, false}}, kGeoRefused},
      {"preferred country allow", {{{"--"}, {"lo"}, true}}, kAllowed},
      {"country entry for another country", {{{}, {"FR"}, false}}, kNoRules},
      // "DE" names a range here, which the viewer is not in: never a country.
      {"range name wins over country", {{{}, {"DE"}, false}}, kNoRules},
  };
  for (const Case& c : cases) {
    std::vector<AuthRule> rules;
    for (const RuleEntries& entries : c.rules) {
      AuthRule rule;
      rule.allow_rule = entries.allow;
      rule.deny_rule = entries.deny;
      rule.allow_preferred = entries.preferred;
      rules.push_back(rule);
    }
    Install(rules);
    EXPECT_EQ(Check(), c.result) << c.name;
  }
  const std::string text = log_.Text();
  EXPECT_NE(text.find("user [127.0.0.1] is in deny list"), std::string::npos);
  EXPECT_NE(text.find("user [127.0.0.1] is in geo-deny list"), std::string::npos);
  EXPECT_NE(text.find("user [127.0.0.1] is in allow list"), std::string::npos);  // debug level
}

TEST_F(QorAuthTest, CountryLookedUpOnceAndMatchedExactly) {
  geo_.countries = {{"198.51.100.1", "NL"}};
  AuthRule plain;
  plain.deny_rule = {"US", "FR"};
  AuthRule preferred;
  preferred.allow_preferred = true;
  preferred.allow_rule = {"CA"};
  preferred.deny_rule = {"nl", "NL"};
  Install({plain, preferred});
  EXPECT_EQ(Check({}, true, SessionTypes::kHls, "live", "t", "198.51.100.1"), kGeoRefused);
  EXPECT_EQ(geo_.lookups.load(), 1);
  // Ranges only: no lookup at all.
  AuthRule ranges;
  ranges.deny_rule = {"ten"};
  ranges.allow_rule = {"lo"};
  Install({ranges});
  EXPECT_EQ(Check(), kAllowed);
  EXPECT_EQ(geo_.lookups.load(), 1);
}

TEST_F(QorAuthTest, ConnectionAndBandwidthLimits) {
  statistics_.Connected("127.0.0.2", "localhost", "live", "t", false);
  statistics_.Connected("127.0.0.3", "localhost", "live", "t", false);
  statistics_.Connected("127.0.0.4", "localhost", "live", "u", false);
  struct Case {
    int32_t max_connections;
    uint64_t max_bandwidth;
    const char* stream_pattern;
    bool new_viewer;
    int32_t result;
  };
  const Case cases[] = {
      {2, 0, "t", true, kRefused},
      {3, 0, "t", true, kNoRules},
      {3, 0, "", true, kRefused},  // the application: all three
      {2, 0, "t", false, kNoRules},  // the pay-per-view re-check has no limits
      {-1, 0, "t", true, kNoRules},  // as unsigned: a very large limit
      {0, 0, "t", true, kNoRules},
  };
  for (const Case& c : cases) {
    AuthRule rule;
    rule.app_name = "live";
    rule.stream_name = c.stream_pattern;
    rule.max_connection_count = c.max_connections;
    rule.max_bandwidth = c.max_bandwidth;
    Install({rule});
    EXPECT_EQ(Check({}, c.new_viewer), c.result) << c.max_connections << " " << c.stream_pattern;
  }
  EXPECT_NE(log_.Text().find("max connections count reached for stream='live/t' limit=2 current=2"),
            std::string::npos);

  // 10000 bytes over 10 seconds: 1000 per second.
  statistics_.UpdateSessionStatistics("127.0.0.2", "localhost", "live", "t", 0, 10000);
  clock_.now += 10;
  std::vector<StatisticsItem::Ptr> report;
  statistics_.ComputeOutRates(report, true);
  for (uint64_t limit : {1000u, 1001u}) {
    AuthRule rule;
    rule.app_name = "live";
    rule.stream_name = "t";
    rule.max_bandwidth = limit;
    Install({rule});
    EXPECT_EQ(Check(), limit == 1000 ? kRefused : kNoRules) << limit;
  }
  EXPECT_NE(log_.Text().find("max bandwidth reached for stream='live/t' limit=1000 current=1000"),
            std::string::npos);
}

TEST_F(QorAuthTest, UserAgentAndRefererGroups) {
  user_agents_.ApplySettings("u1", {{"bots", {"bot", "crawler"}}});
  referers_.ApplySettings("r1", {{"thieves", {"evil\\.example"}}});
  AuthRule rule;
  rule.denied_user_agent_groups = {"bots", "undefined"};
  rule.denied_referer_groups = {"thieves"};
  Install({rule});
  struct Case {
    const char* user_agent;
    const char* referer;
    int32_t result;
  };
  const Case cases[] = {
      {"Mozilla/5.0", "", kNoRules},
      {"mybot/1.0", "", kRefused},
      {"Mozilla/5.0", "https://evil.example/page", kRefused},
      {"Mozilla/5.0", "https://good.example/", kNoRules},
      // Scheme and host in any case (RFC 3986 3.2.2); the path keeps its case.
      {"Mozilla/5.0", "http://EVIL.EXAMPLE/", kRefused},
      {"Mozilla/5.0", "HTTPS://Evil.Example:8443/x", kRefused},
      {"Mozilla/5.0", "evil.EXAMPLE", kRefused},
      {"Mozilla/5.0", "https://good.example/EVIL.EXAMPLE", kNoRules},
  };
  for (const Case& c : cases) {
    user_agent_ = c.user_agent;
    referer_ = c.referer;
    EXPECT_EQ(Check(), c.result) << c.user_agent << " " << c.referer;
  }
  const std::string text = log_.Text();
  EXPECT_NE(text.find("useragent denied [mybot/1.0], user [127.0.0.1]"), std::string::npos);
  EXPECT_NE(text.find("referer denied [https://evil.example/page], user [127.0.0.1]"), std::string::npos);
  // New settings without the group stop the denial.
  user_agents_.ApplySettings("u2", {{"others", {"bot"}}});
  user_agent_ = "mybot/1.0";
  referer_.clear();
  EXPECT_EQ(Check(), kNoRules);
}

TEST_F(QorAuthTest, SignedLinks) {
  Install({SigningRule()});
  auto with = [](auto change) {
    Link link;
    change(link);
    return link.Encode();
  };
  struct Case {
    const char* name;
    std::string signature;
    int32_t result;
    const char* logged;  // part of the deny line, or empty
  };
  const std::string too_long(800, 'A');  // 600 bytes decoded
  const Case cases[] = {
      {"no link", "", kRefused, "TarvexTime, hashvalue or validminutes is null for 127.0.0.1, signature=[]"},
      {"valid", Link().Encode(), kAllowed, ""},
      {"signed for another address", with([](Link& l) { l.key = "10.0.0.1"; }), kRefused,
       "cannot find hash match for 127.0.0.1 signature=["},
      {"hash changed", with([](Link& l) { l.hash = "AAAAAAAAAAAAAAAAAAAAAA=="; }), kRefused,
       "cannot find hash match for 127.0.0.1"},
      {"padding dropped", with([](Link& l) { l.hash = Utils::Md5Base64(l.key + "pw" + kNowText + "20").substr(0, 22); }),
       kRefused, "cannot find hash match"},
      {"exactly at the end", with([](Link& l) { l.server_time = TimeText(-1200); }), kAllowed, ""},
      {"one second late", with([](Link& l) { l.server_time = TimeText(-1201); }), kExpired,
       "signature is correct but link expired SignatureTime=[2024-Mar-05 16:44:08] TarvexTime=[2024-Mar-05 "
       "17:04:09] ValidMinutes=[20] ClientIp=[127.0.0.1] signature=["},
      // A link valid for no minute is the signing site's mistake.
      {"zero minutes", with([](Link& l) { l.validminutes = "0"; }), kRefused,
       "signature is correct but validminutes is not a number of at least 1 ValidMinutes=[0] ClientIp=[127.0.0.1]"},
      {"negative minutes", with([](Link& l) { l.validminutes = "-5"; }), kRefused, "ValidMinutes=[-5]"},
      {"unreadable minutes", with([](Link& l) { l.validminutes = "x"; }), kRefused, "ValidMinutes=[x]"},
      {"one minute", with([](Link& l) {
         l.validminutes = "1";
         l.server_time = TimeText(-60);
       }),
       kAllowed, ""},
      {"minutes beyond 64 bits",
       with([](Link& l) {
         l.validminutes = "9223372036854775807";
         l.server_time = TimeText(-3600);
       }),
       kAllowed, ""},
      {"5 s ahead, no tolerance", with([](Link& l) { l.server_time = TimeText(5); }), kRefused,
       "signature is correct but (tarvex time + timetolerance) < signature time. use NTP on web and tarvex server "
       "SignatureTime=[2024-Mar-05 17:04:14] TarvexTime=[2024-Mar-05 17:04:09] TimeTolerance=[0] "
       "ClientIp=[127.0.0.1, signature=["},
      {"id", with([](Link& l) { l.key = "v1"; l.extra = "&id=v1"; }), kAllowed, ""},
      {"id with checkip", with([](Link& l) { l.key = "127.0.0.1v1"; l.extra = "&id=v1&checkip=true"; }), kAllowed,
       ""},
      {"checkip in capitals is ignored", with([](Link& l) { l.key = "v1"; l.extra = "&id=v1&checkip=TRUE"; }),
       kAllowed, ""},
      {"checkip without id", with([](Link& l) { l.extra = "&checkip=true"; }), kAllowed, ""},
      {"stream prefix", with([](Link& l) { l.prefix = "live/t"; l.extra = "&strm_len=6"; }), kAllowed, ""},
      {"prefix of the application", with([](Link& l) { l.prefix = "li"; l.extra = "&strm_len=2"; }), kAllowed, ""},
      {"prefix longer than the name", with([](Link& l) { l.prefix = "live/t"; l.extra = "&strm_len=7"; }),
       kRefused, "stream name less than signed stream len for 127.0.0.1, signature=["},
      {"seven pairs", with([](Link& l) { l.extra = "&a=1&b=2&c=3&d=4"; }), kRefused,
       "qorAuthSign MUST have 3 or 4 params for 127.0.0.1, signature=["},
      {"too long", too_long, kRefused, "qorAuthSign length > 512 for 127.0.0.1"},
      {"month 13", with([](Link& l) { l.server_time = "13/5/2024 5:04:09 PM"; }), kRefused,
       "fail during signature validation.Month number is out of range 1..12"},
      {"time without seconds", with([](Link& l) { l.server_time = "3/5/2024 5:04 PM"; }), kRefused,
       "signature is correct but server time cannot be parsed SignatureTime=[3/5/2024 5:04 PM] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.signature), c.result) << c.name;
    if (*c.logged != '\0') {
      EXPECT_NE(log_.Text().find(c.logged), std::string::npos) << c.name;
    }
  }
  // The client id comes out of the link.
  EXPECT_EQ(Check(with([](Link& l) { l.key = "v1"; l.extra = "&id=v1"; })), kAllowed);
  EXPECT_EQ(client_id_, "v1");
  EXPECT_EQ(Check(Link().Encode()), kAllowed);
  EXPECT_EQ(client_id_, "");
  // The re-check of a running session: an expired link, without its line.
  const size_t lines = test::CountOccurrences(log_.Text(), "link expired");
  EXPECT_EQ(Check(with([](Link& l) { l.server_time = TimeText(-1201); }), false), kExpired);
  EXPECT_EQ(test::CountOccurrences(log_.Text(), "link expired"), lines);
}

TEST_F(QorAuthTest, ToleranceAndProtocols) {
  Link ahead;
  ahead.server_time = TimeText(5);
  for (int32_t tolerance : {0, 4, 5, 60}) {
    Install({SigningRule("pw", tolerance)});
    EXPECT_EQ(Check(ahead.Encode()), tolerance >= 5 ? kAllowed : kRefused) << tolerance;
  }
  // Only the listed protocols demand a link; other session types and
  // rules without a password are not checked at all.
  AuthRule dash = SigningRule();
  dash.protocols = {"DASH"};
  AuthRule no_password = SigningRule("");
  Install({dash, no_password});
  EXPECT_EQ(Check(), kNoRules);
  EXPECT_EQ(Check({}, true, SessionTypes::kDash), kRefused);
  AuthRule all = SigningRule();
  all.protocols = {"HLS", "SAN", "RTMP", "SRT", ""};
  Install({all});
  EXPECT_EQ(Check({}, true, SessionTypes::kHds), kRefused);
  EXPECT_EQ(Check({}, true, SessionTypes::kWhip), kNoRules);  // a type without a name
  EXPECT_EQ(Check({}, true, SessionTypes::kShared), kNoRules);
}

TEST_F(QorAuthTest, EitherPasswordValidatesWithItsTolerance) {
  Install({SigningRule("first", 0), SigningRule("second", 10)});
  Link link;
  link.server_time = TimeText(5);
  link.password = "first";
  EXPECT_EQ(Check(link.Encode()), kRefused);  // first validates, its tolerance is 0
  link.password = "second";
  EXPECT_EQ(Check(link.Encode()), kAllowed);
  link.password = "third";
  EXPECT_EQ(Check(link.Encode()), kRefused);
  link.server_time = kNowText;
  link.password = "first";
  EXPECT_EQ(Check(link.Encode()), kAllowed);
}

TEST_F(QorAuthTest, AllowLinesOnlyWhenWritten) {
  Install({SigningRule()});
  SetLogLevel(kLogInfo);
  EXPECT_EQ(Check(Link().Encode()), kAllowed);
  EXPECT_EQ(log_.Text().find("qorauth checked link and it's valid"), std::string::npos);
  // The panel buffer takes allow lines whatever the log level.
  LogDetails details;
  details.log_level = "all";
  details.log_kind = "qorauth";
  details.log_interval = 60;
  details.log_max_lines = 100;
  PanelLogBuffer::Instance().ApplySettings(details);
  ASSERT_FALSE(PanelLogBuffer::Instance().IsDisabled());
  EXPECT_EQ(Check(Link().Encode()), kAllowed);
  EXPECT_EQ(Check(), kRefused);
  std::ostringstream out;
  EXPECT_TRUE(PanelLogBuffer::Instance().ToJson(out));
  EXPECT_NE(out.str().find("qorauth checked link and it's valid SignatureTime=[2024-Mar-05 17:04:09] "
                           "TarvexTime=[2024-Mar-05 17:04:09]"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("TarvexTime, hashvalue or validminutes is null"), std::string::npos) << out.str();
  SetLogLevel(kLogDebug);
  EXPECT_EQ(Check(Link().Encode()), kAllowed);
  EXPECT_NE(log_.Text().find("qorauth checked link and it's valid SignatureTime="), std::string::npos);
}

TEST_F(QorAuthTest, GeoRulesAreEntriesThatNameNoRange) {
  EXPECT_FALSE(manager_.HasGeoRules());
  AuthRule rule;
  rule.allow_rule = {"lo"};
  rule.deny_rule = {"ten"};
  Install({rule});
  EXPECT_FALSE(manager_.HasGeoRules());
  rule.deny_rule.push_back("US");
  Install({rule});
  EXPECT_TRUE(manager_.HasGeoRules());
  // Once the ranges lose "ten", that entry is a country too.
  rule.deny_rule = {"ten"};
  Install({rule});
  ranges_.SetRanges({{"lo", "127.0.0.0/8"}});
  EXPECT_TRUE(manager_.HasGeoRules());
  EXPECT_EQ(manager_.GetHash(), "h1");
}

// New rules while viewers are checked: every call sees one whole rule set.
TEST_F(QorAuthTest, RulesSwappedUnderLoad) {
  SetLogLevel(kLogNone);
  AuthRule deny;
  deny.deny_rule = {"lo"};
  AuthRule allow;
  allow.allow_rule = {"lo"};
  Install({deny});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < 4; ++i) {
    viewers.emplace_back([&] {
      for (int n = 0; n < 20000 && !stop.load(); ++n) {
        int32_t type = SessionTypes::kHls;
        std::string id;
        const int32_t result =
            manager_.Authorize("localhost", "live", "t", "127.0.0.1", type, "ua", "", "", id, true);
        if (result != kAddressRefused && result != kAllowed) ++bad;
      }
    });
  }
  for (int n = 0; n < 500; ++n) Install({n % 2 == 0 ? allow : deny});
  stop = true;
  for (std::thread& viewer : viewers) viewer.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
