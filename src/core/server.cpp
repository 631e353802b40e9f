#include "core/server.h"

#include <chrono>

#include "core/base/logger.h"

Server::Server() = default;
Server::~Server() = default;

void Server::Prepare() {}

int Server::Run() {
  while (!WaitExit(3600)) {
  }
  return 0;
}

void Server::Shutdown() { LogInfo("server stopped"); }

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    exit_requested_.store(true);
  }
  wait_cv_.notify_all();
}

bool Server::WaitExit(int seconds) {
  if (seconds <= 0) return IsExitRequested();
  std::unique_lock<std::mutex> lock(wait_mutex_);
  return wait_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return exit_requested_.load(); });
}
