#pragma once
// Last-chance crash log. On a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) the handler writes the exception line, the registers and a
// backtrace into the main log, then lets the signal take its default action.
// It runs on an alternate stack and uses only write(2) and
// backtrace_symbols_fd: the crash may have happened inside the allocator or
// while the log mutex was held.
#include <cstddef>

namespace Platform {

// Installs the handler for the calling process and an alternate stack for
// the calling thread. Returns false on failure.
bool InstallCrashHandler();

// Gives the calling thread its own alternate signal stack, so that a stack
// overflow on it is still logged. Long-running threads call it once.
bool InstallCrashStackForThread();

// The descriptor the crash lines go to (the main log), or -1 for none. The
// logger calls it whenever it opens or closes the main log.
void SetCrashLogDescriptor(int fd);

// For a descriptor that carries framed messages (a worker program's log
// pipe): frame sends one block of text (one or more whole lines, each with
// its line feed) as one message, using only async-signal-safe calls. Null
// (the default): the text goes out as it is.
using CrashTextFramer = void (*)(int fd, const char* text, size_t length);
void SetCrashLogFramer(CrashTextFramer framer);

}  // namespace Platform
