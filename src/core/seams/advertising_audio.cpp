#include "core/seams/advertising_audio.h"

#include <atomic>

namespace {
std::atomic<IAdvertisingAudioInsertion*> g_audio_insertion{nullptr};
}  // namespace

void SetAdvertisingAudioInsertion(IAdvertisingAudioInsertion* insertion) {
  g_audio_insertion.store(insertion, std::memory_order_release);
}

IAdvertisingAudioInsertion* FindAdvertisingAudioInsertion() {
  return g_audio_insertion.load(std::memory_order_acquire);
}
