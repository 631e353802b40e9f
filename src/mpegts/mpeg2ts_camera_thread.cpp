#include "mpegts/mpeg2ts_camera_thread.h"

#include <ctime>
#include <exception>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_hls_player.h"
#include "mpegts/mpeg2ts_http_player.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"

// ------------------------------------------------------------ entries

void Mpeg2TSProcessor::CameraEntry::StartProbeTimer() {
  if (probe) return;
  probe_timer = std::chrono::steady_clock::now();
  probe_listener.packet_count = 0;
}

void Mpeg2TSProcessor::CameraEntry::ClearProbeTimer() {
  probe_timer = {};
  if (!probe) probe_listener.packet_count = 0;
}

void Mpeg2TSProcessor::CameraEntry::PromoteProbe() {
  active = std::move(probe);
  probe.reset();
  ClearProbeTimer();
  if (active) active->StopProbing();
}

bool Mpeg2TSProcessor::CameraEntry::IsProbeDue(int interval) const {
  if (!HasProbeTimer()) return false;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - probe_timer).count();
  return elapsed > interval;
}

// ------------------------------------------------------------ processor

Mpeg2TSProcessor::Mpeg2TSProcessor(Mpeg2TsCameraManager* cameras, ITimeService* time,
                                   IMpeg2TSTransportListener* publish_listener)
    : selector_(CreateSelectBasedSelector()), cameras_(cameras), time_(time), publish_listener_(publish_listener) {}

Mpeg2TSProcessor::~Mpeg2TSProcessor() {
  // Cameras remove their sockets from the selector as they go.
  waiting_.clear();
  sockets_.clear();
  entries_.clear();
  selector_.reset();
}

Mpeg2TSProcessor::CameraPtr Mpeg2TSProcessor::CreateCamera(const UDPCameraInfo& settings, int protocol,
                                                           const std::string& url,
                                                           IMpeg2TSTransportListener* probe_listener) {
  if (protocol == CameraProtocol::kHttp) {
    return std::make_shared<Mpeg2tsHttpPlayer>(settings, selector_.get(), url, probe_listener, publish_listener_);
  }
  if (protocol == CameraProtocol::kHls) {
    // Its reload times are compared with this clock.
    return std::make_shared<Mpeg2tsHlsPlayer>(settings, selector_.get(), url, probe_listener, publish_listener_,
                                              time_);
  }
  return std::make_shared<Mpeg2TSUDPCamera>(settings, selector_.get(), publish_listener_);
}

Mpeg2TSProcessor::CameraPtr Mpeg2TSProcessor::FindCamera(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.active;
}

std::vector<int> Mpeg2TSProcessor::GetSockets() const {
  std::vector<int> out;
  for (const auto& [fd, camera] : sockets_) out.push_back(fd);
  return out;
}

void Mpeg2TSProcessor::ApplyCameras(const std::vector<UDPCameraInfo>& list, const std::string& hash) {
  if (hash == applied_hash_) return;
  applied_hash_ = hash;
  settings_.clear();
  std::map<std::string, CameraEntry*> removal;
  for (auto& [id, entry] : entries_) removal[id] = &entry;
  for (const UDPCameraInfo& s : list) {
    auto it = removal.find(s.id);
    if (it == removal.end()) continue;
    CameraEntry& entry = *it->second;
    if ((entry.active && !entry.active->IsChanged(s)) || (entry.probe && !entry.probe->IsChanged(s))) {
      removal.erase(it);
    }
  }
  for (const auto& [id, entry_pointer] : removal) {
    CameraEntry& entry = *entry_pointer;
    for (const CameraPtr* camera : {&entry.active, &entry.probe}) {
      if (!*camera) continue;
      RemoveWaitingCamera(*camera);
      sockets_.erase((*camera)->GetSocket());
    }
    entries_.erase(id);
  }
  for (const UDPCameraInfo& s : list) {
    settings_[s.id] = s;
    auto it = entries_.find(s.id);
    if (it != entries_.end()) {
      if (it->second.active) continue;
      if (it->second.probe) {
        it->second.PromoteProbe();
        continue;
      }
      entries_.erase(it);
    }
    CameraPtr camera = CreateCamera(s, s.protocol, s.url);
    const bool opened = camera->Open();
    if (const auto* udp = dynamic_cast<const Mpeg2TSUDPCamera*>(camera.get())) {
      const std::string ip = s.ip.empty() ? "0.0.0.0" : s.ip;
      if (!udp->GetBindFailure().empty()) {
        bind_report_.Failed(startup_server_, startup_server_ != nullptr, ip, s.port, udp->GetBindFailure());
      } else if (opened) {
        bind_report_.Bound(ip, s.port);
      }
    }
    if (opened) {
      entries_[s.id].active = camera;
      sockets_[camera->GetSocket()] = camera;
    } else {
      applied_hash_.clear();
    }
  }
}

