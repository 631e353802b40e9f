// Local VOD path helpers (see the header).
#include "core/http/vod_local_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/base/hls_fmp4_names.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http/vod_open_file_cache.h"

namespace {

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool StartsWith(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

// The last component's start and the start of the component before it
// (npos when path has fewer than two "/").
bool SplitLastTwo(const std::string& path, size_t& parent_start, size_t& last_slash) {
  last_slash = path.rfind('/');
  if (last_slash == std::string::npos || last_slash == 0) return false;
  const size_t before = path.rfind('/', last_slash - 1);
  parent_start = before == std::string::npos ? 0 : before + 1;
  return true;
}

}  // namespace

VodNameClass ClassifyVodName(const std::string& path) {
  if (EndsWith(path, "playlist.m3u8")) return VodNameClass::kMasterPlaylist;
  if (EndsWith(path, "playlist_fmp4.m3u8")) return VodNameClass::kMasterFmp4Playlist;
  if (EndsWith(path, "manifest.mpd")) return VodNameClass::kDashManifest;
  if (EndsWith(path, "manifest_number.mpd")) return VodNameClass::kDashNumberManifest;
  if (EndsWith(path, "chunk.m3u8") || EndsWith(path, "video.m3u8") || EndsWith(path, "audio.m3u8")) {
    return VodNameClass::kMediaPlaylist;
  }
  if (EndsWith(path, "subtitle.m3u8")) return VodNameClass::kSubtitlePlaylist;
  if (EndsWith(path, "subtitle_fmp4.m3u8")) return VodNameClass::kSubtitleFmp4Playlist;
  if (EndsWith(path, ".ts")) return VodNameClass::kTsChunk;
  if (EndsWith(path, ".m4s") || EndsWith(path, ".m4a") || EndsWith(path, ".m4v")) return VodNameClass::kFmp4Segment;
  if (EndsWith(path, ".webvtt")) return VodNameClass::kWebVttSegment;
  if (EndsWith(path, ".fmp4") || IsHlsFmp4MediaPath(path)) return VodNameClass::kFmp4Chunk;
  if (EndsWith(path, "/dash.vtt")) return VodNameClass::kDashVttSideFile;
  if (EndsWith(path, "/dash.ttml")) return VodNameClass::kDashTtmlSideFile;
  if (IsPackedAudioChunkPath(path)) return VodNameClass::kPackedAudioChunk;
  return VodNameClass::kPlainFile;
}

std::string LocalVodPath(std::string_view origin_path) {
  std::string path = PercentDecode(Utils::WithoutQuery(origin_path));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (!StripMediaPrefix(path, "mp4") && !StripMediaPrefix(path, "mp3")) StripMediaPrefix(path, "aac");
  return path;
}

bool IsPackedAudioChunkPath(std::string_view path) {
  if (!EndsWith(path, ".mp3") && !EndsWith(path, ".aac")) return false;
  const size_t slash = path.rfind('/');
  const std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (name.size() <= 6 || name.size() > 16 || !StartsWith(name, "n_")) return false;
  for (size_t i = 2; i + 4 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool IsMadeVodChunkUnder(std::string_view path, bool (*is_source)(const std::string& parent)) {
  if (!(IsHlsFmp4MediaPath(path) || IsPackedAudioChunkPath(path))) return false;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  return is_source(std::string(path.substr(0, slash)));
}

bool IsMadeVodChunkPath(const std::string& path) {
  if (!IsCleanVodPath(path)) return false;
  return IsMadeVodChunkUnder(path, [](const std::string& source) {
    struct stat info {};
    return ::stat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  }) && !VodPathExists(path);
}

bool IsMadeRemoteVodChunkPath(std::string_view path) {
  return IsMadeVodChunkUnder(path, [](const std::string& source) {
    for (const std::string_view extension : {".mp4", ".m4v", ".m4a", ".mov", ".3gp", ".mp3", ".aac", ".smil"}) {
      if (Utils::EndsWithIgnoringCase(source, extension)) return true;
    }
    return false;
  });
}

bool StripMediaPrefix(std::string& path, const char* kind) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos) return false;
  // Asked three times per request: most paths have no ":" to look for.
  if (path.rfind(':', last) == std::string::npos) return false;
  const std::string marker = std::string("/") + kind + ":";
  if (last + 1 < marker.size()) return false;
  const size_t found = path.rfind(marker, last - marker.size() + 1);
  if (found == std::string::npos || found + marker.size() > last + 1) return false;
  path.erase(found + 1, marker.size() - 1);
  return true;
}

bool IsSmilUrl(std::string& path) {
  size_t parent = 0;
  size_t last = 0;
  if (!SplitLastTwo(path, parent, last)) return false;
  std::string_view component(path.data() + parent, last - parent);
  if (!EndsWith(component, ".smil")) return false;
  if (StartsWith(component, "smil:")) path.erase(parent, 5);
  return true;
}

bool StripSmilFromUrl(std::string& path) {
  // The directory component nearest the name that names a SMIL file.
  const size_t last = path.rfind('/');
  if (last == std::string::npos || last == 0) return false;
  size_t end = last;
  while (end > 0) {
    const size_t before = path.rfind('/', end - 1);
    const size_t start = before == std::string::npos ? 0 : before + 1;
    const std::string_view component(path.data() + start, end - start);
    if (EndsWith(component, ".smil") && component.size() > 5) {
      path.erase(start, end - start + 1);
      return true;
    }
    if (before == std::string::npos) break;
    end = before;
  }
  return false;
}

std::string DecodeSmilRenditionName(const std::string& token) {
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '_') {
      out.push_back(token[i]);
    } else if (i + 1 < token.size() && token[i + 1] == '_') {
      out.push_back('_');
      ++i;
    } else {
      out.push_back('/');
    }
  }
  return out;
}

