#include "access/ppv_api_manager.h"

bool PPVApiManager::IsClientDenied(const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a pay-per-view URL there is no deny list.
  return false;
}
