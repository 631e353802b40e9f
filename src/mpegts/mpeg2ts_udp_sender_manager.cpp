#include "mpegts/mpeg2ts_udp_sender_manager.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "core/base/string_utils.h"
#include "core/seams/hls_key_source.h"
#include "drm/drm_manager.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "srt/lib/srt_stats_json.h"

namespace {

std::string StreamKey(const RtmpStreamBufferPtr& ring) { return ring->GetApp() + "/" + ring->GetStream(); }

// Every string goes out escaped: an id or address holding a quote must not
// break the rules file it is written into.
void WriteString(std::ostream& out, const char* key, const std::string& value) {
  out << '"' << key << "\":\"";
  Utils::JsonEscapeTo(out, value);
  out << '"';
}

const char* ProtocolText(Mpeg2tsOutputProtocol protocol) {
  switch (protocol) {
    case kMpeg2tsOutputSrt:
      return "srt";
    case kMpeg2tsOutputRist:
      return "rist";
    default:
      return "udp";
  }
}

}  // namespace

Mpeg2tsUDPSenderManager& Mpeg2tsUDPSenderManager::Instance() {
  static Mpeg2tsUDPSenderManager instance;
  return instance;
}

void Mpeg2tsUDPSenderManager::RegisterObserver() { RtmpStreamBufferRegistry::Instance().AddObserver(this); }

void Mpeg2tsUDPSenderManager::ApplySettings(const std::string& hash, std::vector<Mpeg2tsOutputSettings> outputs) {
  std::lock_guard<std::mutex> settings(settings_lock_);
  if (hash == settings_hash_) return;
  {
    std::lock_guard<std::mutex> status(status_lock_);
    std::map<std::string, SrtOutputStatus> kept;
    for (const Mpeg2tsOutputSettings& output : outputs) {
      auto it = output_status_.find(output.id);
      if (it != output_status_.end()) kept.emplace(it->first, it->second);
    }
    output_status_ = std::move(kept);
  }
  std::set<std::string> cameras;
  for (const Mpeg2tsOutputSettings& output : outputs) {
    if (!output.cam.empty()) cameras.insert(output.cam);
  }
  std::set<std::string> unused;
  for (const std::string& camera : restream_cameras_) {
    if (cameras.count(camera) == 0) unused.insert(camera);
  }
  if (!unused.empty()) StopRestreamBuffers(unused);
  restream_cameras_ = std::move(cameras);
  settings_hash_ = hash;
  ++generation_;
  outputs_ = std::move(outputs);
}

std::string Mpeg2tsUDPSenderManager::GetSettingsHash() const {
  std::lock_guard<std::mutex> settings(settings_lock_);
  return settings_hash_;
}

bool Mpeg2tsUDPSenderManager::GetSettings(uint64_t& generation, std::vector<Mpeg2tsOutputSettings>& outputs,
                                          StreamMap& streams, uint8_t mask) const {
  DrmManager& drm = DrmManager::Instance();
  {
    std::lock_guard<std::mutex> settings(settings_lock_);
    // The protections take part: an application protected by a reload has
    // its streams taken from the senders within their next poll. Both
    // counters only grow, so their sum moves whenever either does (the
    // protections' starts at 1: a manager nothing changed stays at 0).
    const uint64_t current = generation_ + ProtectionGeneration() - 1;
    if (generation == current) return false;
    outputs.clear();
    generation = current;
    bool any_template = false;
    std::set<std::string> named;
    for (const Mpeg2tsOutputSettings& output : outputs_) {
      if ((output.protocol & mask) != 0) outputs.push_back(output);
      for (const Mpeg2tsOutputSource& source : output.src) {
        any_template = any_template || source.app.find('{') != std::string::npos ||
                       source.stream.find('{') != std::string::npos;
        named.insert(source.app + "/" + source.stream);
      }
    }
    // No DRM type encrypts these outputs: the streams of a protected
    // application are not handed to the senders (refused with one line),
    // never sent in the clear.
    streams.clear();
    for (const auto& [name, ring] : streams_) {
      if (ring && (any_template || named.count(name) != 0) &&
          drm.RefusesOutput(ring->GetApp(), ring->GetStream(), DrmManager::kOutputMpegtsSender)) {
        continue;
      }
      streams.emplace(name, ring);
    }
  }
  // A camera's transport stream forwarded as it came ("cam") is as clear
  // as the streams made of it: refused when any of them is protected.
  // Asked outside the settings lock: the stream manager registers rings
  // (which calls in here) under its own.
  outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                               [&](const Mpeg2tsOutputSettings& output) {
                                 return !output.cam.empty() && RefusesCamera(drm, output.cam);
                               }),
                outputs.end());
  return true;
}

bool Mpeg2tsUDPSenderManager::RefusesCamera(DrmManager& drm, const std::string& camera) const {
  for (const auto& [app, stream] : MPEG2TSLiveStreamManager::Instance().GetCameraStreams(camera)) {
    if (drm.RefusesOutput(app, stream, DrmManager::kOutputMpegtsSender)) return true;
  }
  return false;
}