std::string EncodeSmilRenditionName(const std::string& relative_path) {
  std::string out;
  out.reserve(relative_path.size() + 4);
  for (const char c : relative_path) {
    if (c == '_') {
      out.append("__");
    } else if (c == '/') {
      out.push_back('_');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void MapSmilUrlToMediaUrl(std::string& path, std::string& rendition) {
  std::string stripped = path;
  if (!StripSmilFromUrl(stripped)) return;
  const size_t slash = stripped.rfind('/');
  const std::string dir = stripped.substr(0, slash + 1);
  const std::string name = stripped.substr(slash + 1);
  if (EndsWith(name, ".ts") || EndsWith(name, ".webvtt") || EndsWith(name, ".fmp4") || IsHlsFmp4MediaPath(name)) {
    const size_t dash = name.rfind('-');
    if (dash == std::string::npos) {
      path = stripped;
      return;
    }
    path = dir + DecodeSmilRenditionName(name.substr(0, dash)) + "/" + name.substr(dash + 1);
    return;
  }
  const size_t underscore = name.rfind('_');
  if (underscore != std::string::npos) rendition = name.substr(0, underscore);
  path = dir + DecodeSmilRenditionName(name);
}

std::string MakeVodCacheKey(const std::string& path, int32_t video_index, int32_t audio_index, bool smil_rendition,
                            bool cenc, bool aes128, bool ads) {
  std::string key = StartsWith(path, "./") ? path.substr(2) : path;
  // Both names of an fMP4 chunk are one item.
  RenameOldHlsFmp4Name(key);
  const size_t slash = key.rfind('/');
  const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  const bool fmp4_chunk = IsHlsFmp4MediaPath(key) || name == "video.mp4" || name == "audio.mp4";
  const bool indexed = name == "playlist.m3u8" || name == "playlist_fmp4.m3u8" || name == "chunk.m3u8" ||
                       name == "video.m3u8" || name == "audio.m3u8" || name == "manifest.mpd" ||
                       name == "manifest_number.mpd" || name == "video.mp4" || name == "audio.mp4";
  const bool media_list = name == "chunk.m3u8" || name == "video.m3u8" || name == "audio.m3u8";
  if (indexed) {
    key.append(media_list && smil_rendition ? "_smil_" : "_");
    key.append(std::to_string(video_index));
    key.push_back('_');
    key.append(std::to_string(audio_index));
  }
  const char* drm = nullptr;
  if (cenc) {
    if (name == "manifest.mpd" || name == "manifest_number.mpd" || name == "video.m3u8" || name == "audio.m3u8" ||
        fmp4_chunk || EndsWith(name, ".m4s") || EndsWith(name, ".m4a") || EndsWith(name, ".m4v")) {
      drm = "_cenc";
    }
  } else if (aes128) {
    if (media_list || fmp4_chunk) drm = "_aes128";
  }
  if (drm != nullptr) Utils::InsertBeforeExtension(key, drm);
  if (ads) Utils::InsertBeforeExtension(key, "_ad");
  return key;
}

bool ParseVodIndex(const std::string& text, int32_t& value) {
  value = 0;
  if (text.empty()) return true;
  if (text.size() > 5) return false;
  int32_t parsed = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + (c - '0');
  }
  if (parsed > 65535) return false;
  value = parsed;
  return true;
}

bool IsCleanVodPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (const unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment(path.data() + start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

bool MakeVodRoot(const std::string& directory, VodRoot& out) {
  if (directory.empty() || directory[0] != '/') {
    out = VodRoot{};
    return false;
  }
  // Every request of a route resolves its directory: remembering the answer
  // for a second saves a lookup per path component on each one, and a root
  // re-pointed by its admin is followed a second later at most. Only a
  // directory that passed the checks below is remembered; a hit is copied
  // into out's own storage.
  struct Remembered {
    std::string directory;
    std::string path;
    std::string real;
    std::chrono::steady_clock::time_point resolved;
  };
  thread_local std::array<Remembered, 8> remembered;
  thread_local size_t next_slot = 0;
  const auto now = std::chrono::steady_clock::now();
  for (const Remembered& entry : remembered) {
    if (!entry.real.empty() && entry.directory == directory && now - entry.resolved < std::chrono::seconds(1)) {
      out.path = entry.path;
      out.real = entry.real;
      return true;
    }
  }
  out = VodRoot{};
  std::string written = directory;
  if (written.back() != '/') written.push_back('/');
  // The written form is compared textually: it must itself be clean.
  if (written.size() > 1 && !IsCleanVodPath(written.substr(0, written.size() - 1))) return false;
  char buffer[PATH_MAX];
  if (::realpath(directory.c_str(), buffer) == nullptr) return false;
  struct stat info {};
  if (::stat(buffer, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  out.real = buffer;
  if (out.real.back() != '/') out.real.push_back('/');
  out.path = std::move(written);
  Remembered* slot = nullptr;
  for (Remembered& entry : remembered) {
    if (entry.directory == directory) slot = &entry;
  }
  if (slot == nullptr) {
    slot = &remembered[next_slot];
    next_slot = (next_slot + 1) % remembered.size();
  }
  slot->directory = directory;
  slot->path = out.path;
  slot->real = out.real;
  slot->resolved = now;
  return true;
}

namespace {

bool Below(const std::string& root, const std::string& path) {
  return !root.empty() && root.back() == '/' && path.size() > root.size() &&
         path.compare(0, root.size(), root) == 0;
}

}  // namespace

bool IsLexicallyUnder(const VodRoot& root, const std::string& path) {
  return IsCleanVodPath(path) && Below(root.path, path);
}

bool ResolveUnderRoot(const VodRoot& root, const std::string& path, std::string* real_out) {
  if (!IsLexicallyUnder(root, path)) return false;
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return false;
  const std::string real(buffer);
  if (!Below(root.real, real)) return false;
  if (real_out != nullptr) *real_out = real;
  return true;
}

bool IsRegularFileUnderRoot(const VodRoot& root, const std::string& path, std::string* real_out) {
  std::string real;
  if (!ResolveUnderRoot(root, path, &real)) return false;
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (real_out != nullptr) *real_out = real;
  return true;
}

VodSharedFile::~VodSharedFile() {
  if (fd >= 0) ::close(fd);
}

VodOpenFile::~VodOpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

int VodOpenFile::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

// Files checked under their root in the last second, each kept open for
// reading on the checked inode. A range request costs one stat by name (the
// name must still lead to that inode) and a descriptor copy, instead of the
// whole probe, link read and reopen: players ask for a file in many small
// ranges. A name re-pointed, replaced or removed no longer matches the inode
// and takes the full check again. Copies share the file position, which no
// reader uses: files are read and sent at explicit offsets.
class VerifiedFiles {
 public:
  struct Entry {
    std::string root;  // the root's resolved form
    std::string path;
    std::string real;
    dev_t device = 0;
    ino_t inode = 0;
    int file = -1;
    std::chrono::steady_clock::time_point checked;
  };
  ~VerifiedFiles() {
    for (Entry& entry : entries_) Drop(entry);
  }
  // Closes entries past their second, so a removed file's inode is not held.
  Entry* Find(const VodRoot& root, const std::string& path, std::chrono::steady_clock::time_point now) {
    Entry* found = nullptr;
    for (Entry& entry : entries_) {
      if (entry.file < 0) continue;
      if (now - entry.checked >= std::chrono::seconds(1)) {
        Drop(entry);
      } else if (found == nullptr && entry.path == path && entry.root == root.real) {
        found = &entry;
      }
    }
    return found;
  }
  void Add(const VodRoot& root, const std::string& path, const std::string& real, const struct stat& info, int fd,
           std::chrono::steady_clock::time_point now) {
    const int file = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (file < 0) return;
    Entry* slot = nullptr;
    for (Entry& entry : entries_) {
      if (entry.file < 0) {
        slot = &entry;
        break;
      }
    }
    if (slot == nullptr) {
      slot = &entries_[next_];
      next_ = (next_ + 1) % entries_.size();
    }
    Drop(*slot);
    slot->root = root.real;
    slot->path = path;
    slot->real = real;
    slot->device = info.st_dev;
    slot->inode = info.st_ino;
    slot->file = file;
    slot->checked = now;
  }
  static void Drop(Entry& entry) {
    if (entry.file >= 0) ::close(entry.file);
    entry.file = -1;
  }

 private:
  std::array<Entry, 16> entries_;
  size_t next_ = 0;
};

thread_local VerifiedFiles verified_files;

// A copy of a checked entry's descriptor while the name leads to its inode.
bool ReopenVerified(VerifiedFiles::Entry& entry, const std::string& path, int& fd, struct stat& info) {
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != entry.device ||
      info.st_ino != entry.inode) {
    return false;
  }
  fd = ::fcntl(entry.file, F_DUPFD_CLOEXEC, 0);
  return fd >= 0;
}

}  // namespace

bool OpenRegularFileUnderRoot(const VodRoot& root, const std::string& path, VodOpenFile& out) {
  if (out.fd_ >= 0) ::close(out.fd_);
  out.fd_ = -1;
  out.shared.reset();
  if (!IsLexicallyUnder(root, path)) return false;
  const auto now = std::chrono::steady_clock::now();
  if (VerifiedFiles::Entry* entry = verified_files.Find(root, path, now)) {
    int fd = -1;
    struct stat info {};
    if (ReopenVerified(*entry, path, fd, info)) {
      out.fd_ = fd;
      out.size = static_cast<uint64_t>(info.st_size);
      out.modified = static_cast<int64_t>(info.st_mtime);
      out.device = static_cast<uint64_t>(info.st_dev);
      out.inode = static_cast<uint64_t>(info.st_ino);
      out.real = entry->real;
      return true;
    }
    VerifiedFiles::Drop(*entry);
  }
  return OpenCheckedFileUnderRoot(root, path, out, true);
}

bool OpenCheckedFileUnderRoot(const VodRoot& root, const std::string& path, VodOpenFile& out, bool remember) {
  if (out.fd_ >= 0) ::close(out.fd_);
  out.fd_ = -1;
  out.shared.reset();
  if (!IsLexicallyUnder(root, path)) return false;
  // O_PATH opens nothing for reading: a FIFO does not block and a device is
  // not touched before the file is known to be a regular one inside the root.
  const int probe = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) return false;
  struct stat info {};
  char link[32];
  char buffer[PATH_MAX];
  ssize_t length = -1;
  if (::fstat(probe, &info) == 0 && S_ISREG(info.st_mode)) {
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", probe);
    length = ::readlink(link, buffer, sizeof(buffer) - 1);
  }
  if (!S_ISREG(info.st_mode) || length >= static_cast<ssize_t>(sizeof(buffer)) - 1) {
    ::close(probe);
    return false;
  }
  const bool by_proc = length > 0;
  if (!by_proc) {
    // Without /proc: the realpath walk, and the opened inode must be the probed one.
    if (::realpath(path.c_str(), buffer) == nullptr) {
      ::close(probe);
      return false;
    }
  } else {
    buffer[length] = '\0';
  }
  std::string real(buffer);
  if (!Below(root.real, real)) {
    ::close(probe);
    return false;
  }
  // Reopened through the probe, not by name: the same inode that was checked.
  const int fd = ::open(by_proc ? link : real.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(probe);
  if (fd < 0) return false;
  if (!by_proc) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
      ::close(fd);
      return false;
    }
  } else if (remember) {
    verified_files.Add(root, path, real, info, fd, std::chrono::steady_clock::now());
  }
  out.fd_ = fd;
  out.size = static_cast<uint64_t>(info.st_size);
  out.modified = static_cast<int64_t>(info.st_mtime);
  out.device = static_cast<uint64_t>(info.st_dev);
  out.inode = static_cast<uint64_t>(info.st_ino);
  out.real = std::move(real);
  return true;
}

std::string NextVodChunkName(const std::string& name) {
  const bool ts = name.size() > 3 && name.compare(name.size() - 3, 3, ".ts") == 0;
  const bool fmp4 = EndsWithHlsFmp4Extension(name);
  if (!(ts || fmp4) || name.size() < 3 || name[1] != '_' || (name[0] != 'n' && name[0] != 'v' && name[0] != 'a')) {
    return std::string();
  }
  size_t end = 2;
  uint64_t number = 0;
  while (end < name.size() && end < 12 && name[end] >= '0' && name[end] <= '9') {
    number = number * 10 + static_cast<uint64_t>(name[end] - '0');
    ++end;
  }
  if (end == 2 || end >= name.size() || (name[end] != '_' && name[end] != '.') || number >= INT32_MAX) {
    return std::string();
  }
  return name.substr(0, 2) + std::to_string(number + 1) + name.substr(end);
}

std::string VodParentPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ReplaceVodExtension(const std::string& path, const char* extension) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_dot = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has_dot ? path.substr(0, dot) : path) + extension;
}

