#include "drm/drm_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <utility>
#include <vector>

#include "core/base/base64.h"
#include "core/base/file_locations.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/seams/hls_key_source.h"

namespace {

// "application 'a'", "applications 'a' and 'b'", "applications 'a', 'b' and 'c'".
std::string NameApplications(const std::vector<std::string>& apps) {
  std::string text = apps.size() == 1 ? "application " : "applications ";
  for (size_t i = 0; i < apps.size(); ++i) {
    text += i == 0 ? "" : i + 1 == apps.size() ? " and " : ", ";
    text += "'" + apps[i] + "'";
  }
  return text;
}

}  // namespace

DrmManager& DrmManager::Instance() {
  static DrmManager manager;
  return manager;
}

bool DrmManager::GetAes128KeyForStream(const SocketBuffer& clear, SocketBuffer& output, uint64_t sequence,
                                       bool& encrypted, const std::string& app, const std::string& stream,
                                       uint64_t chunk_start_ms, std::string& key_line) {
  return GetAes128Key(clear.Data(), clear.Size(), output, sequence, encrypted, app, stream, chunk_start_ms,
                      key_line);
}

bool DrmManager::IsStreamRegistered(const std::string& app, const std::string& stream) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_streams_.count(app + "/" + stream) != 0;
}

size_t DrmManager::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_streams_.size();
}

bool DrmManager::IsKeyServerProtected(const std::string& app) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = protections_.find(app);
  return it != protections_.end() && IsKeyServerProtection(it->second.get());
}

bool DrmManager::IsCpixProtected(const std::string& app, const std::string& stream, std::string& tag) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = protections_.find(app);
  if (it == protections_.end() || !IsCpixKeyServer(it->second.get())) return false;
  auto keys = stream_keys_.find(KeyListName(*it->second, app, stream));
  if (keys != stream_keys_.end() && keys->second.size() == 1) tag = keys->second.front()->hls_key_tag;
  return true;
}

bool DrmManager::ParseConfig(std::istream& in, const std::string& file_name, DrmProtectionTable& out,
                             const DrmFileReader& read_file) {
  return ParseDrmConfig(in, file_name, out, read_file);
}

int DrmManager::LoadConfigFileState(DrmProtectionTable& out, const std::string& given, bool path_given) {
  load_error_.clear();
  conf_parsed_path_.clear();
  const std::string path = path_given ? given : GetDrmConfigFilePath();
  if (path.empty()) {
    load_error_ = "no drm.conf path (the configuration file was named on the command line)";
    return 0;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      // A file written again later with the same time must still be read.
      conf_mtime_ = 0;
      load_error_ = "'" + path + "' does not exist";
      return 0;
    }
    // A file the server cannot look at is not an absent one: the settings
    // it holds would silently be missing.
    load_error_ = "cannot read '" + path + "': " + std::strerror(error);
    LogError("DRM settings not loaded: %s", load_error_.c_str());
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    // A directory opens and reads as an empty file: nothing would be
    // protected, without a word.
    load_error_ = "cannot read '" + path + "': not a regular file";
    LogError("DRM settings not loaded: %s", load_error_.c_str());
    return -1;
  }
  const int64_t mtime = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  int state = 1;
  if (path_given || mtime != conf_mtime_) {
    std::ifstream in(path);
    if (!in.is_open()) {
      const int error = errno;
      LogError("failed to open '%s'", path.c_str());
      load_error_ = "cannot read '" + path + "': " + std::strerror(error != 0 ? error : EACCES);
      LogError("DRM settings not loaded: %s", load_error_.c_str());
      return -1;
    }
    DrmProtectionTable parsed;
    if (ParseDrmConfig(in, path, parsed, ReadDrmTextFile, &load_error_)) {
      conf_protections_ = std::move(parsed);
      conf_mtime_ = mtime;
      // Said once the table is in force (or refused): a refused reload
      // must not read as a loaded one.
      conf_parsed_path_ = path;
    } else {
      state = -1;
    }
  }
  out = conf_protections_;
  return state;
}

bool DrmManager::LoadConfigFile(DrmProtectionTable& out, bool required, const std::string& path) {
  std::lock_guard<std::mutex> load(load_mutex_);
  const int state = LoadConfigFileState(out, path, !path.empty());
  LogLoadedLocked(out);
  return state == 0 ? !required : state > 0;
}

void DrmManager::LogLoadedLocked(const DrmProtectionTable& table) {
  if (conf_parsed_path_.empty()) return;
  LogInfo("DRM settings loaded from '%s': %zu protected application(s)", conf_parsed_path_.c_str(), table.size());
  conf_parsed_path_.clear();
}

