// fuzz-links: tarvex_panel
// The settings text of the rules file (the control panel's reply, as
// "--rules=" or conf/rules.conf hands it over): json-c, the "SyncResponse"
// frame and every section owner that exists, on fresh owners per input. The
// file path of the call is taken (not from the panel), which writes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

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

namespace {

struct Owners {
  Owners()
      : statistics(&clock),
        sessions(&statistics, &clock, nullptr),
        cache(64 * 1048576ull, &clock),
        processor(live_streams, closed_captions) {
    managers.stream_checker = &stream_checker;
    managers.cache = &cache;
    managers.sessions = &sessions;
    managers.statistics = &statistics;
    managers.cameras = &cameras;
    processor.SetMpegtsStreams(&mpegts_streams);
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Owners owners;
  bool full_report = false, full_dvr_report = false, log_requested = false, republish = false, srt = false;
  bool error = false;
  std::set<std::string> dvr_timelines;
  std::string opaque;
  RulesApplyCall call;
  call.active_users = 3;
  call.full_report = &full_report;
  call.full_dvr_report = &full_dvr_report;
  call.log_requested = &log_requested;
  call.send_republish_stats = &republish;
  call.send_srt_stats = &srt;
  call.dvr_timeline_requests = &dvr_timelines;
  call.opaque = &opaque;
  call.error = &error;
  call.from_panel = false;
  const std::string text(reinterpret_cast<const char*>(data), size);
  owners.processor.ApplyRules(owners.managers, text, call);
  // The rules text the owners give back (what a panel reply would save).
  owners.processor.BuildRulesJson(owners.managers);
  // The management replies of the MPEG-TS cameras.
  owners.cameras.WriteStatusJson(0);
  return 0;
}
