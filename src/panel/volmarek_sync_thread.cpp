#include "panel/volmarek_sync_thread.h"

#include <time.h>

#include <exception>
#include <sstream>

#include "access/client_auth_manager.h"
#include "access/pay_per_publish_manager.h"
#include "access/ppv_api_manager.h"
#include "access/qorauth_group_manager.h"
#include "access/qorauth_manager.h"
#include "access/url_mapper.h"
#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/json_masking.h"
#include "core/base/logger.h"
#include "core/cache/data_cache.h"
#include "core/client/sync_http_client.h"
#include "core/live/live_stream_manager.h"
#include "core/sessions/recovery_stats.h"
#include "core/sessions/session_manager.h"
#include "core/server/server.h"
#include "drm/drm_manager.h"
#include "icecast/icecast_http_live_manager.h"
#include "icecast/icecast_manager.h"
#include "live/closed_caption_settings.h"
#include "live/hls_publish_manager.h"
#include "live/live_publish_manager.h"
#include "live/live_pull_manager.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "panel/alias_manager.h"
#include "panel/data_slices.h"
#include "srt/lib/srt_library.h"
#include "transcoder/settings/transcoder_manager.h"
#include "rtsp/rtsp_manager.h"
#include "dvr/dvr_manager.h"

namespace {

constexpr int kAttempts = 3;
constexpr int kUnknownStop = 12;
// 30-second slices of the back-off after "unknown": one hour, two hours.
constexpr int kSlicesPerHour = 120;
constexpr int64_t kRecentDvrSeconds = 90;

}  // namespace

VolmarekSyncThread::VolmarekSyncThread(Server* server) : ServerThread(server, "sync") {
  wait_ = [server](int seconds, const std::atomic<bool>* wake) { return Sleep(seconds, *server, wake); };
  clock_ = [] { return static_cast<int64_t>(time(nullptr)); };
  dvr_timeline_ = [](const std::set<std::string>& keys) {
    std::string timeline;
    DvrManager::Instance().WriteTimelineJson(timeline, keys);
    return timeline;
  };
}

VolmarekSyncThread::~VolmarekSyncThread() {
  if (Server* server = GetServer()) server->SetPanelSyncRequester(nullptr);
}

bool VolmarekSyncThread::RequestSync() {
  // A stale read lets one more request through, which is harmless.
  if (settings_only_count_.load() >= kMaxSettingsOnlySyncs) return false;
  wake_.store(true);
  return true;
}

bool VolmarekSyncThread::Sleep(int seconds, Server& server, const std::atomic<bool>* wake) {
  const int64_t start = time(nullptr);
  int remaining = seconds;
  // Each round waits at least one 500 ms step, so this ends within about
  // seconds x 2 rounds even when the clock jumps around.
  for (int round = 0; round <= 2 * seconds + 1; ++round) {
    if (server.WaitExit(remaining, wake)) return true;
    if (wake != nullptr && wake->load()) return false;
    const int64_t elapsed = static_cast<int64_t>(time(nullptr)) - start;
    if (elapsed < 0 || elapsed >= seconds) return false;
    remaining = static_cast<int>(seconds - elapsed);
    LogDebug("syncThreadSleep livetime_delta=%ld remained_sleep_time=%d", static_cast<long>(elapsed), remaining);
  }
  return false;
}

void VolmarekSyncThread::SaveStatsForRecovery(const std::vector<StatisticsItem::Ptr>& list, int64_t now) {
  RecoveryStats& recovery = RecoveryStats::Instance();
  recovery.AddReport(list, now);
  recovery.SavePending();
  recovery.MoveToReady(now);
  recovery.SaveReady();
}

int VolmarekSyncThread::Exchange(const SyncTarget& target, const ProxySettings& proxy, const std::string& request,
                                 std::string& reply) {
  const int fd = SyncHttpConnect(target.domain, target.port, proxy);
  if (fd < 0) return -1;
  const int result = target.ssl_disabled ? SyncHttpExchangePlain(fd, request, reply, kReplyLimit)
                                         : SyncHttpExchangeTls(fd, request, reply, target.domain, kReplyLimit);
  SyncHttpClose(fd);
  return result;
}

bool VolmarekSyncThread::Wait(int seconds, const std::atomic<bool>* wake) {
  if (!wait_(seconds, wake)) return false;
  // Stopping on the exit: the listener stops accepting as well.
  GetServer()->SetRunning(false);
  return true;
}

