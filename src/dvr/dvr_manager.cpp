#include "dvr/dvr_manager.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "dvr/dvr_content_sender.h"
#include "dvr/dvr_url.h"

namespace fs = std::filesystem;
using Utils::JoinPath;
using Utils::JsonEscape;

namespace {

std::string KeyOf(const std::string& app, const std::string& stream) { return app + "/" + stream; }

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The non-empty, trimmed parts of key between "/".
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string part = Trim(key.substr(start, end - start));
    if (!part.empty()) parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

void WriteBool(std::ostream& out, const char* name, bool value) {
  out << ",\"" << name << "\":" << (value ? "true" : "false");
}

template <typename T>
void WriteNumber(std::ostream& out, const char* name, T value) {
  out << ",\"" << name << "\":" << +value;
}

}  // namespace

DvrManager& DvrManager::Instance() {
  static DvrManager manager;
  return manager;
}

void DvrManager::RegisterStreamObserver() { RtmpStreamBufferRegistry::Instance().AddObserver(this); }

void DvrManager::SetDvrRoot(std::string root) {
  std::lock_guard<std::mutex> guard(lock_);
  dvr_root_ = std::move(root);
}

std::string DvrManager::GetDvrRoot() const {
  if (!dvr_root_.empty()) return dvr_root_;
  return GetConfig().GetDefaultDvrPath();
}

bool DvrManager::SetSettings(const std::string& hash, const std::vector<DvrStreamSettings>& list) {
  std::lock_guard<std::mutex> guard(lock_);
  if (hash == settings_hash_) return false;
  settings_.clear();
  settings_hash_ = hash;
  ++version_;
  const std::string root = GetDvrRoot();
  for (const DvrStreamSettings& entry : list) {
    if (entry.app.empty()) continue;
    DvrStreamSettings stored = entry;
    if (stored.path.empty()) {
      stored.path = stored.stream.empty() ? JoinPath(root, stored.app) : JoinPath(root, stored.app, stored.stream);
    }
    const std::string& path = stored.path;
    if (path[0] != '.' && path[0] != '/' && path.size() >= 3 && path[1] != ':') stored.path = JoinPath(root, path);
    settings_[KeyOf(stored.app, stored.stream)] = std::move(stored);
  }
  settings_changed_ = true;
  return true;
}

std::string DvrManager::GetSettingsHash() const {
  // The panel thread both writes and reads the hash; the lock only keeps a
  // concurrent status reader from seeing a torn string.
  std::lock_guard<std::mutex> guard(lock_);
  return settings_hash_;
}

uint64_t DvrManager::GetVersion() const {
  std::lock_guard<std::mutex> guard(lock_);
  return version_;
}

bool DvrManager::GetSettingsIfChanged(uint64_t& version, SettingsMap& settings, LiveStreamMap& live_streams) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!settings_changed_ && version == version_) return false;
  settings = settings_;
  live_streams = live_streams_;
  version = version_;
  return true;
}

void DvrManager::OnStreamAdded(const RtmpStreamBufferPtr& ring) {
  if (!ring) return;
  std::lock_guard<std::mutex> guard(lock_);
  live_streams_[KeyOf(ring->GetApp(), ring->GetStream())] = ring;
  ++version_;
}

void DvrManager::OnStreamRemoved(const RtmpStreamBufferPtr& ring) {
  if (!ring) return;
  std::lock_guard<std::mutex> guard(lock_);
  ++version_;
  const auto found = live_streams_.find(KeyOf(ring->GetApp(), ring->GetStream()));
  // A newer ring of a republished stream may already sit under the key.
  if (found != live_streams_.end() && found->second == ring) live_streams_.erase(found);
}

bool DvrManager::IsStreamLiveLocked(const std::string& key) const {
  const auto found = live_streams_.find(key);
  return found != live_streams_.end() && found->second && !found->second->IsRemoved();
}

bool DvrManager::HasArchive(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  return archives_.count(key) != 0;
}

bool DvrManager::HasArchive(const std::string& app, const std::string& stream) const {
  return HasArchive(KeyOf(app, stream));
}

