#pragma once
// Small fakes shared by the server spine tests.
#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <functional>
#include <sstream>
#include <string>

#include "core/base/config_loader.h"
#include "core/server/server.h"
#include "core/server/server_thread.h"

namespace test {

// Loads settings text into the process-wide configuration (each test case
// runs in its own process).
inline bool LoadSettings(const std::string& text) {
  std::istringstream in(text);
  return LoadConfigFile(in) == 0;
}

// A thread whose body is a function of the thread.
class FakeThread : public ServerThread {
 public:
  FakeThread(Server* server, std::string name, std::function<int(FakeThread&)> body)
      : ServerThread(server, std::move(name)), body_(std::move(body)) {}
  int Run() override { return body_(*this); }

 private:
  std::function<int(FakeThread&)> body_;
};

// The body of most server threads: sleep until the exit is requested.
inline int SleepUntilExit(FakeThread& thread) {
  while (!thread.Sleep(1)) {
  }
  return 0;
}

// The body of a thread that never polls the exit flag (the pay-per-publish
// thread): it waits for work that never comes until it is interrupted.
// True when the interruption ended the wait.
inline bool WaitUntilInterrupted() {
  boost::mutex mutex;
  boost::condition_variable work;
  try {
    boost::unique_lock<boost::mutex> lock(mutex);
    for (;;) work.wait(lock);
  } catch (const boost::thread_interrupted&) {
    return true;
  }
}

}  // namespace test