bool VodPathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool VodLastWriteTime(const std::string& path, int64_t& time) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  time = static_cast<int64_t>(info.st_mtime);
  return true;
}

VodTarget ResolveVodSideFile(const VodRoot& root, const std::string& path, bool vtt, std::string& real,
                             std::string& shown) {
  const size_t suffix = vtt ? 9 : 10;  // "/dash.vtt", "/dash.ttml"
  std::string file = path.size() >= suffix ? path.substr(0, path.size() - suffix) : std::string();
  if (!StripSmilFromUrl(file)) file = ReplaceVodExtension(file, vtt ? ".webvtt" : ".ttml");
  if (IsRegularFileUnderRoot(root, file, &real)) return VodTarget::kFile;
  if (IsLexicallyUnder(root, file)) return VodTarget::kNotFound;
  shown = file;
  return VodTarget::kRefused;
}

void RewriteVodMediaPath(std::string& path, VodNameClass name_class, std::string& rendition) {
  switch (name_class) {
    case VodNameClass::kPlainFile:
    case VodNameClass::kMasterPlaylist:
    case VodNameClass::kMasterFmp4Playlist:
      return;
    case VodNameClass::kDashManifest:
    case VodNameClass::kDashNumberManifest:
      IsSmilUrl(path);
      return;
    case VodNameClass::kFmp4Segment:
      StripSmilFromUrl(path);
      return;
    default:
      MapSmilUrlToMediaUrl(path, rendition);
      return;
  }
}