std::shared_ptr<DvrArchive> DvrManager::GetArchive(const std::string& key) const {
  const auto found = archives_.find(key);
  return found == archives_.end() ? nullptr : found->second;
}

std::shared_ptr<DvrArchive> DvrManager::FindLocked(const std::string& key) const {
  const auto found = archives_.find(key);
  return found == archives_.end() ? nullptr : found->second;
}

std::shared_ptr<DvrArchive> DvrManager::CreateArchive(const std::string& app, const std::string& stream) {
  const std::string key = KeyOf(app, stream);
  std::shared_ptr<DvrArchive> archive;
  std::string path;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto entry = settings_.find(key);
    bool app_entry = false;
    if (entry == settings_.end()) {
      entry = settings_.find(KeyOf(app, ""));
      if (entry == settings_.end()) return nullptr;
      app_entry = true;
    }
    path = app_entry ? JoinPath(entry->second.path, stream) : entry->second.path;
    archive = std::make_shared<DvrArchive>(app, stream, path, entry->second);
    // Registered before it is read: lookups meanwhile find it not ready
    // instead of every publish waiting for the disk.
    archives_[key] = archive;
  }
  archive->LoadArchive();
  LogVerbose("created dvr archive for stream='%s' path='%s'", key.c_str(), path.c_str());
  return archive;
}

std::map<std::string, std::shared_ptr<DvrArchive>>::iterator DvrManager::FindArchiveByPathLocked(
    const std::string& path, const std::string& key) {
  for (auto it = archives_.begin(); it != archives_.end(); ++it) {
    if (it->first != key && it->second->GetPath() == path) return it;
  }
  return archives_.end();
}

bool DvrManager::IsPathLoadedLocked(const std::string& path) const {
  for (const auto& [key, archive] : archives_) {
    if (archive->GetPath() == path) {
      LogVerbose("dvr archive stream='%s' is already loaded from path='%s'", key.c_str(), path.c_str());
      return true;
    }
  }
  return false;
}

void DvrManager::LoadArchives(ArchiveList& to_load) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!settings_changed_) return;
  settings_changed_ = false;
  archives_loaded_ = false;
  std::set<std::string> kept;
  const size_t first_queued = to_load.size();

  for (const auto& [key, entry] : settings_) {
    if (entry.stream.empty()) continue;
    auto existing = archives_.find(key);
    if (existing == archives_.end()) {
      const auto other = FindArchiveByPathLocked(entry.path, key);
      if (other != archives_.end()) {
        const std::string other_key = KeyOf(other->second->GetApp(), other->second->GetStream());
        const auto named = settings_.find(other_key);
        if (named != settings_.end() && !named->second.stream.empty()) {
          LogVerbose("dvr archive stream='%s' is already loaded from path='%s'", other->first.c_str(),
                     entry.path.c_str());
          continue;
        }
        archives_.erase(other);
      }
      auto archive = std::make_shared<DvrArchive>(entry.app, entry.stream, entry.path, entry);
      to_load.push_back(archive);
      archives_[key] = std::move(archive);
    } else if (existing->second->UpdateSettings(entry, entry.path)) {
      to_load.push_back(existing->second);
    }
    kept.insert(key);
  }

  for (const auto& [app_key, entry] : settings_) {
    if (!entry.stream.empty()) continue;
    LogVerbose("loading dvr archives for app='%s' from path='%s'", entry.app.c_str(), entry.path.c_str());
    std::error_code error;
    std::vector<std::pair<std::string, std::string>> directories;
    for (fs::directory_iterator it(entry.path, error), end; !error && it != end; it.increment(error)) {
      std::error_code type_error;
      if (!it->is_directory(type_error)) continue;
      directories.emplace_back(it->path().filename().string(), it->path().string());
    }
    std::sort(directories.begin(), directories.end());
    for (const auto& [stream, directory] : directories) {
      const std::string key = KeyOf(entry.app, stream);
      if (kept.count(key) != 0) {
        LogVerbose("dvr archive stream='%s' is already created", key.c_str());
        continue;
      }
      if (IsPathLoadedLocked(directory) && settings_.count(key) != 0) continue;
      const auto existing = archives_.find(key);
      if (existing == archives_.end()) {
        LogDebug("loading dvr archive='%s' from path='%s'", key.c_str(), directory.c_str());
        auto archive = std::make_shared<DvrArchive>(entry.app, stream, directory, entry);
        to_load.push_back(archive);
        archives_[key] = std::move(archive);
      } else if (existing->second->UpdateSettings(entry, directory)) {
        to_load.push_back(existing->second);
      }
      kept.insert(key);
    }
  }

  for (auto it = archives_.begin(); it != archives_.end();) {
    if (kept.count(it->first) != 0) {
      ++it;
      continue;
    }
    LogDebug("dropping dvr archive='%s'", it->first.c_str());
    it = archives_.erase(it);
  }
  if (to_load.size() == first_queued) archives_loaded_ = true;
}

