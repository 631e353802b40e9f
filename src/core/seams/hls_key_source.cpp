#include "core/seams/hls_key_source.h"

#include <atomic>

namespace {
std::atomic<IHlsKeySource*> g_source{nullptr};
}  // namespace

void SetHlsKeySource(IHlsKeySource* source) { g_source.store(source, std::memory_order_release); }

IHlsKeySource* GetHlsKeySource() { return g_source.load(std::memory_order_acquire); }
