#include "core/live/live_stream_manager.h"

#include <utility>

#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/url_utils.h"
#include "core/live/http_live_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"

LiveStreamManager& LiveStreamManager::GetInstance() {
  static LiveStreamManager manager;
  return manager;
}

LiveStreamManager::LiveStreamManager()
    : abr_settings_(stream_lock_, streams_), mpegts_(&GetMpegtsHttpLiveManager()) {
  // Streams still registered when the process ends hand their rings back
  // as the registry is destroyed: the ring registry is made first so that
  // it is destroyed after.
  RtmpStreamBufferRegistry::Instance();
}

LiveStreamManager::~LiveStreamManager() = default;

void LiveStreamManager::SetNotificationsManager(IPublishNotifier* notifier) {
  std::lock_guard<std::shared_mutex> guard(stream_lock_);
  notifier_ = notifier;
}

void LiveStreamManager::SetThumbnailRequestQueue(std::shared_ptr<ThumbnailRequestsQueue> queue) {
  std::lock_guard<std::shared_mutex> guard(stream_lock_);
  thumbnail_queue_ = std::move(queue);
}

void LiveStreamManager::SetLiveStreamInfoFactory(LiveStreamInfoFactory factory) {
  std::lock_guard<std::shared_mutex> guard(stream_lock_);
  factory_ = std::move(factory);
}

void LiveStreamManager::SetIcecastLiveManager(IIcecastLiveOutput* icecast) {
  std::lock_guard<std::shared_mutex> guard(stream_lock_);
  icecast_ = icecast;
}

IIcecastLiveOutput* LiveStreamManager::GetIcecastLiveManager() const {
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  return icecast_;
}

void LiveStreamManager::SetMpegtsLiveManager(BaseHTTPLiveManager* manager) {
  std::lock_guard<std::shared_mutex> guard(stream_lock_);
  mpegts_ = manager;
}

void LiveStreamManager::DropOutputs(const std::string& name) {
  if (mpegts_ != nullptr) mpegts_->UnregisterStream(name);
  if (icecast_ != nullptr) icecast_->UnregisterStream(name);
}