void Mpeg2TSProcessor::RemoveWaitingCamera(const CameraPtr& camera) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->second == camera) {
      waiting_.erase(it);
      return;
    }
  }
}

int Mpeg2TSProcessor::RemoveCamera(const CameraPtr& camera) {
  auto it = entries_.find(camera->GetInfo().id);
  if (it == entries_.end()) return 2;
  CameraEntry& entry = it->second;
  int result;
  if (entry.active == camera) {
    entry.active.reset();
    result = 0;
  } else if (entry.probe == camera) {
    entry.probe.reset();
    if (camera->GetInfo().probe_interval != 0) {
      entry.StartProbeTimer();
    } else {
      entry.ClearProbeTimer();
    }
    result = 1;
  } else {
    entry.active.reset();
    entry.probe.reset();
    result = 2;
  }
  if (!entry.active && !entry.probe) entries_.erase(it);
  return result;
}

bool Mpeg2TSProcessor::StartFallback(UDPCameraInfo s) {
  if (s.fallback_urls.empty()) return false;
  const CameraFallbackUrl next = s.fallback_urls.front();
  s.fallback_urls.erase(s.fallback_urls.begin());
  s.current_url = next.url;
  const int protocol = next.protocol == 0 ? s.protocol : next.protocol;
  if (protocol != CameraProtocol::kHttp && protocol != CameraProtocol::kHls) {
    LogError("unsupported fallback protocol=%d, url=%s", protocol, next.url.c_str());
    return false;
  }
  CameraPtr camera = CreateCamera(s, protocol, next.url);
  if (!camera->Open()) return false;
  CameraEntry& entry = entries_[s.id];
  entry.active = camera;
  if (s.probe_interval != 0) {
    entry.StartProbeTimer();
  } else {
    entry.ClearProbeTimer();
  }
  sockets_[camera->GetSocket()] = camera;
  return true;
}

void Mpeg2TSProcessor::OnSocketEvent(int fd, uint32_t events, int64_t) {
  auto found = sockets_.find(fd);
  if (found == sockets_.end()) {
    LogError("invalid fd in selector: %d", fd);
    selector_->Remove(fd);
    return;
  }
  CameraPtr camera = found->second;
  try {
    if (camera->OnSocketEvent(events)) {
      if (camera->IsProbing()) {
        auto it = entries_.find(camera->GetInfo().id);
        if (it != entries_.end() && it->second.probe == camera && it->second.probe_listener.packet_count != 0) {
          if (it->second.active) {
            sockets_.erase(it->second.active->GetSocket());
            RemoveWaitingCamera(it->second.active);
          }
          it->second.PromoteProbe();
        }
      }
      return;
    }
    if (camera->HasRedirect()) {
      const int old = camera->GetSocket();
      if (camera->FollowRedirect()) {
        sockets_.erase(old);
        sockets_[camera->GetSocket()] = camera;
      } else {
        RemoveCamera(camera);
        sockets_.erase(old);
        applied_hash_.clear();
      }
    } else if (camera->IsWaiting()) {
      sockets_.erase(fd);
      if (!camera->KeepsConnection()) camera->Close();
      waiting_.emplace(camera->GetWaitTime(), camera);
    } else if (camera->HasFallbackUrls()) {
      sockets_.erase(fd);
      if (RemoveCamera(camera) != 0) return;
      UDPCameraInfo settings = camera->GetInfo();
      camera.reset();
      if (!StartFallback(settings)) applied_hash_.clear();
    } else {
      RemoveCamera(camera);
      sockets_.erase(fd);
      applied_hash_.clear();
    }
  } catch (...) {
    LogError("unknown exception while processing session=%p (s=%d)", static_cast<void*>(camera.get()), fd);
    RemoveCamera(camera);
    sockets_.erase(fd);
    applied_hash_.clear();
  }
}

bool Mpeg2TSProcessor::CheckInactiveCameras() {
  bool result = false;
  std::vector<UDPCameraInfo> fallbacks;
  std::vector<CameraPtr> inactive;
  for (const auto& [fd, camera] : sockets_) {
    if (!camera->IsActive()) inactive.push_back(camera);
  }
  for (const CameraPtr& camera : inactive) {
    RemoveWaitingCamera(camera);
    sockets_.erase(camera->GetSocket());
    const int r = RemoveCamera(camera);
    if (r == 1) continue;
    if (r == 0 && camera->HasFallbackUrls()) {
      fallbacks.push_back(camera->GetInfo());
      continue;
    }
    applied_hash_.clear();
    result = true;
  }
  inactive.clear();
  for (const UDPCameraInfo& settings : fallbacks) {
    if (!StartFallback(settings)) {
      result = true;
      applied_hash_.clear();
    }
  }
  return result;
}

