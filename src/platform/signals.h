#pragma once
// Stop signals. On Windows a console Ctrl+C runs its handler on a thread the
// runtime creates; here SIGINT and SIGTERM are blocked in every thread and one
// dedicated thread waits for them, so the handlers may log and take locks
// (nothing of that is allowed inside a real signal handler).

namespace Platform {

using StopSignalHandler = void (*)(int signal_number);

// Blocks SIGINT and SIGTERM in the calling thread (threads created later
// inherit the mask), ignores SIGPIPE process-wide, and starts the signal
// thread. Call it before any other thread exists. The first SIGINT runs
// on_interrupt; after that SIGINT gets its default action again, so a second
// Ctrl+C ends a stuck process. Every SIGTERM runs the terminate handler
// (SetTerminateHandler), or on_interrupt when none is set. Returns false
// with errno set when the signals cannot be taken over.
bool InstallStopSignals(StopSignalHandler on_interrupt);

// Routes SIGTERM to another handler (the service host's STOP control).
void SetTerminateHandler(StopSignalHandler handler);

}  // namespace Platform
