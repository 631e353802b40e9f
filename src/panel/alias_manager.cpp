#include "panel/alias_manager.h"

AliasManager& AliasManager::Instance() {
  static AliasManager manager;
  return manager;
}

bool AliasManager::Resolve(int /*protocol*/, const std::string& /*requested*/, std::string& resolved) const {
  resolved.clear();
  return false;
}

bool AliasManager::ResolveHttp(const std::string& requested, std::string& resolved) const {
  return Resolve(0, requested, resolved);
}

bool AliasManager::ResolveRtmp(const std::string& requested, std::string& resolved) const {
  return Resolve(1, requested, resolved);
}

bool AliasManager::ResolveRtsp(const std::string& requested, std::string& resolved) const {
  return Resolve(2, requested, resolved);
}
