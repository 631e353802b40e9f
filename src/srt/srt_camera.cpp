#include "srt/srt_camera.h"

#include <netinet/in.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "core/base/ip_address.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "platform/selector.h"
#include "srt/lib/srt_library.h"
#include "srt/lib/srt_socket.h"
#include "srt/srt_refusal_log.h"
#include "srt/srt_stream_id.h"

namespace {

// libsrt: nothing to read now (SRT_EASYNCRCV).
constexpr int kSrtNoData = 6002;
// SRT_ECONNLOST: the publisher closed or went away ("Connection was broken").
constexpr int kSrtConnectionLost = 2001;

}  // namespace

int64_t SrtInactivityTimeout(const std::map<std::string, std::string>& parameters) {
  auto it = parameters.find("inactivity_timeout");
  if (it == parameters.end()) return 30;
  std::istringstream in(it->second);
  int64_t value = 0;
  in >> value;
  return !in.fail() && value >= 1 ? value : 30;
}

bool SrtSettingsDiffer(const UDPCameraInfo& a, const UDPCameraInfo& b) {
  return a.ip != b.ip || a.port != b.port || a.receive_mode != b.receive_mode || a.rendezvous_ip != b.rendezvous_ip ||
         a.rendezvous_port != b.rendezvous_port || a.parameters != b.parameters ||
         a.probe_interval != b.probe_interval;
}

Mpeg2TsSrtCamera::Mpeg2TsSrtCamera(const UDPCameraInfo& settings, OS::ISelector* selector,
                                   IMpeg2TSTransportListener* probe_listener, int listen_socket, int socket,
                                   const std::string& stream_path, const std::string& peer_address, int peer_port,
                                   IMpeg2TSTransportListener* publish_listener)
    : Mpeg2TSBaseCamera(settings, selector, stream_path, probe_listener, peer_address, publish_listener),
      redundancy_(settings.redundancy_addresses.begin(), settings.redundancy_addresses.end()),
      current_address_(settings.ip),
      current_port_(settings.port),
      listen_socket_(listen_socket),
      stream_path_(stream_path),
      peer_address_(peer_address),
      peer_port_(peer_port) {
  SetSocket(socket);
}

Mpeg2TsSrtCamera::~Mpeg2TsSrtCamera() {
  if (auth_holder_) PayPerPublishManager::Instance().RemoveAuthInfo(auth_holder_);
  // Before the base destructor, which would close the id as a system
  // descriptor.
  Close();
}

void Mpeg2TsSrtCamera::Close() {
  const int socket = GetSocket();
  if (socket == -1) return;
  if (GetSelector() != nullptr) GetSelector()->Remove(socket);
  SrtCloseSocket(socket, "mpeg2ts_srt_camera");
  SetSocket(-1);
}

bool Mpeg2TsSrtCamera::Open() {
  const bool rendezvous = settings_.receive_mode == 2;
  if (settings_.receive_mode != 1 && !rendezvous) return false;
  if (rendezvous && (settings_.rendezvous_ip.empty() || settings_.rendezvous_port == 0)) {
    // The pull thread makes the camera again at each retry: named once per
    // camera and address, not every few seconds.
    static std::mutex named_mutex;
    static std::set<std::string> named;
    std::lock_guard<std::mutex> guard(named_mutex);
    if (named.insert(settings_.id + "@" + settings_.ip + ":" + std::to_string(settings_.port)).second) {
      LogError("SRT rendezvous camera '%s' (%s:%d) needs rendezvous_ip and rendezvous_port, the local address to "
               "bind: not started",
               settings_.id.c_str(), settings_.ip.c_str(), static_cast<int>(settings_.port));
    }
    return false;
  }
  sockaddr_in a4{};
  sockaddr_in6 a6{};
  bool ipv4 = true;
  if (!Utils::ResolveIpAddress(current_address_, rendezvous, a4, a6, ipv4)) return false;
  const int socket = SrtCreateSocket(settings_.parameters, ipv4);
  if (socket == -1) {
    LogError("srt_socket failed: %s", SrtLastErrorText());
    return false;
  }
  SetSocket(socket);
  if (GetSelector() == nullptr || !GetSelector()->Add(socket, 1 | 8)) return false;
  if (rendezvous) {
    const int one = 1;
    if (SrtApi().srt_setsockopt(socket, 0, SRTO_RENDEZVOUS, &one, sizeof(one)) == -1) {
      LogError("failed to set rendezvous mode s=%d", socket);
      return false;
    }
    if (!SrtBind(socket, settings_.rendezvous_ip, settings_.rendezvous_port, ipv4)) return false;
  }
  LogDebug("connecting srt s=%d to [%s:%hu]", socket, current_address_.c_str(),
           static_cast<unsigned short>(current_port_));
  int result;
  if (ipv4) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(current_port_));
    result = SrtApi().srt_connect(socket, reinterpret_cast<const sockaddr*>(&a4), sizeof(a4));
  } else {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(current_port_));
    result = SrtApi().srt_connect(socket, reinterpret_cast<const sockaddr*>(&a6), sizeof(a6));
  }
  if (result == 0) return true;
  LogError("failed to connect to %s:%d, s=%d: %s", current_address_.c_str(), current_port_, socket,
           SrtLastErrorText());
  return false;
}

bool Mpeg2TsSrtCamera::OnSocketEvent(uint32_t events) {
  if ((events & 1) != 0) return ReceiveData();
  return true;
}

