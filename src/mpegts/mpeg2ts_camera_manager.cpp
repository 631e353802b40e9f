#include "mpegts/mpeg2ts_camera_manager.h"

#include <strings.h>

#include <ostream>
#include <sstream>

#include "core/base/digest.h"
#include "core/base/json_writer.h"
#include "core/base/string_utils.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "srt/lib/srt_stats_json.h"

namespace {

// A parameter whose value never leaves the server through the management
// API (the rules file, mode 0600, keeps it).
bool IsSecretParameter(const std::string& name) { return strcasecmp(name.c_str(), "passphrase") == 0; }

void WriteString(std::ostream& out, const char* name, const std::string& value) {
  JsonWriteStringField(out, name, value);
}

}  // namespace

void Mpeg2TsCameraManager::SetCameras(const std::vector<UDPCameraInfo>& cameras, const std::string& hash) {
  {
    std::lock_guard<std::mutex> lock(settings_lock_);
    hash_ = hash;
    cameras_ = cameras;
  }
  {
    std::lock_guard<std::mutex> lock(programs_lock_);
    programs_.clear();
  }
  std::set<std::string> ids;
  for (const UDPCameraInfo& camera : cameras) ids.insert(camera.id);
  {
    std::lock_guard<std::mutex> lock(status_lock_);
    std::map<std::string, Mpeg2tsCameraStatus> rebuilt;
    for (const std::string& id : ids) {
      auto it = status_.find(id);
      rebuilt[id] = it != status_.end() ? it->second : Mpeg2tsCameraStatus();
    }
    status_.swap(rebuilt);
  }
  {
    std::lock_guard<std::mutex> lock(srt_lock_);
    for (auto it = srt_receivers_.begin(); it != srt_receivers_.end();) {
      it = ids.count(it->first) != 0 ? std::next(it) : srt_receivers_.erase(it);
    }
  }
  std::lock_guard<std::mutex> lock(restream_lock_);
  std::set<std::string> gone;
  std::set<std::string> added;
  for (const std::string& id : restream_ids_) {
    if (ids.count(id) == 0) gone.insert(id);
  }
  for (const std::string& id : ids) {
    if (restream_ids_.count(id) == 0) added.insert(id);
  }
  Mpeg2tsUDPSenderManager& outputs = Mpeg2tsUDPSenderManager::Instance();
  if (!gone.empty()) outputs.RemoveRestreamBuffers(gone);
  if (!added.empty()) outputs.AddRestreamBuffers(added);
  restream_ids_ = std::move(ids);
}

std::string Mpeg2TsCameraManager::GetCamerasHash() const {
  std::lock_guard<std::mutex> lock(settings_lock_);
  return hash_;
}

std::set<std::string> Mpeg2TsCameraManager::GetRestreamIds() const {
  std::lock_guard<std::mutex> lock(restream_lock_);
  return restream_ids_;
}

void Mpeg2TsCameraManager::GetCamerasByProtocol(std::vector<UDPCameraInfo>& list, std::string& hash, int mask,
                                                int thread_index, int thread_count) const {
  std::lock_guard<std::mutex> lock(settings_lock_);
  if (hash == hash_) return;
  hash = hash_;
  list.clear();
  if (thread_count <= 0) return;
  for (const UDPCameraInfo& camera : cameras_) {
    if ((camera.protocol & mask) == 0) continue;
    if (thread_count > 1 &&
        Utils::Md5FirstWordModulo(camera.id, static_cast<uint32_t>(thread_count)) != static_cast<uint32_t>(thread_index)) {
      continue;
    }
    list.push_back(camera);
  }
}

uint64_t Mpeg2TsCameraManager::GetProgramsStamp(const std::string& id) const {
  std::lock_guard<std::mutex> lock(programs_lock_);
  auto it = programs_.find(id);
  return it == programs_.end() ? 0 : it->second.stamp;
}

void Mpeg2TsCameraManager::SetProgramsInfo(const std::string& id, const Mpeg2tsProgramsInfo& info) {
  std::lock_guard<std::mutex> lock(programs_lock_);
  programs_[id] = info;
}

void Mpeg2TsCameraManager::UpdateBitrate(const std::string& id, const Mpeg2tsCameraStatus& sample) {
  std::lock_guard<std::mutex> lock(status_lock_);
  auto it = status_.find(id);
  if (it == status_.end()) {
    status_[id] = sample;
    return;
  }
  Mpeg2tsCameraStatus& entry = it->second;
  entry.bytes += sample.bytes;
  entry.bitrate = sample.bitrate;
  entry.offline = sample.offline;
  entry.time = sample.time;
  entry.current_url = sample.current_url;
}

