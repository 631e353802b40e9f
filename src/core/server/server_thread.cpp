#include "core/server/server_thread.h"

#include <boost/thread/thread.hpp>
#include <exception>

#include "core/base/logger.h"
#include "core/server/server.h"
#include "platform/crash_handler.h"

ServerThread::ServerThread(Server* server, std::string name) : server_(server), name_(std::move(name)) {}

ServerThread::~ServerThread() {
  // A thread still attached here would run on a deleted object; the server
  // joins every thread before deleting it, so this is a last resort.
  if (thread_ && thread_->joinable()) thread_->detach();
}

bool ServerThread::Start() {
  if (thread_) return false;
  try {
    thread_ = std::make_unique<boost::thread>([this] { Entry(); });
  } catch (const std::exception&) {
    thread_.reset();
    return false;
  }
  return true;
}

bool ServerThread::Join() {
  if (!thread_) return false;
  thread_->join();
  thread_.reset();
  return true;
}

void ServerThread::Interrupt() {
  if (thread_) thread_->interrupt();
}

bool ServerThread::IsExitRequested() const { return server_->IsExitRequested(); }

bool ServerThread::Sleep(int seconds) { return server_->WaitExit(seconds); }

void ServerThread::Entry() {
  // A stack overflow on this thread still reaches the crash log.
  Platform::InstallCrashStackForThread();
  if (!name_.empty()) SetLogThreadName(name_.c_str());
  Run();
  finished_.store(true);
}
