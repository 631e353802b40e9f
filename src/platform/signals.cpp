#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform/process_info.h"

namespace Platform {
namespace {

std::atomic<StopSignalHandler> g_on_interrupt{nullptr};
std::atomic<StopSignalHandler> g_on_terminate{nullptr};

void* SignalThreadMain(void*) {
  SetThreadLogName("signal");
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGTERM);
  for (;;) {
    int sig = 0;
    if (sigwait(&waited, &sig) != 0) continue;
    if (sig == SIGINT) {
      // Handled once: from now on this thread lets SIGINT through with its
      // default action, so a second Ctrl+C ends the process.
      sigdelset(&waited, SIGINT);
      signal(SIGINT, SIG_DFL);
      sigset_t interrupt_only;
      sigemptyset(&interrupt_only);
      sigaddset(&interrupt_only, SIGINT);
      pthread_sigmask(SIG_UNBLOCK, &interrupt_only, nullptr);
      if (StopSignalHandler handler = g_on_interrupt.load()) handler(sig);
    } else if (sig == SIGTERM) {
      StopSignalHandler handler = g_on_terminate.load();
      if (handler == nullptr) handler = g_on_interrupt.load();
      if (handler != nullptr) handler(sig);
    }
  }
  return nullptr;
}

}  // namespace

bool InstallStopSignals(StopSignalHandler on_interrupt) {
  g_on_interrupt.store(on_interrupt);
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  rc = pthread_create(&thread, &attr, SignalThreadMain, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return true;
}

void SetTerminateHandler(StopSignalHandler handler) { g_on_terminate.store(handler); }

}  // namespace Platform
