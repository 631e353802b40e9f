#pragma once
// What the settings processor tests share: a scratch configuration and log
// directory named on the command line, and a fresh set of owners (registry,
// closed captions, cache, sessions, statistics, stream checker, MPEG-TS
// cameras and streams) with a
// processor over them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "core/base/rules_file.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/live_stream_manager.h"
#include "core/seams/rules_processor.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "core/server/stream_checker_settings.h"
#include "live/closed_caption_settings.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "panel/settings_processor.h"
#include "support/test_support.h"

namespace paneltest {

inline const std::string kFixtures = std::string(TARVEX_SOURCE_DIR) + "/tests/panel/fixtures/";

// The command line of the test's process: "--conf-dir=" and "--log-dir="
// the scratch directory, then extra options; the main log is opened there
// at debug level. Each test case runs in its own process.
class Directories {
 public:
  explicit Directories(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"tarvex", "--conf-dir=" + dir_.path(), "--log-dir=" + dir_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    EXPECT_TRUE(ParseCommandLine(static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(OpenMainLogFile(), 0);
    SetLogLevel(kLogDebug);
  }
  ~Directories() { CloseLogFiles(); }
  Directories(const Directories&) = delete;
  Directories& operator=(const Directories&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Log() const { return test::ReadFile(GetMainLogFilePath()); }
  std::string RulesFile() const { return test::ReadFile(GetRulesFilePath()); }
  bool HasRulesFile() const { return test::FileExists(GetRulesFilePath()); }

 private:
  test::TempDir dir_;
};

// The owners of one server, all fresh.
struct Owners {
  Owners()
      : statistics(&clock),
        sessions(&statistics, &clock, nullptr),
        cache(64 * 1048576ull, &clock),
        processor(live_streams, closed_captions) {
    cache.SetDiskLimit(128 * 1048576ull);
    managers.stream_checker = &stream_checker;
    managers.cache = &cache;
    managers.sessions = &sessions;
    managers.statistics = &statistics;
    managers.cameras = &cameras;
    processor.SetMpegtsStreams(&mpegts_streams);
  }

  // A call with every output given.
  bool Apply(const std::string& text, bool from_panel, bool forced = false) {
    RulesApplyCall call;
    call.active_users = active_users;
    call.full_report = &full_report;
    call.full_dvr_report = &full_dvr_report;
    call.log_requested = &log_requested;
    call.send_republish_stats = &send_republish_stats;
    call.send_srt_stats = &send_srt_stats;
    call.dvr_timeline_requests = &dvr_timeline_requests;
    call.opaque = &opaque;
    call.error = &error;
    call.from_panel = from_panel;
    call.forced = forced;
    return processor.ApplyRules(managers, text, call);
  }

  RtmpInterfaceList Interfaces() const {
    RtmpInterfaceList interfaces;
    std::string hash;
    live_streams.GetInterfacesIfChanged("-never-", interfaces, hash);
    return interfaces;
  }
  uint32_t Protocols(const std::string& app) const {
    LiveStreamSettings settings;
    live_streams.GetAppSettings(app, settings);
    return settings.protocols;
  }

  TimeService clock;
  Statistics statistics;
  SessionManager sessions;
  DataCache cache;
  StreamCheckerSettings stream_checker;
  LiveStreamManager live_streams;
  ClosedCaptionSettings closed_captions;
  Mpeg2TsCameraManager cameras;
  MPEG2TSLiveStreamManager mpegts_streams{&live_streams};
  SettingsProcessor processor;
  RulesManagers managers;

  std::optional<uint32_t> active_users;
  bool full_report = false;
  bool full_dvr_report = true;
  bool log_requested = false;
  bool send_republish_stats = false;
  bool send_srt_stats = false;
  std::set<std::string> dvr_timeline_requests;
  std::string opaque;
  bool error = false;
};

}  // namespace paneltest
