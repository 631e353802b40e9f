// VOD from remote storage ("file_http(s)://" routes): files served from the
// cached object (fragment by fragment, or whole for MP3 and AAC), and
// generated names made by the transmuxers once the media file is cached.
// Every fetch goes through the media cache manager, which signs it with the
// route's S3 settings; the session only reserves, observes and answers.
#include <string>
#include <string_view>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session.h"
#include "core/http/vod_services.h"
#include "core/http/vod_local_paths.h"
#include "core/http/worker_thread.h"
#include "core/seams/media_fragment_requests.h"

namespace {

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool IsWholeFileName(const std::string& key) { return EndsWith(key, ".mp3") || EndsWith(key, ".aac"); }

std::string WithoutQuery(const std::string& path) {
  const size_t query = path.find('?');
  return query == std::string::npos ? path : path.substr(0, query);
}

}  // namespace

bool ClientSession::ObserveCacheKey(const std::string& key) {
  if (observed_item_key_ == key) return true;
  StopObservingCacheItem();
  if (!worker_->AddObserver(key, this)) {
    SendErrorResponse(500);
    return false;
  }
  observed_item_key_ = key;
  return true;
}

void ClientSession::ProcessRemoteVodRequest(const std::string& request_path) {
  const std::string path = WithoutQuery(origin_path_);
  // The storage would resolve these itself, outside the route's prefix and
  // with the route's keys: nothing is fetched or cached for them.
  if (!IsContainedRemoteVodPath(path)) {
    LogVerbose("refused remote VOD path='%s'", Utils::PrintableName(path).c_str());
    SendErrorResponse(404);
    return;
  }
  if (shared_.data_cache == nullptr) {
    SendErrorResponse(500);
    return;
  }
  std::string key = origin_ + path;
  request_path_ = request_path;
  const VodNameClass name_class = ClassifyVodName(key);
  if (name_class == VodNameClass::kDashVttSideFile || name_class == VodNameClass::kDashTtmlSideFile) {
    std::string base = key.substr(0, key.rfind('/'));
    // Only a SMIL rendition names its side file on the storage.
    if (!StripSmilFromUrl(base)) {
      SendErrorResponse(404);
      return;
    }
    session_type_ = 7;
    ProcessRemoteFile(base);
    return;
  }
  if (session_type_ == 2) {
    ProcessRemoteFile(key);
    return;
  }
  ProcessRemoteGeneratedName(std::move(key), name_class);
}

// This session reserved the item: the media cache manager fetches the
// object and fills or cancels the item from now on, and the session waits.
bool ClientSession::StartRemoteFetch(const std::string& key) {
  if (!RequestMediaItem(key, origin_tls_, origin_settings_)) {
    ReleaseCacheItem();
    SendErrorResponse(500);
    return false;
  }
  cache_item_reserved_ = false;
  WaitClosed(client_socket_);
  return true;
}

// Another session's fetch is under way: wait for the item, reading its state
// again after registering so that a change in between is not missed.
void ClientSession::WaitForRemoteItem(const std::string& key, CacheItem* item) {
  if (!ObserveCacheKey(key)) return;
  WaitClosed(client_socket_);
  const CacheItemState now = item->GetState();
  if (now == CacheItemState::Fragmented || now == CacheItemState::Ready || now == CacheItemState::Canceled) {
    OnCacheItemUpdated(key, 0);
  }
}

void ClientSession::ProcessRemoteFile(const std::string& key) {
  if (session_type_ == 2 && !GetConfig().GetEnablePdForRemoteVod() && !IsWholeFileName(key)) {
    LogVerbose("PD sessions using remote VOD storage are not enabled");
    SendErrorResponse(500);
    return;
  }
  DataCache* cache = shared_.data_cache;
  state_ = kStateWaitFileFragment;
  activate_on_data_ = true;
  ReleaseCacheItem();
  CacheItem* item = cache->Find(key);
  if (item == nullptr) {
    const int reserved = cache->GetOrReserve(key, &item, false);
    if (reserved == 0 || item == nullptr) {
      SendErrorResponse(500);
      return;
    }
    SetCacheItem(item, reserved == 2);
    if (reserved == 2) {
      if (ObserveCacheKey(key) && StartRemoteFetch(key)) requested_fragment_ = 0;
      return;
    }
  } else {
    SetCacheItem(item, false);
  }
  const CacheItemState state = item->GetState();
  if (state == CacheItemState::Ready && !item->IsFragmented()) {
    AnswerReadyRemoteFile();
    return;
  }
  if (state == CacheItemState::Fragmented || state == CacheItemState::Ready) {
    // The object is known already, as for every range of a cached one: the
    // answer starts now, or waits for its fragment by itself, without
    // watching the item and the socket first for nothing.
    OnCacheItemUpdated(key, 0);
    return;
  }
  WaitForRemoteItem(key, item);
}

