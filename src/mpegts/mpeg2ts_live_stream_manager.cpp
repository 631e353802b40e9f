#include "mpegts/mpeg2ts_live_stream_manager.h"

#include <ostream>

#include "core/base/config.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_stream_settings.h"
#include "mpegts/mpeg2ts_program_classes.h"

MPEG2TSLiveStreamManager& MPEG2TSLiveStreamManager::Instance() {
  static MPEG2TSLiveStreamManager instance;
  return instance;
}

MPEG2TSLiveStreamManager::StreamPtr MPEG2TSLiveStreamManager::MakeStream(const Mpeg2tsStreamSettings& settings) const {
  return std::make_shared<MPEG2TSLiveStream>(settings, registry_);
}

void MPEG2TSLiveStreamManager::RaiseUpdate(const std::string& camera) {
  auto it = update_flags_.find(camera);
  if (it != update_flags_.end() && it->second != nullptr) it->second->store(true);
}

bool MPEG2TSLiveStreamManager::CopyStreams(const std::string& camera, StreamSet& out) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = streams_by_camera_.find(camera);
  if (it == streams_by_camera_.end()) {
    RaiseUpdate(camera);
    return false;
  }
  out = it->second;
  return true;
}

void MPEG2TSLiveStreamManager::OnPesPacket(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size,
                                           int64_t pts, int64_t dts, bool random_access) {
  StreamSet streams;
  if (!CopyStreams(name, streams)) return;
  for (const StreamPtr& stream : streams) stream->OnPesPacket(name, pid, data, size, pts, dts, random_access);
}

void MPEG2TSLiveStreamManager::OnPesEnd(const std::string& name, uint16_t pid) {
  StreamSet streams;
  if (!CopyStreams(name, streams)) return;
  for (const StreamPtr& stream : streams) stream->OnPesEnd(name, pid);
}

void MPEG2TSLiveStreamManager::OnSpliceInfoSection(const std::string& name, uint16_t pid, const uint8_t* data,
                                                   uint32_t size) {
  StreamSet streams;
  if (!CopyStreams(name, streams)) return;
  for (const StreamPtr& stream : streams) stream->OnSpliceInfoSection(name, pid, data, size);
}

void MPEG2TSLiveStreamManager::OnCueMarker(const std::string& name, bool is_in, uint64_t duration) {
  StreamSet streams;
  if (!CopyStreams(name, streams)) return;
  for (const StreamPtr& stream : streams) stream->OnCueMarker(name, is_in, duration);
}

void MPEG2TSLiveStreamManager::OnVideoFrame(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size,
                                            int64_t pts, int64_t dts) {
  StreamSet streams;
  if (!CopyStreams(name, streams)) return;
  for (const StreamPtr& stream : streams) stream->OnVideoFrame(name, pid, data, size, pts, dts);
}

void MPEG2TSLiveStreamManager::OnAudioFrame(const std::string& name, uint16_t pid, const uint8_t* data, uint32_t size,
                                            int64_t pts) {
  StreamSet streams;
  if (!CopyStreams(name, streams)) return;
  for (const StreamPtr& stream : streams) stream->OnAudioFrame(name, pid, data, size, pts);
}

void MPEG2TSLiveStreamManager::OnProgramsUpdated(Mpeg2tsTransportStream& ts, const Mpeg2tsTypeMap& types,
                                                 const Mpeg2tsDescriptorMap& codec_descriptors,
                                                 const Mpeg2tsDescriptorMap& language_descriptors,
                                                 const Mpeg2tsExtraDescriptorMap& extra_descriptors,
                                                 Mpeg2tsPidSet& selected) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = streams_by_camera_.find(ts.GetName());
  if (it == streams_by_camera_.end()) return;
  LogDebug("update UDPCameraInfo for camera=%s", ts.GetName().c_str());
  Mpeg2tsProgramClasses classes;
  ClassifyMpeg2tsPrograms(types, classes);
  for (const StreamPtr& stream : it->second) {
    stream->updateAvailable(ts.GetName(), classes.video_pid, classes.audio_pid, classes.video_pids,
                            classes.audio_pids, classes.scte35_pid, classes.subtitle_pid, classes.klv_pids, types,
                            codec_descriptors, language_descriptors, extra_descriptors, selected);
  }
}

