#pragma once
// A worker's own copies of the shared-memory cache items it sends often.
//
// Every viewer of a live stream asks for the same few segments, and sending
// them straight from the cache's shared memory costs twice. sendfile looks
// shared memory up one 4 KiB page at a time, taking each page's reference and
// lock, where an ordinary file's page cache holds large pages that it takes in
// batches. And with several workers, each one sending the same segment from
// the same pages, the workers keep pulling the lines of those page records
// from each other's caches. Past its first answers of an item, a worker sends
// from a copy of its own instead: an unnamed file in the cache directory
// (shared memory where that directory cannot hold one), whose pages stay in
// one core's cache. The copies are bounded in bytes per worker (the least
// recently used one goes first) and dropped once the worker has not sent them
// for a while (segments that left the playlist), mostly before the system
// would write their pages to the disk. Their descriptors come from a budget
// all workers share (an eighth of the open-file limit, as the shared memory's
// own), so that copies never take the descriptors connections need. Only the
// worker's own thread uses its table.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/process_info.h"

class CacheItem;

class WorkerSendCopies {
 public:
  // A copy's descriptor, closed with the last holder: a session keeps it
  // until its answer is out, whatever the worker dropped meanwhile.
  class Copy {
   public:
    Copy(int fd, Platform::OpenFileBudget* descriptors) : fd_(fd), descriptors_(descriptors) {}
    ~Copy();
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
    int Fd() const { return fd_; }

   private:
    int fd_;
    Platform::OpenFileBudget* descriptors_;
  };
  using CopyPtr = std::shared_ptr<const Copy>;

  // Answers a worker gives of an item from the shared pages before it
  // makes its own copy: an item sent once or twice is not worth one.
  static constexpr uint32_t kSharedAnswers = 2;
  // Seconds without an answer after which a copy goes.
  static constexpr int64_t kIdleSeconds = 10;
  static constexpr uint64_t kDefaultBudget = uint64_t{32} << 20;

  // descriptors: null takes the budget all workers share (tests give
  // their own).
  explicit WorkerSendCopies(uint64_t budget = kDefaultBudget, Platform::OpenFileBudget* descriptors = nullptr);

  // Where the copies are made (see Platform::CreateFileCopy); empty, the
  // default, makes them in shared memory.
  void SetDirectory(std::string directory) { directory_ = std::move(directory); }

  // The copy to send item (ready, in shared memory) from, made now when
  // the item has had its answers from the shared pages; null to send from
  // those. now: seconds, for the idle sweep.
  CopyPtr ForItem(const CacheItem& item, int64_t now);
  // Drops the copies not used since now - kIdleSeconds, and the records of
  // items that never got one.
  void DropIdle(int64_t now);

  uint64_t Bytes() const { return bytes_; }
  size_t Count() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t size = 0;
    uint32_t answers = 0;
    int64_t last_used = 0;
    CopyPtr copy;
  };
  // Makes room for size bytes: false when it cannot be had.
  bool MakeRoom(uint64_t size, uint64_t keep_serial);

  // By item serial: an address may come back for another item.
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t bytes_ = 0;
  uint64_t budget_;
  Platform::OpenFileBudget* descriptors_;
  std::string directory_;
};
