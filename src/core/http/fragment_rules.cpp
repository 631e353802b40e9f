#include "core/http/fragment_rules.h"

#include "core/base/logger.h"
#include "core/cache/cache_item.h"

bool IsFragmentSendable(const CacheItem& item, uint32_t index) {
  if (index >= item.GetFragmentsCount()) {
    // The announced length runs past the object: it cannot be completed.
    LogError("cache item key='%s' fragment=%u is beyond the item", item.GetKey().c_str(), index);
    return false;
  }
  if (item.IsFragmentFailed(index)) {
    LogError("cache item key='%s' fragment=%u is failed", item.GetKey().c_str(), index);
    return false;
  }
  return true;
}