int VolmarekSyncThread::Run() {
  LogDebug("volmarekSyncThread started");
  const Config& config = GetConfig();
  panel_uuid_ = config.GetPanelUuid();
  // Without a panel the thread has nothing to do: no operator's concern.
  if (panel_uuid_.empty()) {
    LogVerbose("panel_uuid is empty, stopping thread");
    if (Statistics* statistics = GetServer()->GetStatistics()) statistics->DisablePanelReport();
    LogVerbose("volmarekSyncThread stopped");
    return 0;
  }
  if (IsPanelSyncDisabled()) {
    LogVerbose("volmarekSyncThread stopped");
    return 0;
  }
  RecoveryStats::Instance().Clear();
  token_ = MakePanelToken(panel_uuid_, config.GetPanelPassword());
  PanelSyncSettings::Instance().FirstTarget(cursor_);
  while (RunCycle()) {
  }
  LogInfo("volmarekSyncThread stopped");
  return 0;
}

void VolmarekSyncThread::GatherHashes(SyncRequestInputs& in) {
  RulesManagers& managers = GetServer()->GetRulesManagers();
  auto& hashes = in.hashes;
  // Owners this server does not have yet report the empty hash.
  if (managers.url_mapper != nullptr) hashes[kRoutesHash] = managers.url_mapper->GetHash();
  if (managers.hotlink_protection != nullptr) hashes[kQorAuthHash] = managers.hotlink_protection->GetHash();
  hashes[kUserAgentGroupSettingsHash] = UserAgentGroupManager::Instance().GetHash();
  hashes[kRefererGroupSettingsHash] = RefererGroupManager::Instance().GetHash();
  if (managers.cameras != nullptr) hashes[kCamerasHash] = managers.cameras->GetCamerasHash();
  hashes[kStreamsHash] = MPEG2TSLiveStreamManager::Instance().GetStreamsHash();
  hashes[kRtmpHash] = LiveStreamManager::GetInstance().GetRtmpSettingsHash();
  hashes[kRtspHash] = RtspManager::Instance().GetHash();
  hashes[kRtmpPublishSettingsHash] = GetRtmpPublishManager().GetHash();
  hashes[kRtspPublishSettingsHash] = GetRtspPublishManager().GetHash();
  hashes[kLivePullHash] = LivePullManager::Instance().GetHash();
  if (managers.sessions != nullptr) hashes[kHttpOriginAppsHash] = managers.sessions->GetHttpOriginAppsHash();
  if (managers.client_auth != nullptr) hashes[kAuthHandlerSettingsHash] = managers.client_auth->GetHash();
  if (managers.ppv_api != nullptr) hashes[kApiAuthorizationPropertiesHash] = managers.ppv_api->GetHash();
  hashes[kCea608SettingsHash] = GetClosedCaptionSettings().GetHash();
  hashes[kPanelSyncSettingsHash] = PanelSyncSettings::Instance().GetHash();
  hashes[kUdpSenderSettingsHash] = Mpeg2tsUDPSenderManager::Instance().GetSettingsHash();
  hashes[kDvrSettingsHash] = DvrManager::Instance().GetSettingsHash();
  // Icecast listen interfaces, HLS push rules and Icecast headers.
  hashes[kIcecastHash] = IcecastManager::Instance().GetHash();
  hashes[kHlsPublishSettingsHash] = HlsPublishManager::Instance().GetHash();
  hashes[kHlsDrmHash] = DrmManager::Instance().GetSettingsHash();
  hashes[kIcecastStreamSettingsHash] = IcecastHttpLiveManager::Instance().GetStreamSettingsHash();
  hashes[kPayPerPublishHash] = PayPerPublishManager::Instance().GetHash();
  hashes[kAliasesHash] = AliasManager::Instance().GetHash();
  hashes[kDataSlicesHash] = DataSlices::Instance().GetHash();
  TranscoderManager& transcoder = TranscoderManager::Instance();
  hashes[kVideoEncoderInfoHash] = transcoder.GetVideoEncodersInfoHash();
  hashes[kAudioEncoderInfoHash] = transcoder.GetAudioEncodersInfoHash();
  hashes[kStreamOverrideSettingsHash] = transcoder.GetStreamOverrideSettingsHash();
  hashes[kEncoderScenariosInfoHash] = transcoder.GetEncoderScenariosInfoHash();
}

