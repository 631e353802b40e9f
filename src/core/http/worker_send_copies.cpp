#include "core/http/worker_send_copies.h"

#include <unistd.h>

#include "core/cache/cache_item.h"
#include "platform/mapped_memory.h"

namespace {

Platform::OpenFileBudget g_copy_descriptors(8, 4096);

}  // namespace

WorkerSendCopies::Copy::~Copy() {
  if (fd_ < 0) return;
  close(fd_);
  descriptors_->Give();
}

WorkerSendCopies::WorkerSendCopies(uint64_t budget, Platform::OpenFileBudget* descriptors)
    : budget_(budget), descriptors_(descriptors != nullptr ? descriptors : &g_copy_descriptors) {}

WorkerSendCopies::CopyPtr WorkerSendCopies::ForItem(const CacheItem& item, int64_t now) {
  const uint64_t size = item.GetSize();
  if (size == 0 || size > budget_) return nullptr;
  Entry& entry = entries_[item.GetSerial()];
  entry.last_used = now;
  if (entry.copy) return entry.copy;
  if (++entry.answers <= kSharedAnswers) return nullptr;
  if (!MakeRoom(size, item.GetSerial())) return nullptr;
  // No descriptor or memory for a copy: the shared pages serve, and the
  // next answers try again.
  if (!descriptors_->Take()) return nullptr;
  const int fd = Platform::CreateFileCopy(directory_.c_str(), item.Data(), size);
  if (fd < 0) {
    descriptors_->Give();
    return nullptr;
  }
  entry.copy = std::make_shared<const Copy>(fd, descriptors_);
  entry.size = size;
  bytes_ += size;
  return entry.copy;
}

bool WorkerSendCopies::MakeRoom(uint64_t size, uint64_t keep_serial) {
  while (bytes_ + size > budget_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->second.copy || it->first == keep_serial) continue;
      if (oldest == entries_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    if (oldest == entries_.end()) return false;
    bytes_ -= oldest->second.size;
    entries_.erase(oldest);
  }
  return true;
}

void WorkerSendCopies::DropIdle(int64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last_used < kIdleSeconds) {
      ++it;
      continue;
    }
    bytes_ -= it->second.size;
    it = entries_.erase(it);
  }
}