std::string Mpeg2TsCameraManager::WriteStatusJson(int64_t now) {
  std::ostringstream out;
  out << "\"Cameras\":[";
  std::lock_guard<std::mutex> lock(status_lock_);
  bool first = true;
  for (auto& [id, entry] : status_) {
    int offline = entry.offline;
    if (now < entry.time) {
      entry.time = now;
    } else if (now - entry.time > 60) {
      offline = 1;
      entry.bitrate = 0;
    }
    if (!first) out << ',';
    first = false;
    out << '{';
    WriteString(out, "id", id);
    out << ",\"st\":\"" << (offline != 0 ? "offline" : "online") << '"';
    out << ",\"tr\":\"" << entry.bytes << '"';
    entry.bytes = 0;
    out << ",\"bw\":\"" << entry.bitrate << '"';
    if (!entry.current_url.empty()) {
      out << ',';
      WriteString(out, "fh", Utils::Md5ShortHex(entry.current_url));
    }
    out << ",\"pmts\":[";
    {
      std::lock_guard<std::mutex> programs_lock(programs_lock_);
      auto it = programs_.find(id);
      if (it != programs_.end()) {
        bool first_pmt = true;
        for (const auto& [pmt, pids] : it->second.programs) {
          if (!first_pmt) out << ',';
          first_pmt = false;
          out << "{\"id\":" << pmt << ",\"pids\":[";
          bool first_pid = true;
          for (const auto& [pid, type] : pids) {
            if (!first_pid) out << ',';
            first_pid = false;
            out << "{\"pid\":" << pid << ",\"t\":" << static_cast<int>(type) << '}';
          }
          out << "]}";
        }
      }
    }
    out << "]}";
  }
  out << ']';
  return out.str();
}

void WriteCameraJson(std::ostream& out, const UDPCameraInfo& c, bool mask_secrets) {
  out << '{';
  WriteString(out, "id", c.id);
  if (!c.rid.empty()) {
    out << ',';
    WriteString(out, "rid", c.rid);
  }
  const bool pull = c.protocol == CameraProtocol::kHls || c.protocol == CameraProtocol::kHttp;
  if (pull) {
    out << ',';
    WriteString(out, "url", c.url);
    out << ",\"protocol\":\"" << (c.protocol == CameraProtocol::kHls ? "hls" : "http") << '"';
  } else {
    out << ',';
    WriteString(out, "ip", c.ip);
    out << ",\"port\":" << c.port;
    if (!c.miface.empty()) {
      out << ',';
      WriteString(out, "miface", c.miface);
    }
    if (!c.sourceaddr.empty()) {
      out << ',';
      WriteString(out, "sourceaddr", c.sourceaddr);
    }
    if (!c.reuse.empty()) {
      out << ',';
      WriteString(out, "reuse", c.reuse);
    }
    const bool srt = c.protocol == CameraProtocol::kSrt;
    const bool rist = c.protocol == CameraProtocol::kRist;
    out << ",\"protocol\":\"" << (srt ? "srt" : rist ? "rist" : "udp") << '"';
    if (srt || rist) {
      const char* mode = c.receive_mode == 1 ? "pull" : (c.receive_mode == 2 && srt) ? "rendezvous" : "listen";
      out << ",\"receive_mode\":\"" << mode << '"';
      if (srt && c.receive_mode == 2) {
        out << ',';
        WriteString(out, "rendezvous_ip", c.rendezvous_ip);
        out << ",\"rendezvous_port\":" << c.rendezvous_port;
      }
      if (!c.parameters.empty()) {
        out << ",\"parameters\":[";
        bool first = true;
        for (const auto& [name, value] : c.parameters) {
          if (!first) out << ',';
          first = false;
          out << '{';
          WriteString(out, "name", name);
          out << ',';
          WriteString(out, "value", mask_secrets && IsSecretParameter(name) ? std::string("********") : value);
          out << '}';
        }
        out << ']';
      }
    }
  }
  if (c.probe_interval > 0) out << ",\"probe_interval\":" << c.probe_interval;
  if (!c.fallback_urls.empty()) {
    out << ",\"fallback_urls\":[";
    bool first = true;
    for (const CameraFallbackUrl& fallback : c.fallback_urls) {
      if (!first) out << ',';
      first = false;
      if (fallback.protocol == 0) {
        out << '"' << Utils::JsonEscape(fallback.url) << '"';
      } else {
        out << '{';
        WriteString(out, "url", fallback.url);
        out << ",\"protocol\":\"" << (fallback.protocol == CameraProtocol::kHttp ? "http" : "hls") << "\"}";
      }
    }
    out << ']';
  }
  if (!c.redundancy_addresses.empty()) {
    out << ",\"redundancy_addresses\":[";
    bool first = true;
    for (const CameraRedundancyAddress& address : c.redundancy_addresses) {
      if (!first) out << ',';
      first = false;
      out << '{';
      WriteString(out, "address", address.address);
      out << ",\"port\":" << address.port << '}';
    }
    out << ']';
  }
  out << '}';
}

