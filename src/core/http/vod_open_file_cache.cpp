// The per-thread open-file cache of local VOD files (see the header).
#include "core/http/vod_open_file_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "core/base/config.h"

VodOpenFileCache::VodOpenFileCache(size_t entries, Clock::duration valid) : entries_(entries), valid_(valid) {}

VodOpenFileCache::~VodOpenFileCache() = default;

void VodOpenFileCache::Fill(const Entry& entry, VodOpenFile& out) {
  const int owned = out.Release();
  if (owned >= 0) ::close(owned);
  out.shared = entry.file;
  out.size = entry.size;
  out.modified = entry.modified;
  out.device = entry.device;
  out.inode = entry.inode;
  out.real = entry.real;
}

VodOpenFileCache::Entry* VodOpenFileCache::Find(const VodRoot& root, const std::string& path, size_t hash,
                                                Clock::time_point now) {
  Entry* found = nullptr;
  for (Entry& entry : entries_) {
    if (!entry.file) continue;
    if (found == nullptr && entry.hash == hash && entry.path == path && entry.root_real == root.real &&
        entry.root_path == root.path) {
      found = &entry;
      continue;
    }
    // Nobody asked for it within its validity: its file is let go, so
    // that a removed file's inode is not held for long.
    if (now - entry.checked >= valid_) entry.file.reset();
  }
  return found;
}

bool VodOpenFileCache::Lookup(const VodRoot& root, const std::string& path, Clock::time_point now,
                              VodOpenFile& out) {
  if (entries_.empty()) return false;
  Entry* entry = Find(root, path, std::hash<std::string>{}(path), now);
  if (entry == nullptr) return false;
  if (now - entry->checked >= valid_) {
    // The name must still lead to the inode that was checked under the root.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_dev) != entry->device || static_cast<uint64_t>(info.st_ino) != entry->inode) {
      entry->file.reset();
      return false;
    }
    entry->size = static_cast<uint64_t>(info.st_size);
    entry->modified = static_cast<int64_t>(info.st_mtime);
    entry->checked = now;
  }
  entry->used = now;
  Fill(*entry, out);
  return true;
}

bool VodOpenFileCache::Open(const VodRoot& root, const std::string& path, Clock::time_point now, VodOpenFile& out) {
  if (Lookup(root, path, now, out)) return true;
  if (!OpenCheckedFileUnderRoot(root, path, out, false)) return false;
  if (entries_.empty()) return true;
  Entry* slot = nullptr;
  for (Entry& entry : entries_) {
    if (!entry.file) {
      slot = &entry;
      break;
    }
    if (slot == nullptr || entry.used < slot->used) slot = &entry;
  }
  try {
    VodFileRef file = std::make_shared<const VodSharedFile>(out.fd());
    out.Release();
    out.shared = file;
    slot->file = std::move(file);
    slot->hash = std::hash<std::string>{}(path);
    slot->root_path = root.path;
    slot->root_real = root.real;
    slot->path = path;
    slot->real = out.real;
  } catch (const std::bad_alloc&) {
    // The answer goes on with its own descriptor (or the shared one).
    slot->file.reset();
    return true;
  }
  slot->size = out.size;
  slot->modified = out.modified;
  slot->device = out.device;
  slot->inode = out.inode;
  slot->checked = now;
  slot->used = now;
  return true;
}

void VodOpenFileCache::DropExpired(Clock::time_point now) {
  for (Entry& entry : entries_) {
    if (entry.file && now - entry.checked >= valid_) entry.file.reset();
  }
}

void VodOpenFileCache::Configure(size_t entries, Clock::duration valid) {
  valid_ = valid;
  if (entries == entries_.size()) return;
  // Kept entries move with their descriptors; the others close.
  std::vector<Entry> kept(entries);
  size_t next = 0;
  for (Entry& entry : entries_) {
    if (next < kept.size() && entry.file) kept[next++] = std::move(entry);
  }
  entries_ = std::move(kept);
}

void VodOpenFileCache::Clear() {
  for (Entry& entry : entries_) entry.file.reset();
}

size_t VodOpenFileCache::Size() const {
  size_t count = 0;
  for (const Entry& entry : entries_) count += entry.file ? 1 : 0;
  return count;
}

namespace {

VodOpenFileCache& ThreadOpenFiles() {
  // Destroyed at the thread's end: every descriptor it holds is closed.
  thread_local VodOpenFileCache cache(0, std::chrono::seconds(0));
  return cache;
}

}  // namespace

VodOpenFileCache* ThisThreadVodOpenFileCache() {
  const Config& config = GetConfig();
  const int32_t entries = config.GetVodOpenFileCacheEntries();
  const int32_t valid = config.GetVodOpenFileCacheValid();
  VodOpenFileCache& cache = ThreadOpenFiles();
  if (entries <= 0 || valid <= 0) {
    if (cache.Capacity() != 0) cache.Configure(0, std::chrono::seconds(0));
    return nullptr;
  }
  const auto validity = std::chrono::duration_cast<VodOpenFileCache::Clock::duration>(std::chrono::seconds(valid));
  if (cache.Capacity() != static_cast<size_t>(entries) || cache.Valid() != validity) {
    cache.Configure(static_cast<size_t>(entries), validity);
  }
  return &cache;
}

void DropExpiredVodOpenFiles() {
  VodOpenFileCache& cache = ThreadOpenFiles();
  if (cache.Capacity() != 0) cache.DropExpired(VodOpenFileCache::Clock::now());
}