bool ClientSession::RedirectsRemotePdToSession() const {
  return session_type_ == 2 && !untracked_ && GetUrlParameter(origin_path_, "tarvexsessionid").empty() &&
         GetConfig().GetSelfRedirectPdSessions();
}

void ClientSession::AnswerReadyRemoteFile() {
  StopObservingCacheItem();
  if (RedirectsRemotePdToSession()) {
    RedirectWithSessionId();
    return;
  }
  SendCachedItem("no-cache");
}

void ClientSession::ProcessRemoteGeneratedName(std::string key, VodNameClass name_class) {
  if (name_class == VodNameClass::kSubtitleFmp4Playlist) {
    SendErrorResponse(404);
    return;
  }
  const bool master = name_class == VodNameClass::kMasterPlaylist || name_class == VodNameClass::kMasterFmp4Playlist;
  const bool manifest = name_class == VodNameClass::kDashManifest || name_class == VodNameClass::kDashNumberManifest;
  if (manifest && !BuildDashLocation(request_path_, name_class == VodNameClass::kDashNumberManifest)) {
    SendErrorResponse(500);
    return;
  }
  if (master || manifest) {
    std::string smil = key;
    if (IsSmilUrl(smil)) {
      // The manifest's own key names the set without its "smil:" form.
      if (manifest) vod_path_ = smil;
      WaitForRemoteSmil(smil.substr(0, smil.rfind('/')));
      return;
    }
  }
  if (name_class == VodNameClass::kFmp4Segment) {
    StripSmilFromUrl(key);
  } else if (!master && !manifest) {
    MapSmilUrlToMediaUrl(key, vod_rendition_);
  }
  // A SMIL rendition token decodes to a path of its own ("_" for "/"):
  // it must stay under the route's prefix as well.
  if (!IsContainedRemoteVodPath(key.substr(origin_.size()))) {
    LogVerbose("refused remote VOD path='%s'", Utils::PrintableName(key).c_str());
    SendErrorResponse(404);
    return;
  }
  vod_path_ = key;
  const int ads = PrepareVodAdRules(vod_path_, request_path_, false);
  if (ads == 1) return;
  if (ads == 2) {
    SendErrorResponse(500);
    return;
  }
  LogDebug("origin_host='%s' origin_url='%s'", origin_.c_str(), origin_path_.c_str());
  const size_t slash = key.rfind('/');
  if (slash == std::string::npos) {
    SendErrorResponse(404);
    return;
  }
  const std::string source = key.substr(0, slash);
  DataCache* cache = shared_.data_cache;
  ReleaseCacheItem();
  CacheItem* item = nullptr;
  const int reserved = cache->GetOrReserve(source, &item, false);
  if (reserved == 0 || item == nullptr) {
    LogError("failed to reserve cache item='%s'", source.c_str());
    SendErrorResponse(500);
    return;
  }
  SetCacheItem(item, reserved == 2);
  state_ = kStateReadRequest;
  if (reserved == 2) {
    if (ObserveCacheKey(source)) StartRemoteFetch(source);
    return;
  }
  const CacheItemState state = item->GetState();
  if (state == CacheItemState::Fragmented || state == CacheItemState::Ready) {
    ContinueWithRemoteSource();
    return;
  }
  LogDebug("cache item='%s' state=%d is not ready for transmuxing session_state=%d", source.c_str(),
           static_cast<int>(state), static_cast<int>(state_));
  WaitForRemoteItem(source, item);
}

void ClientSession::ContinueWithRemoteSource() {
  StopObservingCacheItem();
  const std::string source = m_cache_item->GetKey();
  RequestVodItems(vod_path_, source, video_index_param_, audio_index_param_, vod_rendition_, request_path_);
}

