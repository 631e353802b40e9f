#pragma once
// What the session registry and statistics tests share: a clock the test
// sets, an access control answering from a table, advertising hooks that
// record their calls, and a fixture with the main and sessions logs in a
// scratch directory and the settings of the test.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/seams/access_control.h"
#include "core/seams/advertising_sessions.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/time_service.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace sessiontest {

// 2023-11-14 22:13:20 UTC.
inline constexpr int64_t kStart = 1700000000;

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now; }
  int64_t now = kStart;
};

// Answers Authorize from a table keyed by stream name (default: allowed),
// with the client id of the signed link taken from the signature text.
class FakeAccessControl final : public IAccessControl {
 public:
  int32_t Authorize(const std::string& host, const std::string& app, const std::string& stream,
                    const std::string& client_ip, int32_t& session_type, const std::string& /*user_agent*/,
                    const std::string& /*referer*/, const std::string& signature, std::string& client_id,
                    bool new_viewer) override {
    calls.push_back({host, app, stream, client_ip, session_type, new_viewer});
    client_id = signature;
    const auto it = codes.find(stream);
    return it != codes.end() ? it->second : AccessResults::kAllowed;
  }
  struct Call {
    std::string host, app, stream, ip;
    int32_t type;
    bool new_viewer;
  };
  std::map<std::string, int32_t> codes;
  std::vector<Call> calls;
};

class FakeAdvertising final : public IAdvertisingSessions {
 public:
  std::shared_ptr<AdsHlsContext> CreateHlsContext(const std::string& app, const std::string& stream) override {
    return std::make_shared<AdsHlsContext>(app, stream);
  }
  void SetSessionInfo(uint32_t id, const std::string& app, const std::string& stream, const std::string& user,
                      const std::string& ip, const std::string& user_agent, const std::string& content_id,
                      const std::string& rule_id, const std::string& uri) override {
    shown.push_back(std::to_string(id) + " " + app + "/" + stream + " " + user + " " + ip + " " + user_agent + " " +
                    content_id + " " + rule_id + " " + uri);
  }
  void AddFinishedSession(uint32_t id, const std::string& app, const std::string& stream, const std::string& ppv,
                          const std::string& ip, const std::string& user_agent) override {
    finished.push_back(std::to_string(id) + " " + app + "/" + stream + " " + ppv + " " + ip + " " + user_agent);
  }
  std::vector<std::string> finished;
  std::vector<std::string> shown;
};

class SessionsTest : public ::testing::Test {
 protected:
  // Loads settings (and opens the sessions log when they ask for it).
  void Configure(const std::string& settings) {
    std::istringstream in(settings);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0) << Log();
    OpenAuxiliaryLogFiles();
  }
  std::string Log() const { return log_.Text(); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  size_t CountLogged(const std::string& text) const { return test::CountOccurrences(Log(), text); }
  std::vector<std::string> SessionsLogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(test::ReadFile(GetSessionsLogFilePath()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The report since the previous one, as the panel gets it.
  std::string Report(bool full = false) {
    std::vector<StatisticsItem::Ptr> report;
    statistics_.ComputeOutRates(report, full);
    return statistics_.WriteReportJson(report);
  }
  uint32_t Connections() {
    uint32_t connections = 0;
    statistics_.GetTotals(&connections, nullptr);
    return connections;
  }
  std::string Listing(bool active) {
    std::ostringstream out;
    sessions_.WriteSessionsJson(out, active, "", "", "");
    return out.str();
  }
  uint32_t Open(int32_t type, const std::string& ip, const std::string& url, const std::string& user_agent = "UA",
                bool shared = false, bool merge = false, int32_t* status = nullptr,
                const std::string& signature = "") {
    int32_t ignored = 0;
    return sessions_.OpenSession(type, ip, "example.com", url, user_agent, "http://ref/", signature,
                                 status != nullptr ? *status : ignored, "GET " + url + " HTTP/1.1", shared, nullptr,
                                 merge);
  }

  // A later request of the viewer that names the session (as a player
  // does with the id of its first answer).
  bool Name(uint32_t id, const std::string& ip, const std::string& url, const std::string& user_agent = "UA") {
    int32_t type = 0;
    int32_t status = 0;
    return sessions_.CheckPpvClient(ip, id, type, url, user_agent, "http://ref/", "", status, nullptr);
  }

  test::MainLog log_;
  FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
};

}  // namespace sessiontest