void Mpeg2tsUDPSenderManager::OnStreamAdded(const RtmpStreamBufferPtr& ring) {
  if (!ring) return;
  const std::string key = StreamKey(ring);
  std::lock_guard<std::mutex> settings(settings_lock_);
  ++generation_;
  streams_[key] = ring;
}

void Mpeg2tsUDPSenderManager::OnStreamRemoved(const RtmpStreamBufferPtr& ring) {
  if (!ring) return;
  const std::string key = StreamKey(ring);
  std::lock_guard<std::mutex> settings(settings_lock_);
  ++generation_;
  auto it = streams_.find(key);
  if (it != streams_.end() && it->second == ring) streams_.erase(it);
}

void Mpeg2tsUDPSenderManager::SetSrtSenderStatus(const Mpeg2tsOutputSettings& output, const std::string& description,
                                                 bool connected, const SrtStatistics* statistics) {
  std::lock_guard<std::mutex> status(status_lock_);
  SrtOutputStatus& entry = output_status_[output.id];
  entry.rid = output.rid;
  entry.description = description;
  entry.connected = connected;
  entry.sendMode = output.send_mode;
  if (statistics != nullptr) entry.statistics = *statistics;
}

void Mpeg2tsUDPSenderManager::RemoveSrtSenderStatus(const std::string& id) {
  std::lock_guard<std::mutex> status(status_lock_);
  output_status_.erase(id);
}

void Mpeg2tsUDPSenderManager::IncrementRetryCount(const std::string& id) {
  std::lock_guard<std::mutex> status(status_lock_);
  auto it = output_status_.find(id);
  if (it != output_status_.end()) ++it->second.retryCount;
}

void Mpeg2tsUDPSenderManager::SetListenerClientStatus(const std::string& description, const std::string& rid,
                                                      const SrtStatistics* statistics) {
  std::lock_guard<std::mutex> status(status_lock_);
  if (statistics == nullptr) {
    listener_clients_.erase(description);
    return;
  }
  listener_clients_[description] = SrtListenerClientStatus{rid, *statistics};
}

void Mpeg2tsUDPSenderManager::WriteOutputJson(std::ostream& out, const Mpeg2tsOutputSettings& output) {
  out << '{';
  WriteString(out, "id", output.id);
  if (!output.rid.empty()) WriteString(out << ',', "rid", output.rid);
  WriteString(out << ',', "ip", output.ip);
  out << ",\"protocol\":\"" << ProtocolText(output.protocol) << '"';
  out << ",\"port\":" << output.port << ",\"ttl\":" << static_cast<unsigned>(output.ttl);
  if (output.mux_rate != -1) {
    out << ",\"mux_rate\":\"" << output.mux_rate << "\",\"mux_delay\":\"" << output.mux_delay
        << "\",\"max_mux_delay\":\"" << output.max_mux_delay << '"';
  }
  if (output.max_cbr_buffer != 0) out << ",\"max_cbr_buffer\":\"" << output.max_cbr_buffer << '"';
  if (output.start_cbr_buffer != 0) out << ",\"start_cbr_buffer\":\"" << output.start_cbr_buffer << '"';
  if (output.protocol == kMpeg2tsOutputSrt) {
    const char* mode = output.send_mode == kMpeg2tsSendListen       ? "listen"
                       : output.send_mode == kMpeg2tsSendRendezvous ? "rendezvous"
                                                                    : "push";
    out << ",\"send_mode\":\"" << mode << '"';
    if (output.send_mode == kMpeg2tsSendRendezvous) {
      WriteString(out << ',', "rendezvous_ip", output.rendezvous_ip);
      out << ",\"rendezvous_port\":" << output.rendezvous_port;
    }
  } else if (output.protocol == kMpeg2tsOutputRist) {
    out << ",\"send_mode\":\"" << (output.send_mode == kMpeg2tsSendListen ? "listen" : "push") << '"';
  }
  if (!output.local_ip.empty()) WriteString(out << ',', "local_ip", output.local_ip);
  if (output.local_port != 0) out << ",\"local_port\":" << output.local_port;
  if (output.transport_stream_id != 0) out << ",\"transport_stream_id\":" << output.transport_stream_id;
  if (output.original_network_id != 0) out << ",\"original_network_id\":" << output.original_network_id;
  if (!output.parameters.empty()) {
    out << ",\"parameters\":[";
    bool first = true;
    for (const auto& [name, value] : output.parameters) {
      if (!first) out << ',';
      first = false;
      WriteString(out << '{', "name", name);
      WriteString(out << ',', "value", value);
      out << '}';
    }
    out << ']';
  }
  if (output.cam.empty()) {
    out << ",\"src\":[";
    for (size_t i = 0; i < output.src.size(); ++i) {
      const Mpeg2tsOutputSource& source = output.src[i];
      if (i != 0) out << ',';
      WriteString(out << '{', "app", source.app);
      WriteString(out << ',', "stream", source.stream);
      out << ",\"pmt_pid\":" << source.pmt_pid << ",\"v_pid\":" << source.v_pid << ",\"a_pid\":" << source.a_pid;
      if (source.program_number != 0) out << ",\"program_number\":" << source.program_number;
      if (source.service_type != 0) out << ",\"service_type\":" << static_cast<unsigned>(source.service_type);
      if (!source.provider_name.empty()) WriteString(out << ',', "provider_name", source.provider_name);
      if (!source.service_name.empty()) WriteString(out << ',', "service_name", source.service_name);
      out << '}';
    }
    out << ']';
  } else {
    WriteString(out << ',', "cam", output.cam);
  }
  out << '}';
}