void VolmarekSyncThread::GatherReports(SyncRequestInputs& in, int64_t now, uint32_t& active_users) {
  Server* server = GetServer();
  RulesManagers& managers = server->GetRulesManagers();
  if (Statistics* statistics = server->GetStatistics()) {
    statistics->ComputeOutRates(stats_, full_report_, &active_users);
    in.statistics = statistics->WriteReportJson(stats_);
  }
  if (managers.cameras != nullptr) in.camera_status = managers.cameras->WriteStatusJson(now);
  LiveStreamManager::GetInstance().WriteStatusJson(in.rtmp_streams);
  // Archives changed in the last 90 s, or every archive on a full DVR
  // report.
  DvrManager::Instance().WritePanelStreamsJson(in.dvr_streams, full_dvr_report_ ? 0 : now - kRecentDvrSeconds);
  if (send_republish_stats_) {
    in.rtmp_publish_stats = GetRtmpPublishManager().WriteStatusJson();
    in.rtsp_publish_stats = GetRtspPublishManager().WriteStatusJson();
    in.hls_publish_stats = HlsPublishManager::Instance().WriteStatusJson();
  }
  if (send_srt_stats_ && managers.cameras != nullptr) {
    // The receivers' objects without their member name and brackets.
    std::ostringstream receivers;
    managers.cameras->WriteSrtReceiversJson(receivers);
    const std::string text = receivers.str();
    const size_t open = text.find('[');
    const size_t close = text.rfind(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      in.srt_camera_stats = text.substr(open + 1, close - open - 1);
    }
  }
  if (send_srt_stats_) in.srt_sender_stats = Mpeg2tsUDPSenderManager::Instance().BuildSrtSenderStats();
  auto cap = [](std::string& text, const char* line) {
    if (text.size() <= kMaxSrtStats) return;
    LogError(line, static_cast<int>(text.size()));
    text.clear();
  };
  cap(in.srt_camera_stats, "SRT camera stats size limit exceeded size=%d");
  cap(in.srt_sender_stats, "SRT sender stats size limit exceeded size=%d");
  LivePullManager::Instance().WriteStatsJson(in.pull_stats);
}

bool VolmarekSyncThread::RunCycle() {
  Server* server = GetServer();
  const int64_t now = clock_();
  const bool settings_only =
      wake_.load() && last_full_sync_ != 0 && now >= last_full_sync_ && now - last_full_sync_ < kCycleSeconds;
  wake_.store(false);
  uint32_t active_users = 0;

  SyncRequestInputs in;
  in.server_id = panel_uuid_;
  in.token = token_;
  in.opaque = opaque_;
  if (!settings_only) GatherReports(in, now, active_users);
  GatherHashes(in);
  if (DataCache* cache = server->GetRulesManagers().cache) cache->GetStats(&in.cache);
  in.log_mode = GetLogLevelName();
  in.transcoder_available = server->IsTranscoderEnabled();
  in.srt_available = IsSrtLibraryLoaded();
  in.whip_enabled = GetConfig().GetWebrtcWhipSupport();
  in.facts = CurrentMachineFacts();
  const std::string body = BuildSyncRequest(in);
  // The body carries the token.
  LogVerbose("prepared sync packet len=%u so=%d body:\n%s", static_cast<unsigned>(body.size()),
             settings_only ? 1 : 0, Utils::MaskJsonSecrets(body).c_str());

  const char* path = settings_only ? "/service/v7/zuvo_settings_sync" : "/service/v7/zuvo_sync";
  PanelSyncSettings& endpoints = PanelSyncSettings::Instance();
  endpoints.RefreshTarget(cursor_);
  const SyncTarget target = cursor_.target;
  const std::string request = BuildSyncHttpRequest(body, target.domain, path, "POST", "application/json");
  const ProxySettings& proxy = GetConfig().GetPanelAccessProxy();
  std::string reply;
  bool delivered = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    reply.clear();
    const int status = Exchange(target, proxy, request, reply);
    LogDebug("sync status=%d", status);
    if (status == 0) {
      delivered = true;
      break;
    }
    LogDebug("sync request retry=%d", attempt);
    LogVerbose("sleeping for %d seconds before the next sync", kCycleSeconds);
    if (Wait(kCycleSeconds, &wake_)) return false;
  }
  if (!delivered) {
    full_report_ = true;
    SaveStatsForRecovery(stats_, clock_());
    endpoints.NextTarget(cursor_);
    stats_.clear();
    return true;
  }

  log_requested_ = false;
  send_republish_stats_ = false;
  send_srt_stats_ = false;
  dvr_timeline_requests_.clear();
  opaque_.clear();
  bool accepted = true;
  bool applied = false;
  try {
    accepted = server->ApplyRules(server->GetRulesManagers(), reply,
                                  settings_only ? std::nullopt : std::optional<uint32_t>(active_users), full_report_,
                                  &full_dvr_report_, &log_requested_, &send_republish_stats_, &dvr_timeline_requests_,
                                  true, nullptr, false, &opaque_, &send_srt_stats_);
    applied = true;
  } catch (const std::exception& e) {
    LogError("exception e.what()='%s' caught while processing sync response='%s'", e.what(),
             Utils::MaskJsonSecrets(reply).c_str());
  }
  if (applied && !accepted) {
    if (never_accepted_) return false;
    if (++unknown_count_ >= kUnknownStop) return false;
    if (!settings_only) {
      SaveStatsForRecovery(stats_, clock_());
      stats_.clear();
    }
    const int hours = unknown_count_ == 1 ? 1 : 2;
    LogVerbose("sleeping for %d hours before the next sync. retry %d after UNKNOWN returned", hours, unknown_count_);
    Statistics* statistics = server->GetStatistics();
    for (int slice = 0; slice < hours * kSlicesPerHour; ++slice) {
      if (Wait(kCycleSeconds, nullptr)) return false;
      if (statistics != nullptr) statistics->ComputeOutRates(stats_, false, nullptr);
      SaveStatsForRecovery(stats_, clock_());
      stats_.clear();
    }
    full_report_ = true;
    return true;
  }
  if (applied) {
    never_accepted_ = false;
    unknown_count_ = 0;
    if (settings_only) {
      settings_only_count_.fetch_add(1);
    } else {
      last_full_sync_ = clock_();
      settings_only_count_.store(0);
    }
  }

  if (!SendRecoveredStats(clock_())) {
    stats_.clear();
    return true;
  }
  if (!dvr_timeline_requests_.empty()) {
    LogVerbose("DVR timeline is requested by Volmarek");
    SendDvrTimeline(target);
  }
  if (log_requested_) {
    LogVerbose("Logs requested by Volmarek");
    SendLogs(target);
  }

  // Counted from the last full sync, so settings-only syncs do not move the
  // next full one. Before any full sync went through (a reply whose apply
  // threw), a whole cycle: no request storm against the panel.
  const int64_t since = clock_() - last_full_sync_;
  int pause = 0;
  if (last_full_sync_ == 0) {
    pause = kCycleSeconds;
  } else if (since >= 0 && since <= kCycleSeconds) {
    pause = static_cast<int>(kCycleSeconds - since);
  }
  LogVerbose("sleeping for %d seconds before the next sync", pause);
  if (Wait(pause, &wake_)) return false;
  stats_.clear();
  return true;
}

