#include "srt/srt_pull_thread.h"

#include <ctime>

#include "core/base/logger.h"
#include "core/server/server.h"
#include "mpegts/mpeg2ts_camera_manager.h"

// ------------------------------------------------------------ entry

void SrtPullEntry::StartProbeTimer() {
  if (probe) return;
  probe_timer = std::chrono::steady_clock::now();
  probe_listener.packet_count = 0;
}

void SrtPullEntry::ClearProbeTimer() {
  probe_timer = {};
  if (!probe) probe_listener.packet_count = 0;
}

void SrtPullEntry::PromoteProbe() {
  active = std::move(probe);
  probe.reset();
  probe_timer = {};
  if (active && active->IsProbing()) active->StopProbing();
}

bool SrtPullEntry::IsProbeDue(int interval) const {
  if (!HasProbeTimer()) return false;
  const auto elapsed = std::chrono::steady_clock::now() - probe_timer;
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > interval;
}

// ------------------------------------------------------------ processor

SrtPullProcessor::SrtPullProcessor(Mpeg2TsCameraManager* manager, IMpeg2TSTransportListener* publish_listener)
    : manager_(manager), publish_listener_(publish_listener) {}

SrtPullProcessor::~SrtPullProcessor() { CloseAll(); }

void SrtPullProcessor::CloseAll() {
  // Cameras close their sockets as the last references go.
  cameras_.clear();
  entries_.clear();
  settings_.clear();
}

SrtPullProcessor::CameraPtr SrtPullProcessor::MakeCamera(const UDPCameraInfo& settings,
                                                         IMpeg2TSTransportListener* probe_listener) {
  return std::make_shared<Mpeg2TsSrtCamera>(settings, &selector_, probe_listener, -1, -1, "", "", 0,
                                            publish_listener_);
}

SrtPullProcessor::CameraPtr SrtPullProcessor::FindActive(const std::string& id) const {
  auto it = entries_.find(id);
  return it != entries_.end() ? it->second.active : nullptr;
}

SrtPullProcessor::CameraPtr SrtPullProcessor::FindProbe(const std::string& id) const {
  auto it = entries_.find(id);
  return it != entries_.end() ? it->second.probe : nullptr;
}

void SrtPullProcessor::StartOrStopProbeTimer(SrtPullEntry& entry, const UDPCameraInfo& settings) {
  if (settings.probe_interval != 0) {
    entry.StartProbeTimer();
  } else {
    entry.ClearProbeTimer();
  }
}

void SrtPullProcessor::GetCameras(std::vector<UDPCameraInfo>& list, std::string& hash) {
  if (manager_ == nullptr) return;
  manager_->GetCamerasByProtocol(list, hash, CameraProtocol::kSrt, 0, 1);
  if (hash != settings_hash_) {
    std::vector<UDPCameraInfo> kept;
    for (const UDPCameraInfo& camera : list) {
      if (camera.receive_mode == 1 || camera.receive_mode == 2) kept.push_back(camera);
    }
    list.swap(kept);
  }
}

void SrtPullProcessor::ApplyCameras(const std::vector<UDPCameraInfo>& list, const std::string& hash) {
  if (hash == settings_hash_) return;
  settings_hash_ = hash;
  settings_.clear();
  std::map<std::string, bool> removal;
  for (const auto& [id, entry] : entries_) removal[id] = true;
  for (const UDPCameraInfo& camera : list) {
    auto it = entries_.find(camera.id);
    if (it == entries_.end()) continue;
    const SrtPullEntry& entry = it->second;
    if ((entry.active && !entry.active->IsChanged(camera)) || (!entry.active && entry.probe && !entry.probe->IsChanged(camera))) {
      removal.erase(camera.id);
    }
  }
  for (const auto& [id, unused] : removal) EraseEntry(entries_.find(id));
  for (const UDPCameraInfo& settings : list) {
    settings_[settings.id] = settings;
    auto it = entries_.find(settings.id);
    if (it != entries_.end()) {
      if (it->second.active) continue;
      if (it->second.probe) {
        it->second.PromoteProbe();
        continue;
      }
      entries_.erase(it);
    }
    CameraPtr camera = MakeCamera(settings, nullptr);
    if (manager_ != nullptr) manager_->CountConnectAttempt(settings);
    if (camera->Open()) {
      SrtPullEntry& entry = entries_[settings.id];
      entry.active = camera;
      entry.ClearProbeTimer();
      cameras_[camera->GetSocket()] = camera;
      continue;
    }
    if (manager_ != nullptr) camera->ReportSrtStats(*manager_, false);
    while (true) {
      if (!camera->HasRedundancyAddresses()) {
        camera->Close();
        settings_hash_.clear();
        break;
      }
      if (camera->SwitchToNextAddress()) {
        SrtPullEntry& entry = entries_[settings.id];
        entry.active = camera;
        StartOrStopProbeTimer(entry, settings);
        if (manager_ != nullptr) camera->ReportSrtStats(*manager_, false);
        cameras_[camera->GetSocket()] = camera;
        break;
      }
    }
  }
}

void SrtPullProcessor::EraseEntry(std::map<std::string, SrtPullEntry>::iterator it) {
  if (it == entries_.end()) return;
  // A probe camera counts into its entry's listener: it goes with the entry.
  for (const CameraPtr& camera : {it->second.active, it->second.probe}) {
    if (!camera || camera->GetSocket() == -1) continue;
    auto known = cameras_.find(camera->GetSocket());
    if (known != cameras_.end() && known->second == camera) cameras_.erase(known);
  }
  entries_.erase(it);
}