LiveStreamInfoPtr LiveStreamManager::registerStream(const std::string& app, const std::string& stream,
                                                    uint32_t protocol, bool not_removable, bool pulled,
                                                    const std::string& publish_query, const std::string& publisher_ip,
                                                    const std::string& source_url) {
  LiveStreamSettings settings;
  GetAppSettings(app, settings);
  const std::string name = app + "/" + stream;
  // Publisher names become cache keys and DVR paths.
  if (app.empty() || stream.empty() || !Utils::IsSafePathName(name)) {
    LogError("LiveStreamManager::registerStream invalid stream name='%s'. failed to register",
             Utils::PrintableName(name).c_str());
    return nullptr;
  }

  std::unique_lock<std::shared_mutex> guard(stream_lock_);
  // A newer publisher takes the name over (the older one is cut off); said
  // once the registry lock is let go, as the older stream's lock is taken.
  LiveStreamInfoPtr replaced;
  auto existing = streams_.find(name);
  if (existing != streams_.end()) {
    LiveStreamInfoPtr older = existing->second;
    if (older->IsNotRemovable()) {
      LogError("stream already registered and not removable[%s]. failed to register", name.c_str());
      return nullptr;
    }
    replaced = older;
    older->Stop();
    auto by_id = streams_by_id_.find(older->GetDashStreamId());
    if (by_id != streams_by_id_.end() && by_id->second == older) streams_by_id_.erase(by_id);
    names_.erase(older.get());
    if (notifier_ != nullptr && notifier_->IsEnabled()) notifier_->QueueUnpublish(name, older->GetProtocol());
    streams_.erase(existing);
    DropOutputs(name);
  }

  if (!publisher_ip.empty()) {
    LogVerbose("LiveStreamManager::registerStream name='%s' proto=%d publisher='%s'", name.c_str(),
               static_cast<int>(protocol), publisher_ip.c_str());
  } else if (source_url.empty()) {
    LogVerbose("LiveStreamManager::registerStream name='%s' proto=%d", name.c_str(), static_cast<int>(protocol));
  } else {
    LogVerbose("LiveStreamManager::registerStream name='%s' proto=%d source_url=%s", name.c_str(),
               static_cast<int>(protocol), source_url.c_str());
  }

  if (!factory_) {
    LogError("LiveStreamManager::registerStream no stream factory. failed to register [%s]", name.c_str());
    return nullptr;
  }
  LiveStreamInfoParams params;
  params.app = app;
  params.stream = stream;
  params.publish_query = publish_query;
  params.chunk_duration = settings.chunk_duration;
  params.chunk_count = settings.chunk_count;
  params.protocols = settings.protocols;
  params.dash_template = settings.dash_template;
  params.protocol = protocol;
  params.not_removable = not_removable;
  params.pulled = pulled;
  params.icecast_metadata = settings.icecast_metadata;
  params.part_duration = settings.part_duration;
  params.mp4_thumbnail_interval = settings.mp4_thumbnail_interval;
  params.jpg_thumbnail_interval = settings.jpg_thumbnail_interval;
  params.jpg_thumbnail_width = settings.jpg_thumbnail_width;
  params.jpg_thumbnail_height = settings.jpg_thumbnail_height;
  params.thumbnail_queue = thumbnail_queue_;
  params.publisher_ip = publisher_ip;
  params.source_url = source_url;
  params.icecast_output = icecast_;
  params.mpegts_output = mpegts_;
  // The new stream's ring is created now, so the stream observers hear of
  // it under the stream lock.
  LiveStreamInfoPtr info = factory_(params);
  if (!info) {
    LogError("LiveStreamManager::registerStream failed to create stream [%s]", name.c_str());
    return nullptr;
  }
  info->SetInterleavingSettings(settings.interleaving);

  names_[info.get()] = name;
  streams_[name] = info;
  streams_by_id_[info->GetDashStreamId()] = info;
  if (notifier_ != nullptr && notifier_->IsEnabled()) {
    notifier_->QueuePublish(name, protocol, publisher_ip, !publisher_ip.empty());
  }
  guard.unlock();
  if (replaced) {
    LiveStreamDescription older;
    replaced->GetStreamDescription(older);
    auto publisher = [](uint32_t kind, const std::string& ip, const std::string& url) {
      const std::string from = !ip.empty() ? ip : !url.empty() ? Utils::MaskUrlSecrets(url) : std::string("here");
      return std::string(LiveStreamProtocolName(kind)) + " publisher from " + Utils::EscapeLogBytes(from);
    };
    LogInfo("stream '%s' taken over: the %s replaces the %s, which is cut off", Utils::PrintableName(name).c_str(),
            publisher(protocol, publisher_ip, source_url).c_str(),
            publisher(older.protocol, older.publisher_ip, older.source_url).c_str());
  }
  return info;
}

void LiveStreamManager::unregisterStream(const LiveStreamInfoPtr& info) {
  if (!info) return;
  std::lock_guard<std::shared_mutex> guard(stream_lock_);
  auto named = names_.find(info.get());
  if (named == names_.end()) return;
  const std::string name = named->second;
  LogVerbose("LiveStreamManager::unregisterStream name='%s'", name.c_str());
  DropOutputs(name);
  info->Stop();
  streams_.erase(name);
  // Two streams may have drawn the same DASH id: only this one's entry goes.
  auto by_id = streams_by_id_.find(info->GetDashStreamId());
  if (by_id != streams_by_id_.end() && by_id->second == info) streams_by_id_.erase(by_id);
  if (notifier_ != nullptr && notifier_->IsEnabled()) notifier_->QueueUnpublish(name, info->GetProtocol());
  names_.erase(named);
}

int LiveStreamManager::AddSpliceCommand(const std::string& name, SpliceRequest request) {
  std::lock_guard<std::shared_mutex> guard(stream_lock_);
  auto it = streams_.find(name);
  if (it == streams_.end()) return 0;
  it->second->QueueSpliceCommand(std::move(request));
  return 1;
}

int LiveStreamManager::TakesAdBreaks(const std::string& name) const {
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  auto it = streams_.find(name);
  if (it == streams_.end()) return -1;
  return it->second->TakesAdBreaks() ? 1 : 0;
}

int LiveStreamManager::SetIcecastMetadata(const std::string& name, const std::string& title,
                                          const std::string& url) {
  std::lock_guard<std::shared_mutex> guard(stream_lock_);
  auto it = streams_.find(name);
  if (it == streams_.end()) return 0;
  it->second->FillIcecastMetadata(title, url);
  return 1;
}

LiveStreamInfoPtr LiveStreamManager::FindStream(const std::string& name) const {
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  auto it = streams_.find(name);
  return it == streams_.end() ? nullptr : it->second;
}

LiveStreamInfoPtr LiveStreamManager::FindStreamByDashId(uint32_t id) const {
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  auto it = streams_by_id_.find(id);
  return it == streams_by_id_.end() ? nullptr : it->second;
}

