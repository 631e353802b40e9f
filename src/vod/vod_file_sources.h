#pragma once
// The local media files a transmuxer thread keeps open between requests:
// mapped once, their movie loaded once, up to 50 per thread, closed after
// 60 s unused. A file changed in place while open (truncated, rewritten)
// would make the next read of its mapping fault, so every reuse first checks
// that the file under the path is still the one mapped, same size and
// modification time; otherwise it is unmapped and opened again.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/base/mapped_file.h"
#include "core/cache/cache_item.h"
#include "vod/dash_vod_index.h"
#include "vod/mkv_loader.h"
#include "vod/mp4_fragment_source.h"
#include "vod/mp4_loader.h"

class IFileMapper {
 public:
  virtual ~IFileMapper() = default;
  // Maps the whole file read-only; on failure the view stays null.
  virtual void Map(const char* path, MappedFile& mapping) = 0;
  virtual void Unmap(MappedFile& mapping) = 0;
};

class FileMapper final : public IFileMapper {
 public:
  void Map(const char* path, MappedFile& mapping) override { MappedFile::OpenReadOnly(path, mapping); }
  void Unmap(MappedFile& mapping) override { MappedFile::Close(mapping); }
};

// Maps in one call the pages of [data, data + length) that are about to be
// read (or, with write, written) page by page: a fault per 4 KiB page costs
// more than the copy itself. Best effort; nothing happens where the system
// cannot.
void PrefaultRange(const void* data, uint64_t length, bool write);

// What identifies the contents of a file on disk.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// False when the path cannot be read.
bool StatFileIdentity(const std::string& path, FileIdentity& identity);
bool StatFileIdentity(int descriptor, FileIdentity& identity);

class TransmuxedMP4File {
 public:
  TransmuxedMP4File() = default;
  TransmuxedMP4File(const TransmuxedMP4File&) = delete;
  TransmuxedMP4File& operator=(const TransmuxedMP4File&) = delete;

  MappedFile mapping;
  MP4Loader loader;
  int64_t last_used = 0;
  FileIdentity identity;
  // Seconds: Last-Modified of what is made from the file.
  int64_t modification_time = 0;
  // Nanoseconds: the identity the playlist-structure cache keys on.
  uint64_t structure_time = 0;

  // A remote file held as a fragmented cache item is read through its
  // fragments (the contiguous loader then stays empty); the file holds the
  // item's reference for as long as it is used.
  CacheItemRef source;
  std::unique_ptr<FragmentAvailability> availability;
  std::unique_ptr<FragmentedMP4Loader> fragmented_loader;
  // A Matroska file: its reader instead of the MP4 loaders.
  std::unique_ptr<MkvLoader> mkv_loader;

  // Runs f with whichever loader reads this file.
  template <class F>
  decltype(auto) WithLoader(F&& f) const {
    if (fragmented_loader) return f(*fragmented_loader);
    return f(loader);
  }
  template <class F>
  decltype(auto) WithLoader(F&& f) {
    if (fragmented_loader) return f(*fragmented_loader);
    return f(loader);
  }

  // The DASH cut, made on the first DASH request and kept while the file
  // stays open. Marked built only once the build returned: a build that
  // threw starts again from its clearing step next time.
  const DashVodTrackIndex& GetDashSegmentIndex(uint32_t segment_seconds) {
    if (!dash_index_built) {
      WithLoader([&](auto& l) { l.BuildDashTrackIndex(dash_index, segment_seconds, segment_seconds); });
      dash_index_built = true;
    }
    return dash_index;
  }
  DashVodTrackIndex dash_index;
  bool dash_index_built = false;
};

// The open media files of one thread.
class OpenMediaFiles {
 public:
  static constexpr size_t kMaxOpen = 50;
  static constexpr int64_t kIdleSeconds = 60;

  explicit OpenMediaFiles(IFileMapper* mapper) : mapper_(mapper) {}
  ~OpenMediaFiles() { CloseIdle(0); }
  OpenMediaFiles(const OpenMediaFiles&) = delete;
  OpenMediaFiles& operator=(const OpenMediaFiles&) = delete;

  // 0 opened (file set), 1 failed (logged: "failed to open and map video
  // file='%s'" or "failed to load mp4 file structure for file='%s'").
  int Open(const std::string& path, int64_t now, TransmuxedMP4File*& file);
  // The same for a Matroska file, read by MkvLoader; a file the reader
  // refuses gives 1 without a message of its own (the caller names it).
  int OpenMkv(const std::string& path, int64_t now, TransmuxedMP4File*& file);
  // now 0: closes all.
  void CloseIdle(int64_t now);
  void EvictOldest();
  size_t Size() const { return files_.size(); }
  bool IsOpen(const std::string& path) const { return files_.count(path) != 0; }

 private:
  void Close(std::map<std::string, std::unique_ptr<TransmuxedMP4File>>::iterator it);
  int OpenKind(const std::string& path, int64_t now, TransmuxedMP4File*& file, bool mkv);

  IFileMapper* mapper_;
  std::map<std::string, std::unique_ptr<TransmuxedMP4File>> files_;
};