void Mpeg2TSProcessor::ReportStatus(int64_t now, Mpeg2TSBaseCamera& camera) {
  if (cameras_ == nullptr) return;
  const std::string& id = camera.GetInfo().id;
  if (camera.GetProgramsStamp() != cameras_->GetProgramsStamp(id)) {
    Mpeg2tsProgramsInfo info;
    camera.GetProgramsInfo(info);
    cameras_->SetProgramsInfo(id, info);
  }
  Mpeg2tsCameraStatus sample;
  if (camera.TakeBitrateSample(now, sample)) cameras_->UpdateBitrate(id, sample);
}

namespace {

// A pass runs when its time is due, or the clock went back.
bool PassDue(int64_t& last, int64_t now, int64_t interval) {
  if (last == 0) {
    last = now;
    return false;
  }
  if (now < last || now - last > interval) {
    last = now;
    return true;
  }
  return false;
}

}  // namespace

void Mpeg2TSProcessor::Process() {
  const int64_t now = time_ != nullptr ? time_->Now() : static_cast<int64_t>(::time(nullptr));
  if (PassDue(last_expiry_, now, 5)) {
    for (const auto& [fd, camera] : sockets_) camera->RefreshPrograms();
  }
  if (PassDue(last_status_, now, 30)) {
    for (const auto& [fd, camera] : sockets_) ReportStatus(now, *camera);
    for (const auto& [due, camera] : waiting_) ReportStatus(now, *camera);
  }
  if (now != last_wait_) {
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      CameraPtr camera = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      if (camera->OnWaitTimer()) {
        sockets_[camera->GetSocket()] = camera;
      } else if (RemoveCamera(camera) == 0) {
        applied_hash_.clear();
      }
    }
    last_wait_ = now;
  }
  if (PassDue(last_probe_, now, 5)) {
    for (auto& [id, entry] : entries_) {
      if (!entry.active || entry.probe || !entry.HasProbeTimer()) continue;
      auto settings = settings_.find(id);
      if (settings == settings_.end() || settings->second.probe_interval == 0) {
        entry.ClearProbeTimer();
        continue;
      }
      if (!entry.IsProbeDue(settings->second.probe_interval)) continue;
      const int protocol = settings->second.protocol;
      if (protocol != CameraProtocol::kHttp && protocol != CameraProtocol::kHls) continue;
      // The primary url again, into the probe listener: it takes over once
      // it delivers (OnSocketEvent).
      CameraPtr probe = CreateCamera(settings->second, protocol, settings->second.url, &entry.probe_listener);
      if (probe->Open()) {
        entry.ClearProbeTimer();
        entry.probe = probe;
        sockets_[probe->GetSocket()] = probe;
      } else {
        entry.StartProbeTimer();
      }
    }
  }
  selector_->Wait(this, 500);
}

// ------------------------------------------------------------ thread

Mpeg2TsCameraThread::Mpeg2TsCameraThread(Server* server, Mpeg2TsCameraManager* cameras, ITimeService* time,
                                         const std::string& name, int index)
    : ServerThread(server, name), cameras_(cameras), time_(time), index_(index) {}

void Mpeg2TsCameraThreadPasses::Run(Mpeg2TSProcessor& processor, int64_t now, MPEG2TSLiveStreamManager* streams) {
  const int64_t interval = GetConfig().GetMpegtsInactivityCheckInterval();
  if (static_cast<uint32_t>(now - last_inactivity_) >= static_cast<uint32_t>(interval) || now < last_inactivity_) {
    last_inactivity_ = now;
    if (processor.CheckInactiveCameras()) last_fetch_ = 0;
    if (index_ == 0) (streams != nullptr ? *streams : MPEG2TSLiveStreamManager::Instance()).CheckStreams();
  }
  if (now - last_fetch_ >= Mpeg2TsCameraThread::kFetchInterval || now < last_fetch_) {
    last_fetch_ = now;
    if (cameras_ != nullptr) cameras_->GetCamerasByProtocol(list_, hash_, Mpeg2TsCameraThread::kProtocolMask, index_,
                                                            thread_count_);
    processor.ApplyCameras(list_, hash_);
  }
}

int Mpeg2TsCameraThread::Run() {
  Mpeg2TSProcessor processor(cameras_, time_);
  LogDebug("mpeg2tsCameraThread started");
  Mpeg2TsCameraThreadPasses passes(cameras_, index_, GetConfig().GetMpeg2tsCameraThreads());
  // The first list is the one the server starts with: a port it cannot
  // bind stops the server, as every other listener's does.
  processor.SetStartupServer(GetServer());
  bool first = true;
  do {
    passes.Run(processor, static_cast<int64_t>(::time(nullptr)));
    if (first) processor.SetStartupServer(nullptr);
    first = false;
    processor.Process();
  } while (!IsExitRequested());
  LogDebug("exit requested");
  LogDebug("mpeg2tsCameraThread stopped");
  processor.ApplyCameras({}, "invalid_hash");
  return 0;
}
