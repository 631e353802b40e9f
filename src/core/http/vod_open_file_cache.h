#pragma once
// The open-file cache of local VOD files: players fetch one file in many
// small ranges, and each answer would otherwise look the name up, open,
// stat and close the file again. One cache per HTTP worker thread, so that
// nothing in it is shared or locked.
//
// Rules of an entry (a name under a route directory, checked in full by
// OpenCheckedFileUnderRoot when it was added):
// - within `valid` of its last check it is answered from memory: the same
//   descriptor, size and modification time, the disk not looked at;
// - past that, the next request of the name checks it again by one stat:
//   the name still leads to the same regular file (device and inode), and
//   the size and time are read anew; otherwise the entry is dropped and the
//   name opened afresh (a replaced file is never read through the old
//   descriptor, a removed one answers 404);
// - an entry past its validity that nobody asks for is closed (DropExpired,
//   and every lookup), so a removed file's inode is let go;
// - at most `entries` entries, hence descriptors; the least recently used
//   makes room. An answer still sending from a dropped entry's file keeps
//   that one descriptor until it is done (VodSharedFile).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/http/vod_local_paths.h"

class VodOpenFileCache {
 public:
  using Clock = std::chrono::steady_clock;
  VodOpenFileCache(size_t entries, Clock::duration valid);
  VodOpenFileCache(const VodOpenFileCache&) = delete;
  VodOpenFileCache& operator=(const VodOpenFileCache&) = delete;
  ~VodOpenFileCache();

  // An entry of path under root, within its validity or checked again now;
  // out gets the shared descriptor. False when there is none (or it no
  // longer stands): nothing is opened then.
  bool Lookup(const VodRoot& root, const std::string& path, VodOpenFile& out) {
    return Lookup(root, path, Clock::now(), out);
  }
  bool Lookup(const VodRoot& root, const std::string& path, Clock::time_point now, VodOpenFile& out);
  // Lookup, else the full check and open (OpenCheckedFileUnderRoot), kept
  // as a new entry. False when the file is not a regular one under root.
  bool Open(const VodRoot& root, const std::string& path, VodOpenFile& out) {
    return Open(root, path, Clock::now(), out);
  }
  bool Open(const VodRoot& root, const std::string& path, Clock::time_point now, VodOpenFile& out);
  // Closes the entries past their validity.
  void DropExpired(Clock::time_point now);
  // New limits; entries beyond a smaller bound are closed.
  void Configure(size_t entries, Clock::duration valid);
  void Clear();
  size_t Size() const;
  size_t Capacity() const { return entries_.size(); }
  Clock::duration Valid() const { return valid_; }

 private:
  struct Entry {
    size_t hash = 0;
    std::string root_path;
    std::string root_real;
    std::string path;
    std::string real;
    VodFileRef file;
    uint64_t size = 0;
    int64_t modified = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    Clock::time_point checked;
    Clock::time_point used;
  };
  static void Fill(const Entry& entry, VodOpenFile& out);
  Entry* Find(const VodRoot& root, const std::string& path, size_t hash, Clock::time_point now);

  std::vector<Entry> entries_;
  Clock::duration valid_;
};

// This thread's cache with the limits of the settings
// (`vod_open_file_cache_entries`, `vod_open_file_cache_valid`); null when
// they turn it off, and then every request checks the name on disk.
VodOpenFileCache* ThisThreadVodOpenFileCache();
// Closes the expired entries of this thread's cache, if it has one.
void DropExpiredVodOpenFiles();