void DvrManager::ReloadArchives(const ArchiveList& to_load, const std::function<bool()>& exit_requested) {
  if (to_load.empty()) return;
  LogInfo("Reloading DVR archives");
  for (const auto& archive : to_load) {
    if (exit_requested && exit_requested()) {
      LogInfo("Interrupted reloading DVR archives");
      return;
    }
    archive->LoadArchive(exit_requested);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    archives_loaded_ = true;
  }
  LogInfo("Finished reloading DVR archives");
}

void DvrManager::DropArchives() {
  std::lock_guard<std::mutex> guard(lock_);
  archives_.clear();
}

bool DvrManager::AreArchivesLoaded() const {
  std::lock_guard<std::mutex> guard(lock_);
  return archives_loaded_;
}

void DvrManager::WriteSettingsJson(std::ostream& out) const {
  std::string hash;
  SettingsMap settings;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hash = settings_hash_;
    settings = settings_;
  }
  // The hash is escaped like every other string: a quote in it would
  // otherwise corrupt the rules file or smuggle settings into it.
  out << "\"DvrSettings\":{\"hash\":\"" << JsonEscape(hash) << "\",\"settings\":[";
  bool first = true;
  constexpr uint64_t kMb = 1048576;
  for (const auto& [key, s] : settings) {
    if (!first) out << ",";
    first = false;
    out << "{\"app\":\"" << JsonEscape(s.app) << "\",\"stream\":\"" << JsonEscape(s.stream)
        << "\",\"thread_name\":\"" << JsonEscape(s.thread_name) << "\",\"path\":\"" << JsonEscape(s.path) << "\"";
    WriteBool(out, "read_only", s.read_only);
    WriteBool(out, "drop_invalid_segments", s.drop_invalid_segments);
    WriteBool(out, "keep_proto_timestamps", s.keep_proto_timestamps);
    WriteBool(out, "check_segment_sizes_on_load", s.check_segment_sizes_on_load);
    WriteNumber(out, "priority", s.priority);
    WriteNumber(out, "max_duration", s.max_duration);
    WriteNumber(out, "max_size", s.max_size / kMb);
    WriteNumber(out, "min_free_space_mb", s.min_free_space_mb / kMb);
    WriteNumber(out, "min_free_space_percents", s.min_free_space_percents);
    WriteNumber(out, "segment_duration", s.segment_duration);
    WriteNumber(out, "storage_format", s.storage_format);
    WriteNumber(out, "max_bucket_size", s.max_bucket_size / kMb);
    WriteNumber(out, "max_file_size", s.max_file_size / kMb);
    WriteBool(out, "jpg_thumbnails", s.jpg_thumbnails);
    WriteNumber(out, "jpg_thumbnail_width", s.jpg_thumbnail_width);
    WriteNumber(out, "jpg_thumbnail_height", s.jpg_thumbnail_height);
    WriteBool(out, "scte35_markers", s.scte35_markers);
    WriteBool(out, "iframe_playlist", s.iframe_playlist);
    WriteNumber(out, "cleanup_older_than", s.cleanup_older_than / 3600);
    WriteBool(out, "id3_info", s.id3_info);
    WriteBool(out, "dvb_subtitles", s.dvb_subtitles);
    out << "}";
  }
  out << "]}";
}