bool VolmarekSyncThread::SendRecoveredStats(int64_t now) {
  RecoveryStats& recovery = RecoveryStats::Instance();
  recovery.MoveToReady(now);
  if (!recovery.HasReady()) return true;
  recovery.SavePending();
  recovery.SaveReady();
  const std::string body = BuildStatsRecoveryRequest(panel_uuid_, token_, recovery.ReadyToJson());
  const std::string request =
      BuildSyncHttpRequest(body, cursor_.target.domain, "/service/tarvex_daily_stats_sync", "POST", "application/json");
  std::string reply;
  const int status = Exchange(cursor_.target, GetConfig().GetPanelAccessProxy(), request, reply);
  LogDebug("sync status[recovery]=%d", status);
  if (status != 0) return true;
  if (!ParseStatsRecoveryReply(reply)) return false;
  recovery.ClearReady();
  recovery.SaveReady();
  return true;
}

void VolmarekSyncThread::SendDvrTimeline(const SyncTarget& target) {
  const std::string timeline = dvr_timeline_(dvr_timeline_requests_);
  if (timeline.empty()) return;
  const std::string body = BuildDvrTimelineBody(panel_uuid_, token_, timeline);
  const std::string request = BuildPostHeader(target.domain, body);
  // Always direct: the timeline never goes through the panel access proxy.
  std::string reply;
  const int status = Exchange(target, ProxySettings(), request, reply);
  if (status == -1) {
    LogError("failed to connect to %s:%d", target.domain.c_str(), target.port);
  } else if (status != 0) {
    LogError("failed to send DVR timeline to Volmarek status=%d:\n%s", status, Utils::MaskJsonSecrets(body).c_str());
  } else {
    LogVerbose("sent DVR timeline to Volmarek:\n%s", Utils::MaskJsonSecrets(body).c_str());
  }
}

void VolmarekSyncThread::SendLogs(const SyncTarget& target) {
  const std::string request = PrepareLogPost(target.domain, panel_uuid_, token_, GetMainLogFilePath());
  std::string reply;
  // The reply is not examined.
  if (Exchange(target, GetConfig().GetPanelAccessProxy(), request, reply) == -1) {
    LogError("failed to connect to %s:%d", target.domain.c_str(), target.port);
  }
}
