#pragma once
// Facts about the running process and its threads.
#include <atomic>
#include <cstdint>
#include <string>

namespace Platform {

// Full path of the running program, or empty when it cannot be read.
std::string GetExecutablePath();

// System ids of the calling thread and of the process.
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();

// The calling thread's name as its log lines show it: set by
// SetThreadLogName, at most kThreadLogNameSize - 1 characters. It lives in
// thread-local storage so the logger and the crash handler read it without
// a lock (the crash handler may run while a lock is held).
constexpr int kThreadLogNameSize = 20;
const char* ThreadLogName();
void SetThreadLogName(const char* name);

// Every file the process makes from here on is 0640 at most and every
// directory 0750 (umask 027 added to the one it was started with, which
// stays where it is stricter): logs, DVR archives, cache and state files
// hold viewers' addresses and stream content, whatever shell or unit
// started the server.
void RestrictNewFileModes();

// Raises the process's soft limit of open descriptors to its hard limit.
// soft and hard receive the limits in force afterwards; false when they
// cannot be read (nothing changed).
bool RaiseOpenFileLimit(uint64_t& soft, uint64_t& hard);
// A bound for descriptors one kind of object keeps open, leaving most to
// sockets: the soft limit's share (soft / divisor), at most most (and most
// when the limit is unknown or unlimited).
int32_t OpenFileShare(uint32_t divisor, int32_t most);

// The descriptors one kind of object holds at once, within OpenFileShare
// (divisor, most), read at the first Take (after start-up has raised the
// limit). Take and Give may come from any thread.
class OpenFileBudget {
 public:
  constexpr OpenFileBudget(uint32_t divisor, int32_t most) : divisor_(divisor), most_(most) {}
  OpenFileBudget(const OpenFileBudget&) = delete;
  OpenFileBudget& operator=(const OpenFileBudget&) = delete;

  // One more descriptor, when the bound leaves room for it; Give it back.
  bool Take();
  void Give() { held_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const uint32_t divisor_;
  const int32_t most_;
  std::atomic<int32_t> limit_{-1};
  std::atomic<int32_t> held_{0};
};

}  // namespace Platform