bool DrmManager::LoadDrmConf(bool required, std::string* error) {
  // Held until the table is in: two loads at once install in the order
  // they read the file.
  std::lock_guard<std::mutex> load(load_mutex_);
  DrmProtectionTable table;
  const int state = LoadConfigFileState(table, std::string(), false);
  if (state == 0 ? required : state < 0) {
    LogError("failed to load drm.conf to apply DRM settings");
    if (error != nullptr) *error = load_error_;
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  const std::string refused = RefusedReloadLocked(table);
  if (!refused.empty()) {
    load_error_ = refused;
    // The cached parse is not what is in force: the next reload of the
    // same file must be checked again, not taken as already loaded.
    conf_mtime_ = 0;
    conf_parsed_path_.clear();
    LogError("DRM settings not loaded: %s", refused.c_str());
    if (error != nullptr) *error = load_error_;
    return false;
  }
  LogLoadedLocked(table);
  ReplaceProtectionsLocked(table);
  return true;
}

std::string DrmManager::GetLastLoadError() {
  std::lock_guard<std::mutex> load(load_mutex_);
  return load_error_;
}

void DrmManager::ReplaceProtections(const DrmProtectionTable& table) {
  std::lock_guard<std::mutex> guard(mutex_);
  ReplaceProtectionsLocked(table);
}

void DrmManager::ReplaceProtectionsLocked(const DrmProtectionTable& table) {
  // Sessions and jobs of outputs no DRM type encrypts were let run when
  // their application had no protection: they end at the generation's
  // move (each asks again), and the line says so per application.
  for (const auto& [app, now] : table) {
    if (!now || !now->key_server || !HasLiveStreamLocked(app)) continue;
    auto before = protections_.find(app);
    if (before != protections_.end() && before->second && before->second->key_server) continue;
    LogWarning("DRM settings protect application '%s' now (type '%s'): its open RTMP and RTSP plays, continuous "
               "MPEG-TS and Icecast answers, live thumbnails, MPEG-TS outputs (UDPSenderSettings) and "
               "re-publishing jobs are ended, none of them can be encrypted",
               app.c_str(), DrmTypeWord(now->key_server->type));
  }
  for (const auto& [app, old] : protections_) {
    auto it = table.find(app);
    bool keep = false;
    if (it != table.end() && old && it->second && old->key_server && it->second->key_server) {
      const DrmProtectionDesc& now = *it->second;
      keep = now.key_server->type == old->key_server->type && now.key_server->keyserver == old->key_server->keyserver &&
             now.content_id == old->content_id && now.stream_name_to_content_id == old->stream_name_to_content_id &&
             now.key_position_count <= old->key_position_count;
    }
    if (!keep) DropApplicationKeysLocked(app);
  }
  protections_ = table;
  NoteHlsKeysLocked(table);
  // New settings may cover or refuse other outputs: say so again.
  refusals_told_.clear();
  AdvanceProtectionGeneration();
}

bool DrmManager::HasLiveStreamLocked(const std::string& app) const {
  return LiveProtocolsLocked(app) != 0 || live_streams_.count(app + "/") != 0;
}

uint32_t DrmManager::LiveProtocolsLocked(const std::string& app) const {
  const std::string prefix = app + "/";
  uint32_t protocols = 0;
  for (auto it = live_streams_.lower_bound(prefix);
       it != live_streams_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    protocols |= it->second | kLiveStreamMark;
  }
  return protocols;
}

std::string DrmManager::RefusedReload(const DrmProtectionTable& table) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return RefusedReloadLocked(table);
}