bool SrtPullProcessor::FailOver(SrtPullEntry& entry, const CameraPtr& camera) {
  const UDPCameraInfo& settings = camera->GetInfo();
  while (camera->HasRedundancyAddresses()) {
    if (camera->SwitchToNextAddress()) {
      StartOrStopProbeTimer(entry, settings);
      if (manager_ != nullptr) camera->ReportSrtStats(*manager_, false);
      cameras_[camera->GetSocket()] = camera;
      return true;
    }
  }
  return false;
}

void SrtPullProcessor::OnSocketEvent(int socket, uint32_t events, int64_t) {
  auto it = cameras_.find(socket);
  if (it == cameras_.end()) {
    LogDebug("invalid fd in selector: %d", socket);
    selector_.Remove(socket);
    return;
  }
  CameraPtr camera = it->second;
  auto entry_it = entries_.find(camera->GetInfo().id);
  if (!camera->OnSocketEvent(events)) {
    cameras_.erase(it);
    if (entry_it == entries_.end()) return;
    SrtPullEntry& entry = entry_it->second;
    if (entry.active == camera) {
      if (manager_ != nullptr) camera->ReportSrtStats(*manager_, false);
      if (FailOver(entry, camera)) return;
      EraseEntry(entry_it);
      settings_hash_.clear();
    } else if (entry.probe == camera) {
      entry.probe.reset();
      StartOrStopProbeTimer(entry, camera->GetInfo());
    }
    return;
  }
  if (!camera->IsProbing() || entry_it == entries_.end()) return;
  SrtPullEntry& entry = entry_it->second;
  if (entry.probe == camera && entry.probe_listener.packet_count > 0) {
    if (entry.active && entry.active->GetSocket() != -1) cameras_.erase(entry.active->GetSocket());
    LogInfo("srt camera %s is back on [%s:%d]", camera->GetInfo().id.c_str(), camera->GetCurrentAddress().c_str(),
            camera->GetCurrentPort());
    entry.PromoteProbe();
  }
}

void SrtPullProcessor::CheckActivity() {
  std::vector<int> inactive;
  for (const auto& [socket, camera] : cameras_) {
    if (!camera->IsActive()) inactive.push_back(socket);
  }
  for (int socket : inactive) {
    auto it = cameras_.find(socket);
    if (it == cameras_.end()) continue;
    CameraPtr camera = it->second;
    cameras_.erase(it);
    if (manager_ != nullptr) camera->ReportSrtStats(*manager_, false);
    auto entry_it = entries_.find(camera->GetInfo().id);
    if (entry_it == entries_.end()) continue;
    if (entry_it->second.active == camera && FailOver(entry_it->second, camera)) continue;
    if (entry_it->second.probe == camera) {
      entry_it->second.probe.reset();
      StartOrStopProbeTimer(entry_it->second, camera->GetInfo());
      continue;
    }
    EraseEntry(entry_it);
    settings_hash_.clear();
  }
}

void SrtPullProcessor::CheckProbes() {
  for (auto& [id, entry] : entries_) {
    if (!entry.active || entry.probe || !entry.HasProbeTimer()) continue;
    auto settings = settings_.find(id);
    if (settings == settings_.end() || settings->second.probe_interval == 0) {
      entry.ClearProbeTimer();
      continue;
    }
    if (!entry.IsProbeDue(settings->second.probe_interval)) continue;
    CameraPtr probe = MakeCamera(settings->second, &entry.probe_listener);
    if (probe->Open()) {
      entry.probe_timer = {};
      entry.probe = probe;
      cameras_[probe->GetSocket()] = probe;
    } else {
      probe->Close();
      entry.StartProbeTimer();
    }
  }
}

void SrtPullProcessor::Turn(int wait_ms) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const auto steady = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    last_refresh_ = last_status_ = last_stats_ = now;
    last_apply_ = now - 5;
    last_activity_check_ = last_probe_check_ = steady;
  }
  if (now - last_apply_ >= 5 || now < last_apply_) {
    last_apply_ = now;
    GetCameras(list_, list_hash_);
    ApplyCameras(list_, list_hash_);
  }
  if (now - last_refresh_ > 5 || now < last_refresh_) {
    last_refresh_ = now;
    for (const auto& [socket, camera] : cameras_) camera->RefreshPrograms();
  }
  if (now - last_status_ > 30 || now < last_status_) {
    last_status_ = now;
    if (manager_ != nullptr) {
      for (const auto& [socket, camera] : cameras_) camera->ReportStatus(*manager_, now);
    }
  }
  if (now - last_stats_ > 5 || now < last_stats_) {
    last_stats_ = now;
    if (manager_ != nullptr) {
      for (const auto& [socket, camera] : cameras_) camera->ReportSrtStats(*manager_, false);
    }
  }
  if (!cameras_.empty() && steady - last_activity_check_ >= std::chrono::seconds(5)) {
    last_activity_check_ = steady;
    CheckActivity();
  }
  if (!cameras_.empty() && steady - last_probe_check_ >= std::chrono::seconds(5)) {
    last_probe_check_ = steady;
    CheckProbes();
  }
  selector_.Wait(this, wait_ms);
}

// ------------------------------------------------------------ thread

SrtPullThread::SrtPullThread(Server* server, Mpeg2TsCameraManager* manager)
    : ServerThread(server, ""), processor_(std::make_unique<SrtPullProcessor>(manager)) {}

int SrtPullThread::Run() {
  SetLogThreadName("srtpull");
  LogDebug("started");
  while (!IsExitRequested()) processor_->Turn(500);
  LogDebug("exit requested");
  processor_->ApplyCameras({}, "invalid_hash");
  LogDebug("stopped");
  return 0;
}
