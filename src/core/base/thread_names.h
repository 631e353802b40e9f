#pragma once
#include <cstddef>
#include <cstdint>

namespace Utils {

// Registers the calling thread's name in the process thread-name table
// (one entry per thread id; a second call renames).
void SetCurrentThreadName(const char* name);

// Copies the calling thread's registered name into buffer, cut to
// capacity - 1 characters and zero-terminated. A thread with no entry leaves
// the buffer as it was.
void GetCurrentThreadName(char* buffer, size_t capacity);

uint32_t CurrentThreadId();
uint32_t CurrentProcessId();

}  // namespace Utils