bool MPEG2TSLiveStreamManager::OnTransportStreamOpened(const std::string& name, std::atomic<bool>* update_flag,
                                                       bool transient, std::atomic<bool>* names_changed,
                                                       const std::string& publisher_address) {
  Mpeg2tsStreamSettings settings;
  if (transient) {
    settings.id = settings.video_cam = settings.audio_cam = name;
    std::vector<std::string> parts;
    Utils::Split(name, '/', parts, false);
    if (parts.size() < 2) {
      LogError("cannot add transient camera with given name [%s]. 'app/stream' parent should be used", name.c_str());
      transient = false;
    } else {
      settings.app = parts[0];
      settings.stream = parts[1];
      for (size_t i = 2; i < parts.size(); ++i) settings.stream += "/" + parts[i];
    }
  }
  {
    std::lock_guard<std::mutex> lock(restream_lock_);
    if (restream_names_.count(name) && names_changed != nullptr) names_changed->store(true);
    restream_flags_[name] = names_changed;
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (transient) {
    AddTransientStream(settings, publisher_address);
  } else {
    auto it = streams_by_camera_.find(name);
    if (it != streams_by_camera_.end()) {
      for (const StreamPtr& stream : it->second) stream->SetPublisherAddress(publisher_address);
    }
  }
  update_flags_[name] = update_flag;
  addresses_[name] = publisher_address;
  return true;
}

bool MPEG2TSLiveStreamManager::AddTransientStream(const Mpeg2tsStreamSettings& settings, const std::string& address) {
  if (streams_by_camera_.count(settings.id)) {
    LogError("cannot add transient camera with id=%s. Name is already in use", settings.id.c_str());
    return false;
  }
  if (streams_by_id_.count(settings.id)) {
    LogError("cannot add transient camera with id=%s. Live stream id is already in use", settings.id.c_str());
    return false;
  }
  StreamPtr stream = MakeStream(settings);
  stream->SetPublisherAddress(address);
  streams_by_camera_[settings.id].insert(stream);
  streams_by_id_[settings.id] = stream;
  transient_ids_.insert(settings.id);
  return true;
}

void MPEG2TSLiveStreamManager::OnTransportStreamClosed(const std::string& name, bool transient) {
  {
    std::lock_guard<std::mutex> lock(restream_lock_);
    restream_flags_.erase(name);
  }
  std::lock_guard<std::mutex> lock(lock_);
  auto it = streams_by_camera_.find(name);
  if (it != streams_by_camera_.end()) {
    if (transient && transient_ids_.count(name)) {
      streams_by_camera_.erase(it);
      streams_by_id_.erase(name);
      transient_ids_.erase(name);
    } else if (!transient && GetConfig().GetMpeg2tsInstantCameraRemove()) {
      const StreamSet copy = it->second;
      for (const StreamPtr& stream : copy) {
        if (!IsSoleUser(*stream)) continue;
        auto position = streams_by_id_.find(stream->GetSettings().id);
        if (position != streams_by_id_.end() && position->second == stream) RecreateStream(position);
      }
    }
  }
  update_flags_.erase(name);
  addresses_.erase(name);
}

bool MPEG2TSLiveStreamManager::IsSoleUser(const MPEG2TSLiveStream& stream) const {
  const Mpeg2tsStreamSettings& s = stream.GetSettings();
  int open = 0;
  if (!s.audio_cam.empty() && update_flags_.count(s.audio_cam)) ++open;
  if (!s.video_cam.empty() && s.video_cam != s.audio_cam && update_flags_.count(s.video_cam)) ++open;
  return open == 1;
}

void MPEG2TSLiveStreamManager::GetRestreamNames(Mpeg2tsTransportStream& stream, std::set<std::string>& names) {
  std::lock_guard<std::mutex> lock(restream_lock_);
  auto it = restream_names_.find(stream.GetName());
  if (it != restream_names_.end()) names = it->second;
}

std::set<std::string> MPEG2TSLiveStreamManager::GetRestreamNames(const std::string& camera) const {
  std::lock_guard<std::mutex> lock(restream_lock_);
  auto it = restream_names_.find(camera);
  return it == restream_names_.end() ? std::set<std::string>() : it->second;
}

std::set<std::pair<std::string, std::string>> MPEG2TSLiveStreamManager::GetCameraStreams(
    const std::string& camera) const {
  std::set<std::pair<std::string, std::string>> streams;
  std::lock_guard<std::mutex> lock(lock_);
  for (const Mpeg2tsStreamSettings& entry : settings_) {
    if (entry.video_cam == camera || entry.audio_cam == camera || entry.cam == camera) {
      streams.emplace(entry.app, entry.stream);
    }
  }
  return streams;
}

void MPEG2TSLiveStreamManager::SetStreams(const std::vector<Mpeg2tsStreamSettings>& list, const std::string& hash) {
  LiveStreamManager& registry = registry_ != nullptr ? *registry_ : LiveStreamManager::GetInstance();
  std::set<std::string> configured;
  std::map<std::string, std::set<std::string>> restream;
  for (const Mpeg2tsStreamSettings& entry : list) {
    if (entry.cam.empty()) {
      configured.insert(entry.id);
      continue;
    }
    LiveStreamSettings app;
    registry.GetAppSettings(entry.app, app);
    if ((app.protocols & LiveProtocolFlags::kMpeg2ts) != 0) restream[entry.cam].insert(entry.app + "/" + entry.stream);
  }
  {
    std::lock_guard<std::mutex> lock(restream_lock_);
    auto raise = [this](const std::string& camera) {
      auto flag = restream_flags_.find(camera);
      if (flag != restream_flags_.end() && flag->second != nullptr) flag->second->store(true);
    };
    for (const auto& [camera, names] : restream) {
      auto old = restream_names_.find(camera);
      if (old == restream_names_.end() || old->second != names) raise(camera);
    }
    for (const auto& [camera, names] : restream_names_) {
      if (!restream.count(camera)) raise(camera);
    }
    restream_names_ = std::move(restream);
  }
  std::lock_guard<std::mutex> lock(lock_);
  settings_ = list;
  hash_ = hash;
  streams_by_camera_.clear();
  std::vector<StreamPtr> transients;
  for (auto it = streams_by_id_.begin(); it != streams_by_id_.end();) {
    if (transient_ids_.count(it->first)) {
      if (configured.count(it->first)) {
        LogError("transient stream with the same id already exists [%s]", it->first.c_str());
      }
      transients.push_back(it->second);
      ++it;
    } else if (!configured.count(it->first)) {
      it = streams_by_id_.erase(it);
    } else {
      ++it;
    }
  }
  std::set<std::string> updates;
  for (const Mpeg2tsStreamSettings& entry : list) {
    if (!entry.cam.empty()) continue;
    if (transient_ids_.count(entry.id)) continue;
    bool changed = false;
    StreamPtr& slot = streams_by_id_[entry.id];
    if (!slot || !slot->HasSameSources(entry)) {
      slot = MakeStream(entry);
      changed = true;
    }
    StreamPtr stream = slot;
    bool address_set = false;
    if (!entry.video_cam.empty()) {
      if (changed) updates.insert(entry.video_cam);
      streams_by_camera_[entry.video_cam].insert(stream);
      auto address = addresses_.find(entry.video_cam);
      if (address != addresses_.end()) {
        stream->SetPublisherAddress(address->second);
        address_set = true;
      }
    }
    if (!entry.audio_cam.empty()) {
      if (changed) updates.insert(entry.audio_cam);
      streams_by_camera_[entry.audio_cam].insert(stream);
      auto address = addresses_.find(entry.audio_cam);
      if (entry.audio_cam != entry.video_cam && !address_set && address != addresses_.end()) {
        stream->SetPublisherAddress(address->second);
      }
    }
  }
  for (const std::string& camera : updates) RaiseUpdate(camera);
  for (const StreamPtr& stream : transients) streams_by_camera_[stream->GetSettings().id].insert(stream);
}

std::string MPEG2TSLiveStreamManager::GetStreamsHash() const {
  std::lock_guard<std::mutex> lock(lock_);
  return hash_;
}

std::shared_ptr<MPEG2TSLiveStream> MPEG2TSLiveStreamManager::FindStream(const std::string& id) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = streams_by_id_.find(id);
  return it == streams_by_id_.end() ? nullptr : it->second;
}