void DvrManager::WriteStreamsJson(std::string& out, bool space_available, bool timeline,
                                  const std::set<std::string>& keys, uint32_t limit, uint64_t since,
                                  uint32_t timeline_entries) const {
  out.clear();
  // Pointers are copied under the lock; the JSON is built outside it, each
  // archive under its own mutex.
  std::vector<std::shared_ptr<DvrArchive>> chosen;
  bool loaded = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    loaded = archives_loaded_;
    if (keys.empty()) {
      for (const auto& [key, archive] : archives_) chosen.push_back(archive);
    } else {
      for (const std::string& key : keys) {
        if (auto archive = FindLocked(key)) chosen.push_back(std::move(archive));
      }
      limit = 0;
    }
  }
  std::string text = "[";
  uint32_t count = 0;
  for (const auto& archive : chosen) {
    if (limit != 0 && count >= limit) break;
    std::string element;
    {
      std::lock_guard<std::mutex> archive_guard(archive->GetMutex());
      if (!archive->IsReady() || archive->GetPeriodCount() == 0) continue;
    }
    element = archive->GetTimelineJson(space_available, timeline, since, timeline_entries);
    if (count != 0) text += ",";
    text += element;
    ++count;
  }
  if (count == 0 && (!keys.empty() || !loaded)) return;
  text += "]";
  out = std::move(text);
}

void DvrManager::WritePanelStreamsJson(std::string& out, uint64_t since) {
  if (full_report_pending_.exchange(false)) since = 0;
  WriteStreamsJson(out, false, false, {}, kPanelReportLimit, since, 0);
}

void DvrManager::WriteTimelineJson(std::string& out, const std::set<std::string>& keys) const {
  out.clear();
  if (keys.empty()) return;
  WriteStreamsJson(out, false, true, keys, 0, 0, 500);
}

int DvrManager::DeleteArchiveContent(const std::string& key, uint64_t target_depth, uint64_t older_than,
                                     uint64_t newer_than) {
  if (SplitKey(key).size() != 2) {
    LogError("invalid dvr archive stream='%s' to delete", key.c_str());
    return 0;
  }
  std::shared_ptr<DvrArchive> archive;
  {
    std::lock_guard<std::mutex> guard(lock_);
    archive = FindLocked(key);
    if (!archive) {
      LogError("dvr archive stream='%s' not found", key.c_str());
      return 0;
    }
    if (archives_.size() >= kPanelReportLimit) full_report_pending_.store(true);
  }
  return archive->DeleteRange(target_depth, older_than, newer_than) ? 2 : 1;
}

void DvrManager::QueueArchiveDeletion(const std::string& key) {
  std::lock_guard<std::mutex> guard(deletion_lock_);
  pending_deletions_.insert(key);
}

void DvrManager::RunQueuedDeletions() {
  std::set<std::string> keys;
  {
    std::lock_guard<std::mutex> guard(deletion_lock_);
    keys.swap(pending_deletions_);
  }
  for (const std::string& key : keys) {
    std::shared_ptr<DvrArchive> archive;
    {
      std::lock_guard<std::mutex> guard(lock_);
      archive = FindLocked(key);
    }
    if (archive) archive->DeleteRangeNoLock(0, 0, 0);
  }
}

void DvrManager::DeleteOutdatedContent() {
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [key, archive] : archives_) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    std::shared_ptr<DvrArchive> archive;
    {
      std::lock_guard<std::mutex> guard(lock_);
      archive = FindLocked(key);
    }
    if (archive) archive->DeleteOutdated();
  }
}

bool DvrManager::WithReadyArchive(const std::string& key, const std::function<bool(DvrArchive&)>& fn) const {
  std::shared_ptr<DvrArchive> archive;
  {
    std::lock_guard<std::mutex> guard(lock_);
    archive = FindLocked(key);
  }
  if (!archive) return false;
  std::lock_guard<std::mutex> archive_guard(archive->GetMutex());
  if (!archive->IsReady()) return false;
  return fn(*archive);
}

