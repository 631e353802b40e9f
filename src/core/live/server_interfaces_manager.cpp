#include "core/live/server_interfaces_manager.h"

#include <ostream>
#include <set>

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

bool BoundInterfaceSockets::Update(const RtmpInterfaceList& interfaces,
                                   const std::function<int(const RtmpInterface&)>& bind, std::vector<int>& dropped) {
  bool failed = false;
  std::set<std::string> wanted;
  for (const RtmpInterface& entry : interfaces) {
    const std::string key = entry.ip + ":" + std::to_string(entry.port);
    wanted.insert(key);
    if (bound_.count(key) != 0) continue;
    const int fd = entry.port > 0 && entry.port <= 65535 ? bind(entry) : -1;
    if (fd < 0) {
      failed = true;
      continue;
    }
    bound_[key] = fd;
  }
  for (const auto& [key, fd] : bound_) {
    if (wanted.count(key) == 0) dropped.push_back(fd);
  }
  return !failed;
}

void BoundInterfaceSockets::Forget(int socket) {
  for (auto it = bound_.begin(); it != bound_.end(); ++it) {
    if (it->second == socket) {
      bound_.erase(it);
      return;
    }
  }
}
