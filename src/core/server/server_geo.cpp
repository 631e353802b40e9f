// The GeoIP database update thread: the server owns it, the access control
// makes it.
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/server/server.h"
#include "core/server/server_thread.h"

void Server::SetGeoDbUpdateThreadFactory(std::function<std::unique_ptr<ServerThread>(Server&)> factory) {
  std::lock_guard<std::mutex> lock(geo_thread_mutex_);
  geo_thread_factory_ = std::move(factory);
}

bool Server::StartGeoDbUpdateThread(bool forced) {
  std::lock_guard<std::mutex> lock(geo_thread_mutex_);
  if (geo_thread_ != nullptr) return true;
  const Config& config = GetConfig();
  if (config.IsGeoipUpdateNever()) return false;
  if (!forced && !config.IsGeoipUpdateAlways()) return false;
  if (!geo_thread_factory_) return false;
  std::unique_ptr<ServerThread> thread = geo_thread_factory_(*this);
  if (thread == nullptr || !thread->Start()) {
    LogError("failed to create GeoDB update thread");
    return false;
  }
  geo_thread_ = std::move(thread);
  return true;
}

void Server::JoinGeoDbUpdateThread() {
  std::unique_ptr<ServerThread> thread;
  {
    std::lock_guard<std::mutex> lock(geo_thread_mutex_);
    thread.swap(geo_thread_);
  }
  if (thread != nullptr) thread->Join();
}