uint64_t DvrManager::GetDvrWindowStart(const std::string& suffix) const {
  return ::GetDvrWindowStart(suffix, CurrentUtcMillis());
}

bool DvrManager::GetVariantStreamInf(const std::string& key, uint64_t time, std::string& attributes,
                                     std::string& iframe_attributes, uint64_t& bandwidth,
                                     const std::string& cc_group) const {
  return WithReadyArchive(key, [&](DvrArchive& archive) {
    if (archive.GetPeriodCount() == 0) return false;
    attributes = archive.GetHlsStreamInf(0, time, iframe_attributes, &bandwidth, nullptr, nullptr, cc_group);
    return !attributes.empty();
  });
}

bool DvrManager::GetVariantInfo(const std::string& key, uint64_t time, AbrDvrVariantInfo& info) const {
  DvrStreamInfo stream_info;
  if (!GetStreamInfo(key, time, stream_info)) return false;
  info.fmp4.video_codec = stream_info.video_codec;
  info.fmp4.audio_codec = stream_info.audio_codec;
  info.fmp4.video_bandwidth = stream_info.video_bandwidth;
  info.fmp4.audio_bandwidth = stream_info.audio_bandwidth;
  info.fmp4.resolution = stream_info.resolution;
  info.iframe_attributes = stream_info.iframe_attributes;
  return true;
}

bool DvrManager::GetStreamInfo(const std::string& key, uint64_t time, DvrStreamInfo& info) const {
  return WithReadyArchive(key, [&](DvrArchive& archive) { return archive.GetStreamInfo(time, info); });
}

bool DvrManager::CreateContentSender(const std::string& key, uint64_t start, uint64_t end,
                                     std::vector<DvrExportSpan>& video, std::vector<DvrExportSpan>& audio) const {
  return WithReadyArchive(
      key, [&](DvrArchive& archive) { return archive.GetSegmentsInRange(start, end, video, audio); });
}

bool DvrManager::GetSegment(DvrSegmentRef& out, const std::string& key, uint32_t kind, uint32_t period,
                            uint64_t start) const {
  return WithReadyArchive(key, [&](DvrArchive& archive) { return archive.GetSegment(out, kind, period, start); });
}

std::string DvrManager::GetHlsMasterPlaylist(const std::string& app, const std::string& stream,
                                             const std::string& query, const std::string& prefix,
                                             const std::string& path) {
  std::string text;
  WithReadyArchive(app + "/" + stream, [&](DvrArchive& archive) {
    text = archive.GetHlsMasterPlaylist(query, prefix, path);
    return true;
  });
  return text;
}

std::string DvrManager::GetHlsChunklist(const std::string& key, const std::string& query, const std::string& path,
                                        int url_type) const {
  bool live = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    live = IsStreamLiveLocked(key);
  }
  std::string text;
  WithReadyArchive(key, [&](DvrArchive& archive) {
    text = archive.GetHlsChunklist(query, path, live, url_type);
    return true;
  });
  return text;
}

bool DvrManager::GetSegmentByChunkName(const std::string& key, const std::string& name, DvrSegmentRef& out) {
  return WithReadyArchive(key, [&](DvrArchive& archive) { return archive.GetSegmentByChunkName(name, out); });
}

bool DvrManager::GetThumbnailSegment(const std::string& key, const std::string& name, uint64_t& time,
                                     std::string& preview_name) {
  DvrPreviewRef preview;
  if (!WithReadyArchive(key, [&](DvrArchive& archive) { return archive.GetThumbnailSegment(name, &preview); })) {
    return false;
  }
  time = preview.time;
  preview_name = preview.name;
  return true;
}

bool DvrManager::GetThumbnailJpg(const std::string& key, const std::string& name, DvrSegmentRef& out,
                                 uint64_t& time) {
  return WithReadyArchive(key, [&](DvrArchive& archive) { return archive.GetThumbnailJpg(name, &out, &time); });
}
