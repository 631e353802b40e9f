#include "srt/srt_listen_thread.h"

#include "core/server/server.h"

#include <ctime>
#include <mutex>

#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/net/socket_utils.h"
#include "core/server/server.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "srt/lib/srt_library.h"
#include "srt/lib/srt_socket.h"
#include "srt/srt_refusal_log.h"
#include "srt/srt_stream_id.h"

namespace {

// libsrt: nothing waiting to be accepted (SRT_EASYNCRCV).
constexpr int kSrtNothingToAccept = 6002;

// The listen callbacks' contexts by listening socket. libsrt reads a context
// on its own threads during handshakes; one is erased only after its
// listening socket was closed.
std::mutex g_contexts_lock;
std::map<int, std::unique_ptr<SrtListenCallbackContext>>& Contexts() {
  static auto* contexts = new std::map<int, std::unique_ptr<SrtListenCallbackContext>>();
  return *contexts;
}

void EraseContext(int socket) {
  std::lock_guard<std::mutex> lock(g_contexts_lock);
  Contexts().erase(socket);
}

const std::string* PasswordPath(const UDPCameraInfo& settings) {
  auto it = settings.parameters.find(kSrtPasswordPathParameter);
  return it != settings.parameters.end() ? &it->second : nullptr;
}

// Every listener's hook: the caller is noted for the refusal line libsrt's
// own checks (passphrase) may lead to; a listener with a password file then
// decides on the stream id.
int NotingListenCallback(void* opaque, int socket, int handshake_version, const sockaddr* peer,
                         const char* stream_id) {
  NoteSrtCaller(peer, stream_id);
  if (opaque == nullptr) return 0;
  return SrtListenCallback(opaque, socket, handshake_version, peer, stream_id);
}

}  // namespace

SrtListenProcessor::SrtListenProcessor(Mpeg2TsCameraManager* manager, IMpeg2TSTransportListener* publish_listener)
    : manager_(manager), publish_listener_(publish_listener) {}

SrtListenProcessor::~SrtListenProcessor() { ApplyCameras({}, "invalid_hash"); }

void SrtListenProcessor::GetCameras(std::vector<UDPCameraInfo>& list, std::string& hash) {
  if (manager_ == nullptr) return;
  manager_->GetCamerasByProtocol(list, hash, CameraProtocol::kSrt, 0, 1);
  if (hash != settings_hash_) {
    std::vector<UDPCameraInfo> kept;
    for (const UDPCameraInfo& camera : list) {
      if (camera.receive_mode == 0) kept.push_back(camera);
    }
    list.swap(kept);
  }
}

int SrtListenProcessor::Listen(const UDPCameraInfo& settings) {
  const int socket = SrtListen(&selector_, settings.ip, settings.port, settings.parameters, false,
                               PasswordPath(settings) == nullptr);
  if (socket == -1) {
    const std::string key = settings.ip + ":" + std::to_string(settings.port);
    if (startup_apply_ && server_ != nullptr) {
      LogFatal("failed to bind srt socket %s:%d: %s; tarvex stops (free the port or change the srt listener)",
               settings.ip.c_str(), settings.port, SrtLastErrorWithSystemText().c_str());
      server_->FailStartup();
    } else if (reported_failures_.insert(key).second) {
      LogError("failed to bind srt socket %s:%d: %s (the listeners already bound stay; tried again every 5 s)",
               settings.ip.c_str(), settings.port, SrtLastErrorWithSystemText().c_str());
    }
    settings_hash_.clear();
  } else {
    reported_failures_.erase(settings.ip + ":" + std::to_string(settings.port));
  }
  return socket;
}

void SrtListenProcessor::ApplyCameras(const std::vector<UDPCameraInfo>& list, const std::string& hash) {
  if (hash == settings_hash_) return;
  settings_hash_ = hash;
  std::map<std::string, int> index;
  std::map<int, bool> removal;
  for (const auto& [socket, record] : records_) {
    index[record.settings.id] = socket;
    removal[socket] = true;
  }
  for (const UDPCameraInfo& camera : list) {
    auto it = index.find(camera.id);
    if (it != index.end() && !SrtSettingsDiffer(records_[it->second].settings, camera)) removal.erase(it->second);
  }
  for (const auto& [socket, unused] : removal) {
    SrtListenRecord& record = records_[socket];
    for (int accepted : std::set<int>(record.accepted)) DropCamera(accepted);
    if (record.listening) {
      selector_.Remove(socket);
      SrtCloseSocket(socket);
    }
    index.erase(record.settings.id);
    records_.erase(socket);
    EraseContext(socket);
  }
  for (const UDPCameraInfo& camera : list) {
    if (index.count(camera.id) != 0) continue;
    const int socket = Listen(camera);
    if (socket == -1) continue;
    index[camera.id] = socket;
    SrtListenRecord& record = records_[socket];
    record = SrtListenRecord();
    record.settings = camera;
    const std::string* path = PasswordPath(camera);
    SrtListenCallbackContext* raw = nullptr;
    // Every stream-id listener's callback judges the application named; a
    // password file's adds its own checks.
    if (path != nullptr) {
      auto context = std::make_unique<SrtListenCallbackContext>();
      context->settings = camera;
      raw = context.get();
      {
        std::lock_guard<std::mutex> lock(g_contexts_lock);
        Contexts()[socket] = std::move(context);
      }
    }
    InstallSrtRefusalLog();
    SrtApi().srt_listen_callback(socket, &NotingListenCallback, raw);
  }
}

