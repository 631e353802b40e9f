#pragma once
// Facts about the running process and its threads.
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

// Raises the process's soft limit of open descriptors to its hard limit.
// soft and hard receive the limits in force afterwards; false when they
// cannot be read (nothing changed).
bool RaiseOpenFileLimit(uint64_t& soft, uint64_t& hard);
// A bound for descriptors one kind of object keeps open, leaving most to
// sockets: the soft limit's share (soft / divisor), at most most (and most
// when the limit is unknown or unlimited).
int32_t OpenFileShare(uint32_t divisor, int32_t most);

}  // namespace Platform
