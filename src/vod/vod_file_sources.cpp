#include "vod/vod_file_sources.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/logger.h"

#include <algorithm>
#include <new>

namespace {

void FromStat(const struct stat& st, FileIdentity& identity) {
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  identity.size = static_cast<uint64_t>(st.st_size);
  identity.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool StatFileIdentity(const std::string& path, FileIdentity& identity) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  FromStat(st, identity);
  return true;
}

bool StatFileIdentity(int descriptor, FileIdentity& identity) {
  struct stat st;
  if (descriptor < 0 || fstat(descriptor, &st) != 0) return false;
  FromStat(st, identity);
  return true;
}

void PrefaultRange(const void* data, uint64_t length, bool write) {
#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (data == nullptr || length == 0 || page == 0) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(data) + length;
  if (write) {
    // Memory the heap hands out again is mostly mapped already, and asking
    // the kernel to map it walks every page the slow way (about 25 us per
    // 2 MiB, an eighth of making an HD chunk): windows whose pages are all
    // there are skipped after a cheap residency check. Small pages on
    // purpose: asking for 2 MiB ones made the kernel compact memory and
    // clear whole huge pages in this thread whenever free memory was short
    // (page cache filling the rest, as on any media server), and the
    // chunks' system time grew two to three times.
    constexpr uintptr_t kWindowPages = 1024;
    unsigned char resident[kWindowPages];
    for (uintptr_t at = start; at < end;) {
      const uintptr_t size = std::min<uintptr_t>(end - at, kWindowPages * page);
      const uintptr_t pages = (size + page - 1) / page;
      const bool mapped = mincore(reinterpret_cast<void*>(at), size, resident) == 0 &&
                          std::all_of(resident, resident + pages, [](unsigned char r) { return (r & 1) != 0; });
      if (!mapped) madvise(reinterpret_cast<void*>(at), size, MADV_POPULATE_WRITE);
      at += size;
    }
  } else {
    madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
  }
#else
  (void)data;
  (void)length;
  (void)write;
#endif
}

int OpenMediaFiles::Open(const std::string& path, int64_t now, TransmuxedMP4File*& file) {
  return OpenKind(path, now, file, false);
}

int OpenMediaFiles::OpenMkv(const std::string& path, int64_t now, TransmuxedMP4File*& file) {
  return OpenKind(path, now, file, true);
}

int OpenMediaFiles::OpenKind(const std::string& path, int64_t now, TransmuxedMP4File*& file, bool mkv) {
  file = nullptr;
  auto found = files_.find(path);
  if (found != files_.end()) {
    // The mapping is only safe to read while the file is the one mapped:
    // changed in place (fstat) or replaced (stat of the path), it is
    // opened again.
    FileIdentity mapped_now;
    FileIdentity at_path;
    const TransmuxedMP4File& open = *found->second;
    if ((open.mkv_loader != nullptr) == mkv && StatFileIdentity(open.mapping.file, mapped_now) &&
        mapped_now == open.identity &&
        StatFileIdentity(path, at_path) && at_path == open.identity) {
      found->second->last_used = now;
      file = found->second.get();
      return 0;
    }
    LogVerbose("media file='%s' changed since it was opened, opening it again", path.c_str());
    Close(found);
  }
  if (files_.size() > kMaxOpen - 1) EvictOldest();
  auto opened = std::make_unique<TransmuxedMP4File>();
  opened->last_used = now;
  mapper_->Map(path.c_str(), opened->mapping);
  if (!opened->mapping.IsMapped()) {
    LogError("failed to open and map video file='%s'", path.c_str());
    mapper_->Unmap(opened->mapping);
    return 1;
  }
  if (mkv) {
    opened->mkv_loader = std::make_unique<MkvLoader>();
    try {
      opened->mkv_loader->Load(opened->mapping.view, opened->mapping.size);
    } catch (const BaseMKVLoaderException&) {
      mapper_->Unmap(opened->mapping);
      return 1;
    } catch (const std::bad_alloc&) {
      // Block counts come from the file: a hostile one may ask for more
      // records than there is memory.
      mapper_->Unmap(opened->mapping);
      return 1;
    }
  } else {
    try {
      opened->loader.LoadInit(MemoryMP4Source(opened->mapping));
    } catch (const BaseMP4LoaderException&) {
      LogError("failed to load mp4 file structure for file='%s'", path.c_str());
      mapper_->Unmap(opened->mapping);
      return 1;
    }
  }
  if (!StatFileIdentity(opened->mapping.file, opened->identity)) {
    StatFileIdentity(path, opened->identity);
  }
  opened->modification_time = opened->identity.mtime_ns / 1000000000;
  opened->structure_time = static_cast<uint64_t>(opened->identity.mtime_ns);
  file = opened.get();
  files_[path] = std::move(opened);
  return 0;
}

void OpenMediaFiles::Close(std::map<std::string, std::unique_ptr<TransmuxedMP4File>>::iterator it) {
  mapper_->Unmap(it->second->mapping);
  files_.erase(it);
}

void OpenMediaFiles::CloseIdle(int64_t now) {
  for (auto it = files_.begin(); it != files_.end();) {
    if (now != 0 && now - it->second->last_used <= kIdleSeconds) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    Close(it);
    it = next;
  }
}

void OpenMediaFiles::EvictOldest() {
  if (files_.empty()) return;
  auto oldest = files_.begin();
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->second->last_used < oldest->second->last_used) oldest = it;
  }
  Close(oldest);
}