std::string DrmManager::RefusedReloadLocked(const DrmProtectionTable& table) const {
  // A live stream's outputs were chosen for its protection when it started
  // (outputs the protection cannot cover were refused then), and its
  // listed chunks name the key they were encrypted with: taking the
  // protection away or changing its type mid-stream would serve it in the
  // clear or under keys no player can get. The streams must stop first.
  // Every application in the way is named, so that one reload tells the
  // operator all there is to mend.
  std::vector<std::string> unprotected;
  std::vector<std::string> retyped;
  std::vector<std::string> uncovered;
  std::string reasons;
  const auto add = [&reasons](const std::string& reason) {
    reasons += reasons.empty() ? "" : "; ";
    reasons += reason;
  };
  for (const auto& [app, old] : protections_) {
    // Streams without lists (RTMP only) hold no chunk under a key.
    if (!old || !old->key_server || (LiveProtocolsLocked(app) & ~kLiveStreamMark) == 0) continue;
    auto it = table.find(app);
    const DrmKeyServerDesc* now = it != table.end() && it->second ? it->second->key_server.get() : nullptr;
    if (now == nullptr) {
      unprotected.push_back(app);
    } else if (now->type != old->key_server->type) {
      retyped.push_back(app);
    } else if (now->type == kDrmHlsAes128 && now->key != old->key_server->key && !now->key_url.empty() &&
               now->key_url == old->key_server->key_url) {
      add("the new key of application '" + app + "' needs a key_url of its own: chunks listed under the old key "
          "name '" + old->key_server->key_url + "'");
    }
  }
  // Protection added to a live application: its lists go on under the new
  // protection, but an HLS or DASH output the new type cannot cover would
  // go on in the clear (its packager was chosen at the stream's start).
  for (const auto& [app, now] : table) {
    if (!now || !now->key_server) continue;
    auto before = protections_.find(app);
    if (before != protections_.end() && before->second && before->second->key_server) continue;
    const uint32_t protocols = LiveProtocolsLocked(app);
    const bool key_server = IsKeyServerProtection(now.get());
    if ((key_server && (protocols & 3) != 0) || (!key_server && (protocols & 256) != 0)) uncovered.push_back(app);
  }
  const auto names = NameApplications;
  if (!unprotected.empty()) {
    add("the new settings leave " + names(unprotected) + " unprotected while " +
        (unprotected.size() == 1 ? "it has" : "they have") + " live streams (stop them first)");
  }
  if (!retyped.empty()) {
    add("the new settings change the DRM type of " + names(retyped) + " while " +
        (retyped.size() == 1 ? "it has" : "they have") + " live streams (stop them first)");
  }
  if (!uncovered.empty()) {
    add("the new settings protect " + names(uncovered) + " whose live streams serve " +
        "HLS or DASH the new type cannot encrypt (MPEG-TS HLS under a key server, DASH under hls_aes128 or VCAS) "
        "(stop them first)");
  }
  return reasons;
}

void DrmManager::NoteHlsKeysLocked(const DrmProtectionTable& table) {
  // Players cache a key by its URI; a list holds chunks of the old key for
  // a window after a new one comes in (RFC 8216 4.3.2.4).
  constexpr size_t kRetainedKeys = 8;
  for (const auto& [app, protection] : table) {
    if (!protection || !protection->key_server || protection->key_server->type != kDrmHlsAes128) continue;
    const std::array<uint8_t, 16>& key = protection->key_server->key;
    auto [it, added] = hls_keys_.try_emplace(app);
    HlsKeyHistory& history = it->second;
    if (added) {
      history.current.key = key;
      continue;
    }
    if (history.current.key == key) continue;
    history.retired.push_back(history.current);
    if (history.retired.size() > kRetainedKeys) history.retired.erase(history.retired.begin());
    history.current.key = key;
    history.current.version = ++last_hls_key_version_;
  }
}

void DrmManager::ClearProtectionsLocked() {
  AdvanceProtectionGeneration();
  key_waits_.clear();
  key_failures_.clear();
  key_wait_count_.store(0, std::memory_order_release);
  refusals_told_.clear();
  protections_.clear();
  stream_keys_.clear();
  keys_by_url_.clear();
}

void DrmManager::ApplyHlsDrmSettings(const std::string& hash, const std::string& key, const std::string& url,
                                     const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string bytes = key.size() == 24 ? Utils::Base64Decode(key) : std::string();
    const bool has_key = bytes.size() == 16;
    std::array<uint8_t, 16> new_key{};
    if (has_key) std::copy(bytes.begin(), bytes.end(), new_key.begin());
    const std::string new_url = has_key ? url : std::string();
    // Chunks already listed name the default key's URI and were encrypted
    // with it: a player would get another key there, or none. A key that
    // comes where there was none is taken (the chunks after it are keyed).
    const bool changes = has_default_key_ && (!has_key || new_key != default_key_ || new_url != default_key_url_);
    const std::string users = changes ? DefaultKeyUsersLocked() : std::string();
    if (!users.empty()) {
      // The hash is kept: the panel delivers the section again, and it is
      // taken once the streams are gone.
      if (refused_key_hash_ != hash) {
        LogError("panel's default HLS key not changed: %s %s it while %s live streams (stop them first)",
                 users.c_str(), users.find(" and ") != std::string::npos ? "use" : "uses",
                 users.find(" and ") != std::string::npos ? "they have" : "it has");
      }
      refused_key_hash_ = hash;
    } else {
      refused_key_hash_.clear();
      settings_hash_ = hash;
      if (changes || has_key != has_default_key_) AdvanceProtectionGeneration();
      has_default_key_ = has_key;
      default_key_url_ = new_url;
      // Not a 16-byte key: there is no default key.
      default_key_ = new_key;
    }
  }
  std::lock_guard<std::mutex> load(load_mutex_);
  DrmProtectionTable table;
  const int state = LoadConfigFileState(table, path, !path.empty());
  std::lock_guard<std::mutex> guard(mutex_);
  if (state < 0) {
    // A file that exists but cannot be read or parsed must not turn the
    // protected applications into clear ones.
    LogError("failed to load drm.conf to apply DRM settings");
    return;
  }
  const std::string refused = RefusedReloadLocked(table);
  if (!refused.empty()) {
    conf_mtime_ = 0;
    conf_parsed_path_.clear();
    LogError("DRM settings not loaded: %s", refused.c_str());
    return;
  }
  LogLoadedLocked(table);
  if (table.empty()) {
    ClearProtectionsLocked();
  } else {
    ReplaceProtectionsLocked(table);
  }
}

