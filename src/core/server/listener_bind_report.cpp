#include "core/server/listener_bind_report.h"

#include "core/base/logger.h"
#include "core/server/server.h"

namespace {
std::string AddressKey(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }
}  // namespace

void ListenerBindReport::Failed(Server* server, bool startup, const std::string& ip, int port,
                                const std::string& reason) {
  if (startup && server != nullptr) {
    LogFatal("failed to bind %s socket %s:%d: %s; tarvex stops (free the port or change the %s listener)", protocol_,
             ip.c_str(), port, reason.c_str(), protocol_);
    server->FailStartup();
    return;
  }
  if (reported_.insert(AddressKey(ip, port)).second) {
    LogError("failed to bind %s socket %s:%d: %s (the listeners already bound stay; tried again at each settings check)",
             protocol_, ip.c_str(), port, reason.c_str());
  } else {
    LogDebug("failed to bind %s socket %s:%d: %s", protocol_, ip.c_str(), port, reason.c_str());
  }
}

void ListenerBindReport::Bound(const std::string& ip, int port) { reported_.erase(AddressKey(ip, port)); }
