#pragma once
// The listen interfaces of a protocol as the panel's settings section gives
// them ("RtspSettings", later "IcecastSettings"): a hash and a list of
// {ip, port}. The settings reader replaces them; the protocol's listener
// thread polls for a change. Kept in the core so that each protocol and the
// panel reach it without linking one another. Safe from any thread.
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/live_stream_settings.h"

class ServerInterfacesManager {
 public:
  // section: the member name ToJson writes.
  explicit ServerInterfacesManager(std::string section) : section_(std::move(section)) {}

  void SetInterfaces(const std::string& hash, const RtmpInterfaceList& interfaces);
  std::string GetHash() const;
  // False when known_hash is the current one; otherwise copies the list and
  // the hash out.
  bool GetInterfacesIfChanged(const std::string& known_hash, RtmpInterfaceList& interfaces, std::string& hash) const;
  // "<section>":{"hash":"..","interfaces":[{"ip":"..","port":..},..]}
  void ToJson(std::ostream& out) const;
  const std::string& GetSectionName() const { return section_; }

 private:
  const std::string section_;
  mutable std::mutex mutex_;
  std::string hash_;
  RtmpInterfaceList interfaces_;
};

// The listening sockets a protocol's thread keeps for the interfaces it
// was given, by "ip:port". Update binds what is new and tells which sockets
// the list no longer has; the thread closes those (with their connections)
// and forgets them. Used by one thread only.
class BoundInterfaceSockets {
 public:
  // bind: a listening socket for the entry, or -1 (it logs why). False when
  // a bind failed, so that the same list is applied again later.
  bool Update(const RtmpInterfaceList& interfaces, const std::function<int(const RtmpInterface&)>& bind,
              std::vector<int>& dropped);
  void Forget(int socket);
  size_t Size() const { return bound_.size(); }
  void Clear() { bound_.clear(); }

 private:
  std::map<std::string, int> bound_;
};