std::string DrmManager::DefaultKeyUsersLocked() const {
  std::vector<std::string> apps;
  for (const auto& [name, protocols] : live_streams_) {
    const std::string app = name.substr(0, name.find('/'));
    if ((protocols & 7) == 0 || protections_.count(app) != 0) continue;
    if (apps.empty() || apps.back() != app) apps.push_back(app);
  }
  return apps.empty() ? std::string() : NameApplications(apps);
}

std::string DrmManager::GetSettingsHash() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return settings_hash_;
}

void DrmManager::ToJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::string key = has_default_key_ ? Utils::Base64Encode(default_key_.data(), default_key_.size()) : std::string();
  out << "\"HlsDRMSettings\": {" << JsonStringField("hash", settings_hash_) << ", "
      << JsonStringField("url", default_key_url_) << ", " << JsonStringField("key", key) << "}";
}

std::shared_ptr<DrmProtectionDesc> DrmManager::FindProtectionLocked(const std::string& name) const {
  const size_t slash = name.find('/');
  auto it = protections_.find(slash == std::string::npos ? name : name.substr(0, slash));
  return it == protections_.end() ? nullptr : it->second;
}

std::shared_ptr<const DrmProtectionDesc> DrmManager::FindProtection(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return FindProtectionLocked(name);
}

void DrmManager::DropApplicationKeys(const std::string& app) {
  std::lock_guard<std::mutex> guard(mutex_);
  DropApplicationKeysLocked(app);
}

void DrmManager::DropApplicationKeysLocked(const std::string& app) {
  // Waits end with the keys they waited for: the next segment asks anew.
  for (auto it = key_waits_.lower_bound(app + "/"); it != key_waits_.end() && it->compare(0, app.size() + 1, app + "/") == 0;) {
    it = key_waits_.erase(it);
  }
  key_wait_count_.store(key_waits_.size(), std::memory_order_release);
  for (auto it = key_failures_.begin(); it != key_failures_.end();) {
    const bool match = it->first == app || it->first.compare(0, app.size() + 1, app + "/") == 0;
    it = match ? key_failures_.erase(it) : std::next(it);
  }
  for (auto it = stream_keys_.begin(); it != stream_keys_.end();) {
    const std::string& name = it->first;
    const bool match = name == app || (name.size() > app.size() && name.compare(0, app.size(), app) == 0 &&
                                       name[app.size()] == '/');
    if (!match) {
      ++it;
      continue;
    }
    for (const std::shared_ptr<DrmKeyDesc>& key : it->second) {
      if (--key->use_count > 0) continue;
      auto by_url = keys_by_url_.find(key->url);
      if (by_url != keys_by_url_.end() && by_url->second == key) keys_by_url_.erase(by_url);
      LogDebug("removed not required drm key='%s' for stream='%s'", key->url.c_str(), name.c_str());
    }
    it = stream_keys_.erase(it);
  }
}

void DrmManager::InstallStreamKeys(const std::string& name, DrmKeyList keys) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (std::shared_ptr<DrmKeyDesc>& key : keys) {
    if (!key->url.empty()) {
      auto [it, added] = keys_by_url_.emplace(key->url, key);
      if (!added) key = it->second;
    }
    ++key->use_count;
  }
  auto old = stream_keys_.find(name);
  if (old != stream_keys_.end()) {
    for (const std::shared_ptr<DrmKeyDesc>& key : old->second) {
      if (--key->use_count > 0) continue;
      auto by_url = keys_by_url_.find(key->url);
      if (by_url != keys_by_url_.end() && by_url->second == key) keys_by_url_.erase(by_url);
    }
  }
  stream_keys_[name] = std::move(keys);
}

bool DrmManager::HasStreamKeys(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stream_keys_.count(name) != 0;
}
