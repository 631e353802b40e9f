#include "core/cache/cache_disk_state.h"

#include <cerrno>
#include <cstring>

#include "core/base/logger.h"

CacheDiskState::State CacheDiskState::Classify(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kFull;
    case EROFS:
    case EACCES:
    case EPERM:
      return kReadOnly;
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ESTALE:
      return kGone;
    default:
      return kFailing;
  }
}

const char* CacheDiskState::Name(State state) {
  switch (state) {
    case kWritable:
      return "writable";
    case kFull:
      return "full";
    case kReadOnly:
      return "read-only";
    case kGone:
      return "gone";
    case kFailing:
      break;
  }
  return "failing";
}

bool CacheDiskState::NoteFailure(const std::string& path, int error, int64_t now_ms) {
  last_failure_ms_.store(now_ms, std::memory_order_relaxed);
  const State state = Classify(error);
  if (Get() == state) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (Get() == state) return false;
  state_.store(state, std::memory_order_relaxed);
  LogError("disk cache is %s: path='%s' reason='%s' (errno=%d); items that do not fit in RAM are refused until "
           "it is writable again",
           Name(state), path.c_str(), std::strerror(error), error);
  return true;
}

bool CacheDiskState::NoteSuccess(const std::string& path, int64_t now_ms) {
  if (Get() == kWritable || now_ms - last_failure_ms_.load(std::memory_order_relaxed) < kRecoveryMs) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const State was = Get();
  if (was == kWritable) return false;
  state_.store(kWritable, std::memory_order_relaxed);
  LogError("disk cache is writable again: path='%s' (it was %s)", path.c_str(), Name(was));
  return true;
}