void Mpeg2TsCameraManager::WriteSettingsJson(std::ostream& out, SettingsForm form) const {
  std::lock_guard<std::mutex> lock(settings_lock_);
  WriteString(out, "CamerasHash", hash_);
  out << ",\"Cameras\":[";
  bool first = true;
  for (const UDPCameraInfo& camera : cameras_) {
    if (!first) out << ',';
    first = false;
    WriteCameraJson(out, camera, form == SettingsForm::kManagement);
  }
  out << ']';
}

namespace {

void WriteSrtReceiver(std::ostream& out, const SrtReceiverState& state) {
  out << '{';
  WriteString(out, "id", state.description);
  if (!state.stream_key.empty()) {
    out << ',';
    WriteString(out, "streamid", state.stream_key);
  }
  out << ",\"state\":\"" << (state.connected ? "connected" : "disconnected") << '"';
  if (state.retry_count != 0) out << ",\"retryCount\":" << state.retry_count;
  if (state.connected) {
    out << ',';
    SrtWriteStatsJson(out, state.stats, true);
  }
  out << '}';
}

}  // namespace

void Mpeg2TsCameraManager::WriteSrtReceiversJson(std::ostream& out) const {
  std::lock_guard<std::mutex> lock(srt_lock_);
  out << "\"SrtReceivers\":[";
  bool first = true;
  auto write = [&](const SrtReceiverState& state) {
    if (!first) out << ',';
    first = false;
    WriteSrtReceiver(out, state);
  };
  for (const auto& [id, receiver] : srt_receivers_) {
    if (receiver.streams.empty()) {
      if (!receiver.description.empty()) write(receiver);
    } else {
      for (const auto& [key, sub] : receiver.streams) write(sub);
    }
  }
  out << ']';
}

void Mpeg2TsCameraManager::CountConnectAttempt(const UDPCameraInfo& settings) {
  std::lock_guard<std::mutex> lock(srt_lock_);
  auto it = srt_receivers_.find(settings.id);
  if (it != srt_receivers_.end()) ++it->second.retry_count;
}

void Mpeg2TsCameraManager::UpdateSrtReceiverStats(const UDPCameraInfo& settings, const std::string& rid,
                                                  const std::string& description, bool connected,
                                                  const SrtStatistics* stats, const std::string& stream_key) {
  std::lock_guard<std::mutex> lock(srt_lock_);
  SrtReceiverState& receiver = srt_receivers_[settings.id];
  if (stream_key.empty()) {
    receiver.rid = rid;
    receiver.description = description;
    receiver.connected = connected;
    if (stats != nullptr) {
      receiver.stats = *stats;
      receiver.has_stats = true;
    }
    return;
  }
  if (!connected) {
    receiver.streams.erase(stream_key);
    return;
  }
  SrtReceiverState& sub = receiver.streams[stream_key];
  sub.rid = rid;
  sub.description = description;
  sub.connected = true;
  sub.stream_key = stream_key;
  if (stats != nullptr) {
    sub.stats = *stats;
    sub.has_stats = true;
  }
}

std::string Mpeg2TsCameraManager::GetSrtCameraStatsJson() const {
  std::map<std::string, std::string> groups;
  {
    std::lock_guard<std::mutex> lock(srt_lock_);
    auto add = [&](const SrtReceiverState& state) {
      if (state.description.empty()) return;
      std::ostringstream object;
      WriteSrtReceiver(object, state);
      std::string& group = groups[state.rid];
      if (!group.empty()) group += ',';
      group += object.str();
    };
    for (const auto& [id, receiver] : srt_receivers_) {
      if (receiver.streams.empty()) {
        add(receiver);
      } else {
        for (const auto& [key, sub] : receiver.streams) add(sub);
      }
    }
  }
  return SrtStatsToJson(groups, {});
}
