// The server's side of the panel-managed settings: the rules file is read
// here and every settings text goes to the registered settings processor.
#include "core/base/logger.h"
#include "core/base/rules_file.h"
#include "core/server/server.h"
#include "core/server/stream_checker_settings.h"

void Server::SetStreamCheckerSettings(std::unique_ptr<StreamCheckerSettings> settings) {
  stream_checker_ = std::move(settings);
}

bool Server::ApplyRules(const RulesManagers& managers, const std::string& text, std::optional<uint32_t> active_users,
                        bool& full_report, bool* full_dvr_report, bool* log_requested, bool* send_republish_stats,
                        std::set<std::string>* dvr_timeline_requests, bool from_panel, bool* error, bool forced,
                        std::string* opaque, bool* send_srt_stats, RulesLoadReport* report) {
  if (rules_processor_ == nullptr) {
    LogError("no settings processor, settings not applied");
    if (error != nullptr) *error = true;
    return true;
  }
  RulesApplyCall call;
  call.active_users = active_users;
  call.full_report = &full_report;
  call.full_dvr_report = full_dvr_report;
  call.log_requested = log_requested;
  call.send_republish_stats = send_republish_stats;
  call.dvr_timeline_requests = dvr_timeline_requests;
  call.from_panel = from_panel;
  call.error = error;
  call.forced = forced;
  call.opaque = opaque;
  call.send_srt_stats = send_srt_stats;
  call.report = report;
  return rules_processor_->ApplyRules(managers, text, call);
}

bool Server::SyncPanelSettings() {
  std::lock_guard<std::mutex> guard(panel_sync_mutex_);
  return panel_sync_requester_ ? panel_sync_requester_() : false;
}

void Server::SetPanelSyncRequester(std::function<bool()> requester) {
  std::lock_guard<std::mutex> guard(panel_sync_mutex_);
  panel_sync_requester_ = std::move(requester);
}

bool Server::PushDvrCleanupRequest(std::shared_ptr<PeerSocket> socket, const std::string& stream,
                                   const std::string& url, std::shared_ptr<AccessLogEntry> log_entry) {
  std::lock_guard<std::mutex> guard(dvr_cleanup_mutex_);
  if (!dvr_cleanup_pusher_ || !socket) return false;
  return dvr_cleanup_pusher_(std::move(socket), stream, url, std::move(log_entry));
}

void Server::SetDvrCleanupPusher(DvrCleanupPusher pusher) {
  std::lock_guard<std::mutex> guard(dvr_cleanup_mutex_);
  dvr_cleanup_pusher_ = std::move(pusher);
}

bool Server::PushDvrExportRequest(std::shared_ptr<PeerSocket> socket, const std::string& stream,
                                  const std::string& url, std::shared_ptr<AccessLogEntry> log_entry) {
  std::lock_guard<std::mutex> guard(dvr_cleanup_mutex_);
  if (!dvr_export_pusher_ || !socket) return false;
  return dvr_export_pusher_(std::move(socket), stream, url, std::move(log_entry));
}

void Server::SetDvrExportPusher(DvrCleanupPusher pusher) {
  std::lock_guard<std::mutex> guard(dvr_cleanup_mutex_);
  dvr_export_pusher_ = std::move(pusher);
}

bool Server::LoadRules(bool from_management_api, bool drm_only, bool log_drm_parse, RulesLoadReport* report) {
  if (drm_only) return drm_conf_loader_ ? drm_conf_loader_(log_drm_parse) : false;
  std::string text;
  if (!ReadRulesFile(text) || text.empty()) return false;
  bool full_report = false;
  bool error = false;
  ApplyRules(rules_managers_, text, std::nullopt, full_report, nullptr, nullptr, nullptr, nullptr, false, &error,
             from_management_api, nullptr, nullptr, report);
  return !error;
}