void SrtListenProcessor::DropCamera(int socket) {
  auto it = cameras_.find(socket);
  if (it == cameras_.end()) return;
  CameraPtr camera = it->second;
  if (manager_ != nullptr) camera->ReportSrtStats(*manager_, true);
  if (!camera->GetStreamPath().empty()) registered_.erase(camera->GetStreamPath());
  cameras_.erase(it);
  auto record = records_.find(camera->GetListenSocket());
  if (record != records_.end() && record->second.listening) record->second.accepted.erase(socket);
}

void SrtListenProcessor::OnListenerEvent(int listen_socket, SrtListenRecord& record) {
  alignas(sockaddr_storage) unsigned char address[128] = {};
  int length = sizeof(address);
  const int socket = SrtApi().srt_accept(listen_socket, reinterpret_cast<sockaddr*>(address), &length);
  if (socket < 0) {
    const int code = SrtApi().srt_getlasterror(nullptr);
    if (code != kSrtNothingToAccept) {
      LogError("srt_accept failed, s=%d: %d %s", listen_socket, code, SrtLastErrorText());
    }
    return;
  }
  const UDPCameraInfo settings = record.settings;
  const std::string* path = PasswordPath(settings);
  uint16_t peer_port = 0;
  const std::string peer = GetPeerIp(reinterpret_cast<const sockaddr*>(address), &peer_port);
  std::string stream_id;
  if (path != nullptr) {
    char buffer[513] = {};
    int size = sizeof(buffer) - 1;
    if (SrtApi().srt_getsockopt(socket, 0, SRTO_STREAMID, buffer, &size) == -1) {
      LogError("failed to get srt streamid, s=%d", socket);
      SrtCloseSocket(socket);
      return;
    }
    stream_id.assign(buffer, size > 0 && size < static_cast<int>(sizeof(buffer)) ? size : 0);
    if (stream_id.empty()) {
      RefuseSrtPublish(peer, peer_port, stream_id, "no streamid",
                       " (the listener [" + settings.ip + ":" + std::to_string(settings.port) + "] has " +
                           kSrtPasswordPathParameter + ")");
      SrtCloseSocket(socket);
      return;
    }
  }
  if (!SrtSetNonBlocking(socket)) {
    LogError("set non blocking failed s=%d", socket);
    SrtCloseSocket(socket);
    return;
  }
  if (!selector_.Add(socket, 1 | 8)) {
    SrtCloseSocket(socket);
    return;
  }
  LogDebug("srt connection accepted for [%s:%d], socket=%d", settings.ip.c_str(), settings.port, socket);
  if (path == nullptr) {
    // One publisher at a time: callers get no answer until it leaves.
    selector_.Remove(listen_socket);
    SrtCloseSocket(listen_socket);
    auto camera = std::make_shared<Mpeg2TsSrtCamera>(settings, &selector_, nullptr, socket, socket, "", peer,
                                                     peer_port, publish_listener_);
    if (manager_ != nullptr) manager_->CountConnectAttempt(settings);
    camera->LogPublishStarted();
    cameras_[socket] = camera;
    SrtListenRecord moved;
    moved.settings = settings;
    moved.accepted.insert(socket);
    moved.listening = false;
    records_.erase(listen_socket);
    records_[socket] = std::move(moved);
    return;
  }
  SrtStreamId id;
  if (!ParseSrtStreamId(stream_id, id)) {
    RefuseSrtPublish(peer, peer_port, stream_id, "invalid streamid (not APP/STREAM)");
    selector_.Remove(socket);
    SrtCloseSocket(socket);
    return;
  }
  const std::string stream_path = id.application + "/" + id.stream;
  if (registered_.count(stream_path) != 0) {
    RefuseSrtPublish(peer, peer_port, stream_id, "stream already published");
    selector_.Remove(socket);
    SrtCloseSocket(socket);
    return;
  }
  auto camera = std::make_shared<Mpeg2TsSrtCamera>(settings, &selector_, nullptr, listen_socket, socket, stream_path,
                                                   peer, peer_port, publish_listener_);
  if (!camera->CheckUrlAuth(stream_id, id.application, id.stream, peer, id.publishsign, id.srtauth,
                            *path != "none")) {
    return;  // the camera closes its socket as it goes
  }
  cameras_[socket] = camera;
  record.accepted.insert(socket);
  registered_.insert(stream_path);
}