void MPEG2TSLiveStreamManager::CheckStreams() {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = streams_by_id_.begin(); it != streams_by_id_.end(); ++it) {
    if (!it->second->CheckAlive()) RecreateStream(it);
  }
}

void MPEG2TSLiveStreamManager::RecreateStream(std::map<std::string, StreamPtr>::iterator position) {
  const StreamPtr old = position->second;
  const Mpeg2tsStreamSettings settings = old->GetSettings();
  for (const std::string* camera : {&settings.video_cam, &settings.audio_cam}) {
    if (camera->empty()) continue;
    RaiseUpdate(*camera);
    auto set = streams_by_camera_.find(*camera);
    if (set != streams_by_camera_.end()) set->second.erase(old);
  }
  StreamPtr stream = MakeStream(settings);
  for (const std::string* camera : {&settings.video_cam, &settings.audio_cam}) {
    if (!camera->empty()) streams_by_camera_[*camera].insert(stream);
  }
  position->second = stream;
}

void MPEG2TSLiveStreamManager::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  settings_.clear();
  streams_by_id_.clear();
  streams_by_camera_.clear();
  update_flags_.clear();
  addresses_.clear();
  transient_ids_.clear();
}

void MPEG2TSLiveStreamManager::WriteSettingsJson(std::ostream& out) const {
  std::lock_guard<std::mutex> lock(lock_);
  JsonWriteStringField(out, "StreamsHash", hash_);
  out << ",\"Streams\":[";
  bool first = true;
  auto write_source = [&out](const char* name, const std::string& cam, int16_t pid, int32_t index) {
    out << ",\"" << name << "\":{";
    JsonWriteStringField(out, "cam", cam);
    out << ",\"pid\":" << static_cast<uint16_t>(pid);
    if (index >= 0) out << ",\"index\":" << index;
    out << '}';
  };
  for (const Mpeg2tsStreamSettings& entry : settings_) {
    if (!first) out << ',';
    first = false;
    out << '{';
    JsonWriteStringField(out, "id", entry.id);
    if (!entry.video_cam.empty()) write_source("video", entry.video_cam, entry.video_pid, entry.video_index);
    if (!entry.audio_cam.empty()) write_source("audio", entry.audio_cam, entry.audio_pid, entry.audio_index);
    if (!entry.cam.empty()) {
      out << ',';
      JsonWriteStringField(out, "cam", entry.cam);
    }
    out << ',';
    JsonWriteStringField(out, "app", entry.app);
    out << ',';
    JsonWriteStringField(out, "stream", entry.stream);
    out << '}';
  }
  out << ']';
}