size_t LiveStreamManager::GetStreamCount() const {
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  return streams_.size();
}

bool LiveStreamManager::CheckStreamMaps() const {
  std::shared_lock<std::shared_mutex> guard(stream_lock_);
  if (names_.size() != streams_.size()) return false;
  for (const auto& [name, info] : streams_) {
    auto named = names_.find(info.get());
    if (named == names_.end() || named->second != name) return false;
    auto by_id = streams_by_id_.find(info->GetDashStreamId());
    if (by_id == streams_by_id_.end()) return false;
  }
  for (const auto& [id, info] : streams_by_id_) {
    if (names_.count(info.get()) == 0) return false;
  }
  return true;
}

void LiveStreamManager::SetRtmpSettings(const std::string& hash, RtmpInterfaceList interfaces,
                                        const LiveStreamSettings& global, LiveAppSettingsMap apps,
                                        const AbrSettings& abr) {
  {
    std::lock_guard<std::mutex> guard(hash_lock_);
    settings_hash_ = hash;
  }
  {
    std::lock_guard<std::mutex> guard(interfaces_lock_);
    interfaces_ = std::move(interfaces);
  }
  {
    std::lock_guard<std::mutex> guard(app_settings_lock_);
    global_settings_ = global;
    app_settings_ = std::move(apps);
  }
  abr_settings_.Assign(abr);
}

std::string LiveStreamManager::GetRtmpSettingsHash() const {
  std::lock_guard<std::mutex> guard(hash_lock_);
  return settings_hash_;
}

bool LiveStreamManager::GetInterfacesIfChanged(const std::string& known_hash, RtmpInterfaceList& interfaces,
                                               std::string& hash) const {
  const std::string current = GetRtmpSettingsHash();
  if (current == known_hash) return false;
  {
    std::lock_guard<std::mutex> guard(interfaces_lock_);
    interfaces = interfaces_;
  }
  hash = current;
  return true;
}

void LiveStreamManager::GetAppSettings(const std::string& app, LiveStreamSettings& settings) const {
  std::lock_guard<std::mutex> guard(app_settings_lock_);
  auto it = app_settings_.find(app);
  settings = it == app_settings_.end() ? global_settings_ : it->second;
}

void LiveStreamManager::SetAppConsumers(const std::string& owner, std::set<std::string> apps) {
  // A name with a wildcard may match any application.
  for (auto it = apps.begin(); it != apps.end();) {
    if (it->find_first_of("*?") == std::string::npos) {
      ++it;
      continue;
    }
    it = apps.erase(it);
    apps.insert(std::string());
  }
  std::lock_guard<std::mutex> guard(app_settings_lock_);
  if (apps.empty()) {
    app_consumers_.erase(owner);
  } else {
    app_consumers_[owner] = std::move(apps);
  }
}

const char* const kNoOutputsReason =
    "has no outputs (no \"protocols\" or thumbnails in RtmpSettings for it, and no recording, re-publishing, "
    "transcoder, sender or server playlist names it)";

bool LiveStreamManager::HasOutputs(const std::string& app) const {
  {
    // Without RtmpSettings there is nothing to judge an application by.
    std::lock_guard<std::mutex> guard(hash_lock_);
    if (settings_hash_.empty()) return true;
  }
  std::lock_guard<std::mutex> guard(app_settings_lock_);
  auto it = app_settings_.find(app);
  const LiveStreamSettings& settings = it == app_settings_.end() ? global_settings_ : it->second;
  if (settings.protocols != 0) return true;
  // Thumbnails are made of the stream itself, with no player output on.
  if (settings.mp4_thumbnail_interval != 0 || settings.jpg_thumbnail_interval != 0) return true;
  for (const auto& [owner, apps] : app_consumers_) {
    if (apps.count(std::string()) > 0 || apps.count(app) > 0) return true;
  }
  return false;
}

bool LiveStreamManager::GetPublishCredentials(const std::string& app, std::string& login,
                                              std::string& password) const {
  std::lock_guard<std::mutex> guard(app_settings_lock_);
  auto it = app_settings_.find(app);
  if (it != app_settings_.end() && !it->second.login.empty() && !it->second.password.empty()) {
    login = it->second.login;
    password = it->second.password;
    return true;
  }
  if (!global_settings_.login.empty() && !global_settings_.password.empty()) {
    login = global_settings_.login;
    password = global_settings_.password;
    return true;
  }
  return false;
}