void SrtListenProcessor::Relisten(const UDPCameraInfo& settings) {
  const int socket = Listen(settings);
  if (socket == -1) return;
  SrtApi().srt_listen_callback(socket, &NotingListenCallback, nullptr);
  SrtListenRecord& record = records_[socket];
  record = SrtListenRecord();
  record.settings = settings;
}

void SrtListenProcessor::OnSocketEvent(int socket, uint32_t events, int64_t) {
  auto record = records_.find(socket);
  if (record != records_.end() && record->second.listening) {
    OnListenerEvent(socket, record->second);
    return;
  }
  auto it = cameras_.find(socket);
  if (it == cameras_.end()) {
    LogError("unknown socket event: [%d]:%d", socket, events);
    selector_.Remove(socket);
    return;
  }
  CameraPtr camera = it->second;
  if (!camera->IsAuthFailed() && camera->OnSocketEvent(events)) return;
  DropCamera(socket);
  if (record == records_.end()) return;
  // The single publisher left: listen again at once.
  const UDPCameraInfo settings = record->second.settings;
  records_.erase(record);
  Relisten(settings);
}

void SrtListenProcessor::ReportStreamIdBitrates(int64_t now, int64_t interval) {
  if (manager_ == nullptr) return;
  std::map<std::string, Mpeg2tsCameraStatus> sums;
  for (const auto& [socket, camera] : cameras_) {
    if (camera->GetStreamPath().empty()) continue;
    Mpeg2tsCameraStatus sample;
    if (!camera->TakeBitrateSample(now, sample)) continue;
    Mpeg2tsCameraStatus& sum = sums[camera->GetInfo().id];
    sum.bytes += sample.bytes;
    if (sample.offline == 0) sum.offline = 0;
  }
  for (auto& [id, sum] : sums) {
    sum.time = now;
    sum.bitrate = interval > 0 ? sum.bytes * 8 / static_cast<uint64_t>(interval) : 0;
    manager_->UpdateBitrate(id, sum);
  }
}

void SrtListenProcessor::Turn(int wait_ms) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const bool first_turn = !started_;
  if (!started_) {
    started_ = true;
    last_refresh_ = last_sweep_ = last_status_ = last_stats_ = now;
    last_apply_ = now - 5;
  }
  if (now - last_apply_ >= 5 || now < last_apply_) {
    last_apply_ = now;
    GetCameras(list_, list_hash_);
    startup_apply_ = first_turn;
    ApplyCameras(list_, list_hash_);
    startup_apply_ = false;
  }
  if (now - last_refresh_ > 5 || now < last_refresh_) {
    last_refresh_ = now;
    for (const auto& [socket, camera] : cameras_) camera->RefreshPrograms();
  }
  if (now - last_sweep_ > 5 || now < last_sweep_) {
    last_sweep_ = now;
    std::vector<int> failed;
    for (const auto& [socket, camera] : cameras_) {
      if (camera->IsAuthFailed()) failed.push_back(socket);
    }
    for (int socket : failed) DropCamera(socket);
  }
  if (now - last_status_ >= 30 || now < last_status_) {
    const int64_t interval = now < last_status_ ? 30 : now - last_status_;
    last_status_ = now;
    if (manager_ != nullptr) {
      for (const auto& [socket, camera] : cameras_) camera->ReportStatus(*manager_, now);
    }
    ReportStreamIdBitrates(now, interval);
  }
  if (now - last_stats_ > 5 || now < last_stats_) {
    last_stats_ = now;
    if (manager_ != nullptr) {
      for (const auto& [socket, camera] : cameras_) camera->ReportSrtStats(*manager_, false);
    }
  }
  selector_.Wait(this, wait_ms);
}

SrtListenCameraThread::SrtListenCameraThread(Server* server, Mpeg2TsCameraManager* manager)
    : ServerThread(server, ""), processor_(std::make_unique<SrtListenProcessor>(manager)) {
  processor_->SetServer(server);
}

int SrtListenCameraThread::Run() {
  SetLogThreadName("srtlisten");
  LogDebug("started");
  while (!IsExitRequested()) processor_->Turn(500);
  LogDebug("exit requested");
  processor_->ApplyCameras({}, "invalid_hash");
  LogDebug("stopped");
  return 0;
}
