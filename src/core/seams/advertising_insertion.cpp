#include "core/seams/advertising_insertion.h"

#include <atomic>

namespace {
std::atomic<IAdvertisingInsertion*> g_insertion{nullptr};
}  // namespace

void SetAdvertisingInsertion(IAdvertisingInsertion* insertion) {
  g_insertion.store(insertion, std::memory_order_release);
}

IAdvertisingInsertion* FindAdvertisingInsertion() { return g_insertion.load(std::memory_order_acquire); }
