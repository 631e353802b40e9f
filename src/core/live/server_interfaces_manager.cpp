#include "core/live/server_interfaces_manager.h"

#include <ostream>

#include "core/base/json_writer.h"

void ServerInterfacesManager::SetInterfaces(const std::string& hash, const RtmpInterfaceList& interfaces) {
  std::lock_guard<std::mutex> lock(mutex_);
  hash_ = hash;
  interfaces_ = interfaces;
}

std::string ServerInterfacesManager::GetHash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hash_;
}

bool ServerInterfacesManager::GetInterfacesIfChanged(const std::string& known_hash, RtmpInterfaceList& interfaces,
                                                     std::string& hash) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (known_hash == hash_) return false;
  interfaces = interfaces_;
  hash = hash_;
  return true;
}

void ServerInterfacesManager::ToJson(std::ostream& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out << '"' << section_ << "\":{";
  JsonWriteStringField(out, "hash", hash_);
  out << ",\"interfaces\":[";
  bool first = true;
  for (const RtmpInterface& entry : interfaces_) {
    if (!first) out << ',';
    first = false;
    out << '{';
    JsonWriteStringField(out, "ip", entry.ip);
    out << ",\"port\":" << entry.port << '}';
  }
  out << "]}";
}
