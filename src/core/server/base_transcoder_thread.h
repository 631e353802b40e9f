#pragma once
// The base of every transcoder thread (decoders, filters, encoders, the
// NDI and Dante readers and their manager). Their owners stop them one at a
// time, long before the server exits, so the bodies poll a stop request of
// their own instead of the server's exit flag.
#include <atomic>
#include <string>

#include "core/server/server_thread.h"

class BaseTranscoderThread : public ServerThread {
 public:
  BaseTranscoderThread(Server* server, std::string name) : ServerThread(server, std::move(name)) {}

  // Callable from any thread; never withdrawn.
  void RequestStop() {
    stop_requested_.store(true);
    OnStopRequested();
  }
  bool IsStopRequested() const { return stop_requested_.load(); }

 protected:
  // After the request is raised, on the caller's thread: a body that sleeps
  // on something of its own wakes here.
  virtual void OnStopRequested() {}

 private:
  std::atomic<bool> stop_requested_{false};
};