void ClientSession::WaitForRemoteSmil(const std::string& smil_key) {
  if (!IsContainedRemoteVodPath(smil_key.substr(origin_.size())) || !EndsWith(smil_key, ".smil")) {
    SendErrorResponse(404);
    return;
  }
  DataCache* cache = shared_.data_cache;
  ReleaseCacheItem();
  CacheItem* item = nullptr;
  const int reserved = cache->GetOrReserve(smil_key, &item, false);
  if (reserved == 0 || item == nullptr) {
    SendErrorResponse(500);
    return;
  }
  SetCacheItem(item, reserved == 2);
  state_ = kStateWaitVodSource;
  if (!ObserveCacheKey(smil_key)) return;
  if (reserved == 2) {
    StartRemoteFetch(smil_key);
    return;
  }
  WaitClosed(client_socket_);
  const CacheItemState state = item->GetState();
  if (state == CacheItemState::Fragmented || state == CacheItemState::Canceled) OnCacheItemUpdated(smil_key, 0);
}

void ClientSession::AnswerRemoteSmilMaster() {
  CacheItem* item = m_cache_item;
  // Only the first fragment of a SMIL file is read: sets are small.
  if (!item->IsFragmented() || !item->IsFragmentAvailable(0)) return;
  StopObservingCacheItem();
  const std::string smil_file = item->GetFragmentPath(0);
  SendSmilPlaylist(smil_file, request_path_, client_socket_.IsTls(), EndsWith(request_path_, "playlist_fmp4.m3u8"));
}

void ClientSession::ContinueRemoteSmilManifest() {
  CacheItem* item = m_cache_item;
  if (!item->IsFragmented() || !item->IsFragmentAvailable(0)) return;
  const std::string smil_key = item->GetKey();
  ReleaseCacheItem();
  RequestVodItems(vod_path_, smil_key, video_index_param_, audio_index_param_, vod_rendition_, request_path_);
}

bool ClientSession::RequestSmilSources(const DashSmilInfo& smil) {
  if (GetLogLevel() > 2) {
    std::string text = "items required to process request='" + WithoutQuery(request_path_) + "'\n";
    for (const DashSmilRendition& entry : smil.renditions) {
      text += " f=" + entry.file_name + " p=" + entry.path + " ai=" + std::to_string(entry.audio_index) +
              " vi=" + std::to_string(entry.video_index) + " ab=" + std::to_string(entry.audio_bitrate) +
              " vb=" + std::to_string(entry.video_bitrate) + "\n";
    }
    LogVerbose("%s", text.c_str());
  }
  DataCache* cache = shared_.data_cache;
  for (const DashSmilRendition& entry : smil.renditions) {
    const std::string& path = entry.path;
    bool known = false;
    for (const auto& required : required_items_) known = known || required.first == path;
    if (known) continue;
    CacheItem* item = nullptr;
    // A file cached already (or one that cannot be reserved) is not waited
    // for: the transmuxer finds it or leaves it out.
    if (cache->FindOrReserve(path, &item, false) != 2 || item == nullptr) continue;
    if (!worker_->AddObserver(path, this)) {
      item->SetCanceled(0);
      item->Release();
      DropRequiredItems();
      return false;
    }
    LogDebug("InitializeNewCacheItem key='%s'", path.c_str());
    if (!RequestMediaItem(path, origin_tls_, origin_settings_)) {
      worker_->RemoveObserver(path, this);
      item->SetCanceled(0);
      item->Release();
      DropRequiredItems();
      return false;
    }
    required_items_.emplace_back(path, item);
  }
  return true;
}

// A rendition file moved on: once it can be read (or is known to be
// missing) it is no longer waited for; the last one queues the transmux
// request with the rendition list kept from the first pass.
void ClientSession::OnRequiredItemUpdated(const std::string& key) {
  LogDebug("[CliS::OnCIU] sst=%d key='%s'", static_cast<int>(state_), key.c_str());
  auto found = required_items_.begin();
  while (found != required_items_.end() && found->first != key) ++found;
  if (found == required_items_.end()) {
    DropRequiredItems();
    SendErrorResponse(500);
    return;
  }
  const CacheItemState state = found->second->GetState();
  if (state == CacheItemState::Reserved || state == CacheItemState::BeingDownloaded) return;
  worker_->RemoveObserver(key, this);
  found->second->Release();
  required_items_.erase(found);
  if (!required_items_.empty()) return;
  LogDebug("continue to RequestTransmux after fetching all required items");
  state_ = kStateWaitVodSource;
  RequestVodItems(vod_path_, vod_request_key_, video_index_param_, audio_index_param_, vod_rendition_, request_path_);
}

void ClientSession::DropRequiredItems() {
  for (const auto& [key, item] : required_items_) {
    worker_->RemoveObserver(key, this);
    item->Release();
  }
  required_items_.clear();
}
