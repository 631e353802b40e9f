#include "vod/vod_subtitle_files.h"

#include <sys/stat.h>

#include "core/base/config.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "vod/vod_playlist_structure.h"

using Utils::EndsWith;

namespace {

bool IsRegularFile(const std::string& path, FileIdentity& identity) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return StatFileIdentity(path, identity);
}

// The whole file as text; false (logged) when it cannot be read or is too
// large to hold.
bool ReadSubtitlesText(const std::string& path, uint64_t size, std::string& text) {
  if (size > OpenSubtitlesFiles::kMaxFileSize || !Utils::ReadTextFile(path, &text)) {
    LogError("failed to load subtitles from file='%s'", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string ReplaceSubtitleExtension(const std::string& path, const char* extension) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_dot = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has_dot ? path.substr(0, dot) : path) + extension;
}

bool IsSubtitlesFileName(const std::string& path) {
  return EndsWith(path, ".srt") || EndsWith(path, ".webvtt") || EndsWith(path, ".ttml");
}

const SubtitleTrack& TransmuxedSubtitlesFile::GetChunks(int kind, const VodPlaylistStructure* structure) {
  std::unique_ptr<SubtitleTrack>& track = chunks_[kind];
  if (track != nullptr) return *track;
  track = std::make_unique<SubtitleTrack>();
  const bool aligned = kind != kSubtitleKindPlain;
  if (EndsWith(path, ".ttml")) {
    track->ParseTtml(text, aligned, structure);
  } else if (EndsWith(path, ".srt")) {
    track->ParseSrt(text, aligned, structure);
  } else if (EndsWith(path, ".webvtt")) {
    track->ParseWebVtt(text, aligned, structure);
  }
  if (kind == kSubtitleKindFmp4 && structure != nullptr && structure->GetVideoIndex() < 0 &&
      structure->GetAudioIndex() >= 0) {
    chunks_follow_audio = true;
  }
  return *track;
}

TransmuxedSubtitlesFile* OpenSubtitlesFiles::FindOpen(const std::string& key, int64_t now) {
  auto found = files_.find(key);
  if (found == files_.end()) return nullptr;
  TransmuxedSubtitlesFile& open = *found->second;
  if (!open.remote) {
    // A file edited in place is read again.
    FileIdentity at_path;
    if (!StatFileIdentity(key, at_path) || !(at_path == open.identity)) {
      files_.erase(found);
      return nullptr;
    }
  }
  open.last_used = now;
  return &open;
}

bool OpenSubtitlesFiles::LoadLocal(const std::string& candidate, int64_t now, TransmuxedSubtitlesFile*& file) {
  FileIdentity identity;
  if (!IsRegularFile(candidate, identity)) return false;
  auto opened = std::make_unique<TransmuxedSubtitlesFile>();
  if (!ReadSubtitlesText(candidate, identity.size, opened->text)) return false;
  opened->last_used = now;
  opened->path = candidate;
  opened->identity = identity;
  opened->modification_time = identity.mtime_ns / 1000000000;
  file = opened.get();
  files_[candidate] = std::move(opened);
  return true;
}

bool OpenSubtitlesFiles::OpenLocalSubtitlesFile(const std::string& path, bool companion, int64_t now,
                                   TransmuxedSubtitlesFile*& file) {
  file = nullptr;
  if (companion && !GetConfig().GetEnableVodSubtitles()) return false;
  if (EndsWith(path, ".srt") || EndsWith(path, ".webvtt")) {
    if ((file = FindOpen(path, now)) != nullptr) return true;
    if (files_.size() >= kMaxOpen) EvictOldest();
    return LoadLocal(path, now, file);
  }
  for (const char* extension : {".ttml", ".srt", ".webvtt"}) {
    const std::string candidate = ReplaceSubtitleExtension(path, extension);
    if ((file = FindOpen(candidate, now)) != nullptr) return true;
    if (files_.size() >= kMaxOpen) EvictOldest();
    FileIdentity identity;
    if (!IsRegularFile(candidate, identity)) continue;
    return LoadLocal(candidate, now, file);
  }
  return false;
}

bool OpenSubtitlesFiles::OpenRemoteSubtitlesFile(DataCache& cache, const std::string& key, int64_t now,
                                    TransmuxedSubtitlesFile*& file) {
  file = nullptr;
  if (!IsSubtitlesFileName(key)) return false;
  if (auto found = files_.find(key); found != files_.end()) {
    found->second->last_used = now;
    file = found->second.get();
    return true;
  }
  if (files_.size() >= kMaxOpen) EvictOldest();
  CacheItemRef item(cache.Find(key));
  if (!item || !item->IsFragmented() || !item->IsFragmentAvailable(0)) return false;
  const std::string fragment = item->GetFragmentPath(0);
  FileIdentity identity;
  auto opened = std::make_unique<TransmuxedSubtitlesFile>();
  if (!IsRegularFile(fragment, identity)) {
    LogError("failed to load subtitles from file='%s'", fragment.c_str());
    return false;
  }
  if (!ReadSubtitlesText(fragment, identity.size, opened->text)) return false;
  opened->last_used = now;
  opened->path = key;
  opened->remote = true;
  opened->modification_time = identity.mtime_ns / 1000000000;
  file = opened.get();
  files_[key] = std::move(opened);
  return true;
}

void OpenSubtitlesFiles::CloseIdle(int64_t now) {
  for (auto it = files_.begin(); it != files_.end();) {
    if (now != 0 && now - it->second->last_used <= kIdleSeconds) {
      ++it;
    } else {
      it = files_.erase(it);
    }
  }
}

void OpenSubtitlesFiles::EvictOldest() {
  if (files_.empty()) return;
  auto oldest = files_.begin();
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->second->last_used < oldest->second->last_used) oldest = it;
  }
  files_.erase(oldest);
}