void Mpeg2tsUDPSenderManager::WriteSettingsJson(std::ostream& out) const {
  std::lock_guard<std::mutex> settings(settings_lock_);
  out << "\"UDPSenderSettings\":{";
  WriteString(out, "hash", settings_hash_);
  out << ",\"settings\":[";
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (i != 0) out << ',';
    WriteOutputJson(out, outputs_[i]);
  }
  out << "]}";
}

void Mpeg2tsUDPSenderManager::WriteSenderStatusJson(std::ostream& out, const SrtOutputStatus& status) {
  out << '{';
  WriteString(out, "id", status.description);
  out << ",\"state\":\"" << (status.connected ? "connected" : "disconnected") << '"';
  if (status.retryCount != 0) out << ",\"retryCount\":" << status.retryCount;
  if (status.connected) {
    out << ',';
    SrtWriteStatsJson(out, status.statistics, false);
  }
  out << '}';
}

void Mpeg2tsUDPSenderManager::WriteListenerClientJson(std::ostream& out, const std::string& description,
                                                      const SrtListenerClientStatus& status) {
  out << '{';
  WriteString(out, "id", description);
  out << ",\"state\":\"connected\",";
  SrtWriteStatsJson(out, status.statistics, false);
  out << '}';
}

void Mpeg2tsUDPSenderManager::WriteSrtSendersJson(std::ostream& out) const {
  std::lock_guard<std::mutex> status(status_lock_);
  out << "\"SrtSenders\":[";
  bool first = true;
  for (const auto& [id, entry] : output_status_) {
    if (!first) out << ',';
    first = false;
    WriteSenderStatusJson(out, entry);
  }
  for (const auto& [description, client] : listener_clients_) {
    if (!first) out << ',';
    first = false;
    WriteListenerClientJson(out, description, client);
  }
  out << ']';
}

std::string Mpeg2tsUDPSenderManager::BuildSrtSenderStats() const {
  std::lock_guard<std::mutex> status(status_lock_);
  std::map<std::string, std::string> text_by_rid;
  std::map<std::string, bool> connected_by_rid;
  auto append = [&text_by_rid](const std::string& rid, const std::string& text) {
    std::string& group = text_by_rid[rid];
    if (!group.empty()) group += ',';
    group += text;
  };
  for (const auto& [id, entry] : output_status_) {
    if (entry.rid.empty()) continue;
    if (entry.sendMode != kMpeg2tsSendListen) connected_by_rid[entry.rid] = entry.connected;
    std::ostringstream text;
    WriteSenderStatusJson(text, entry);
    append(entry.rid, text.str());
  }
  for (const auto& [description, client] : listener_clients_) {
    if (client.rid.empty()) continue;
    std::ostringstream text;
    WriteListenerClientJson(text, description, client);
    append(client.rid, text.str());
  }
  if (text_by_rid.empty()) return std::string();
  return SrtStatsToJson(text_by_rid, connected_by_rid);
}

void Mpeg2tsUDPSenderManager::AddRestreamBuffers(const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> restream(restream_lock_);
  for (const std::string& id : ids) {
    auto it = restream_buffers_.find(id);
    if (it != restream_buffers_.end()) {
      it->second->Close();
      restream_buffers_.erase(it);
    }
    restream_buffers_[id] = std::make_shared<Mpeg2TsRestreamBuffer>(id);
  }
}

void Mpeg2tsUDPSenderManager::RemoveRestreamBuffers(const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> restream(restream_lock_);
  for (const std::string& id : ids) {
    auto it = restream_buffers_.find(id);
    if (it == restream_buffers_.end()) continue;
    it->second->Close();
    restream_buffers_.erase(it);
  }
}

std::shared_ptr<Mpeg2TsRestreamBuffer> Mpeg2tsUDPSenderManager::GetRestreamBuffer(const std::string& id,
                                                                                  bool start) const {
  std::lock_guard<std::mutex> restream(restream_lock_);
  auto it = restream_buffers_.find(id);
  if (it == restream_buffers_.end()) return nullptr;
  if (start) it->second->Start();
  return it->second;
}

void Mpeg2tsUDPSenderManager::StopRestreamBuffers(const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> restream(restream_lock_);
  for (const std::string& id : ids) {
    auto it = restream_buffers_.find(id);
    if (it != restream_buffers_.end()) it->second->Stop();
  }
}