VodTarget ResolveVodTarget(const VodRoot& root, const std::string& path, bool generated, std::string& real,
                           std::string& shown, VodOpenFile* opened, VodOpenFileCache* files) {
  // A plain file the cache holds, met again: no look at the disk within
  // its validity (the entry was checked under this very root).
  if (!generated && opened != nullptr && files != nullptr && files->Lookup(root, path, *opened)) {
    real = opened->real;
    return VodTarget::kFile;
  }
  // Every rewrite is done: from here the path must stay in the directory.
  if (!IsLexicallyUnder(root, path)) {
    shown = path;
    return VodTarget::kRefused;
  }
  if (generated && !VodPathExists(path)) {
    const std::string source = VodParentPath(path);
    if (IsRegularFileUnderRoot(root, source, &real)) return VodTarget::kMakeItem;
    if (!IsLexicallyUnder(root, source) || (VodPathExists(source) && !ResolveUnderRoot(root, source, nullptr))) {
      shown = source;
      return VodTarget::kRefused;
    }
  }
  if (opened != nullptr) {
    if (files == nullptr ? OpenRegularFileUnderRoot(root, path, *opened) : files->Open(root, path, *opened)) {
      real = opened->real;
      return VodTarget::kFile;
    }
  } else if (IsRegularFileUnderRoot(root, path, &real)) {
    return VodTarget::kFile;
  }
  if (VodPathExists(path) && !ResolveUnderRoot(root, path, nullptr)) {
    shown = path;
    return VodTarget::kRefused;
  }
  return VodTarget::kNotFound;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsContainedRemoteVodPath(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string decoded;
    for (size_t i = start; i < end; ++i) {
      char c = path[i];
      if (c == '%') {
        const int high = i + 2 < end ? HexValue(path[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(path[i + 2]) : -1;
        if (low < 0) return false;
        c = static_cast<char>(high * 16 + low);
        i += 2;
        if (c == '/') return false;
      }
      if (c == '\\' || c == '\0') return false;
      decoded.push_back(c);
    }
    if (decoded == "." || decoded == "..") return false;
    start = end + 1;
  }
  return true;
}
