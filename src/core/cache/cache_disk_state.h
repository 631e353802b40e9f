#pragma once
// What the cache directory last answered when the cache wrote into it. A
// full, read-only or vanished directory refuses every file made there, many
// a second while streams are published: the log gets one line when the
// answer changes (with the path and the reason) and one when files can be
// made again, and each refused file goes to RAM or is refused alone.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CacheDiskState {
 public:
  enum State : int { kWritable = 0, kFull = 1, kReadOnly = 2, kGone = 3, kFailing = 4 };
  // A nearly full directory takes small files and refuses large ones, in
  // turns: it counts as writable again only once this long has passed
  // without a refusal, so the log does not flip with every item.
  static constexpr int64_t kRecoveryMs = 30000;

  // The state an errno of a failed file operation puts the directory in.
  static State Classify(int error);
  // "writable", "full", "read-only", "gone", "failing".
  static const char* Name(State state);

  // A file under the cache directory could not be made or written; true
  // when this changed the state (the change is then logged).
  bool NoteFailure(const std::string& path, int error, int64_t now_ms);
  // A file was made: true when it ended a failing state (logged).
  bool NoteSuccess(const std::string& path, int64_t now_ms);
  State Get() const { return static_cast<State>(state_.load(std::memory_order_relaxed)); }

 private:
  // Read without the mutex on every success; changed under it, so two
  // threads never both log the same change.
  std::atomic<int> state_{kWritable};
  std::atomic<int64_t> last_failure_ms_{0};
  std::mutex mutex_;
};