bool Mpeg2TsSrtCamera::ReceiveData() {
  char buffer[kReceiveSize];
  // A wake-up finds several messages released at once more often than one:
  // reading them all here spares the library's wait a turn per message.
  for (int i = 0; i < kMaxMessagesPerEvent; ++i) {
    const int n = SrtApi().srt_recvmsg(GetSocket(), buffer, sizeof(buffer));
    if (n > 0) {
      activity_ = std::chrono::steady_clock::time_point::min();
      FeedData(reinterpret_cast<const uint8_t*>(buffer), static_cast<uint32_t>(n));
      // An answer refusing the publisher may come from another thread
      // meanwhile: nothing more of its stream is taken.
      if (auth_failed_.load(std::memory_order_relaxed)) return true;
      continue;
    }
    const int code = SrtApi().srt_getlasterror(nullptr);
    if (code == kSrtNoData) return true;
    // A publisher ending its stream is the normal end of a session.
    if (code == kSrtConnectionLost) {
      LogInfo("SRT publish ended: %s: connection closed for [%s:%d] socket=%d: the publisher ended (srterror=[%s])",
              PublishName().c_str(), current_address_.c_str(), current_port_, GetSocket(), SrtLastErrorText());
      return false;
    }
    LogError("SRT publish ended: %s: connection closed for [%s:%d] socket=%d errno=%d srterror=[%s]",
             PublishName().c_str(), current_address_.c_str(), current_port_, GetSocket(), code, SrtLastErrorText());
    return false;
  }
  return true;
}

bool Mpeg2TsSrtCamera::IsActive() {
  const auto now = std::chrono::steady_clock::now();
  if (activity_ == std::chrono::steady_clock::time_point::min()) {
    activity_ = now;
    return true;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(now - activity_).count() <
         SrtInactivityTimeout(settings_.parameters);
}

bool Mpeg2TsSrtCamera::HasRedundancyAddresses() const { return settings_.receive_mode == 1 && !redundancy_.empty(); }

bool Mpeg2TsSrtCamera::SwitchToNextAddress() {
  Close();
  if (redundancy_.empty()) return false;
  current_address_ = redundancy_.front().address;
  current_port_ = redundancy_.front().port;
  redundancy_.pop_front();
  return Open();
}

std::string Mpeg2TsSrtCamera::Description() const {
  std::string text;
  if (settings_.receive_mode == 2) {
    return settings_.ip + ":" + std::to_string(settings_.port) + "->" + settings_.rendezvous_ip + ":" +
           std::to_string(settings_.rendezvous_port);
  }
  if (!peer_address_.empty()) text = peer_address_ + ":" + std::to_string(peer_port_) + "->";
  return text + current_address_ + ":" + std::to_string(current_port_);
}

void Mpeg2TsSrtCamera::ReportSrtStats(Mpeg2TsCameraManager& manager, bool final_report) {
  SrtStatistics record{};
  if (GetSocket() != -1 && SrtGetStats(GetSocket(), &record, false) == 0) {
    manager.UpdateSrtReceiverStats(settings_, settings_.rid, Description(), !final_report, &record, stream_path_);
  } else {
    manager.UpdateSrtReceiverStats(settings_, settings_.rid, Description(), false, nullptr, stream_path_);
  }
}

void Mpeg2TsSrtCamera::ReportStatus(Mpeg2TsCameraManager& manager, int64_t now) {
  if (!stream_path_.empty()) return;
  const uint64_t stamp = GetProgramsStamp();
  if (stamp != manager.GetProgramsStamp(settings_.id)) {
    Mpeg2tsProgramsInfo info;
    GetProgramsInfo(info);
    manager.SetProgramsInfo(settings_.id, info);
  }
  Mpeg2tsCameraStatus sample;
  if (TakeBitrateSample(now, sample)) manager.UpdateBitrate(settings_.id, sample);
}

bool Mpeg2TsSrtCamera::CheckUrlAuth(const std::string& stream_id, const std::string& application,
                                    const std::string& stream, const std::string& peer_ip,
                                    const std::string& publishsign, const std::string& srtauth,
                                    bool srtauth_required) {
  bool pending = false;
  if (SrtUrlAuth(application, stream, peer_ip, publishsign, srtauth, this, &pending, nullptr, srtauth_required)) {
    if (!pending) {
      LogPublishStarted();
      return true;
    }
    // Nothing is read before the answer comes.
    return GetSelector() != nullptr && GetSelector()->Modify(GetSocket(), 8);
  }
  RefuseSrtPublish(peer_ip, peer_port_, stream_id, "url auth failed");
  return false;
}

void Mpeg2TsSrtCamera::OnPublishAuthSuccess() {
  if (GetSelector() == nullptr || !GetSelector()->Modify(GetSocket(), 1 | 8)) {
    auth_failed_ = true;
    return;
  }
  LogPublishStarted();
}

// What the publish feeds, as its start and end lines name it.
std::string Mpeg2TsSrtCamera::PublishName() const {
  if (!stream_path_.empty()) return "stream='" + Utils::EscapeLogBytes(stream_path_) + "'";
  return "camera '" + Utils::EscapeLogBytes(settings_.id) + "' on " + settings_.ip + ":" + std::to_string(settings_.port);
}

void Mpeg2TsSrtCamera::LogPublishStarted() const {
  // As RTMP and Icecast publishes are: whose, and into what.
  LogInfo("SRT publish started: %s client=%s:%d", PublishName().c_str(), peer_address_.c_str(), int(peer_port_));
}
