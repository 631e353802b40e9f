#include "core/seams/dvr_playback.h"

#include <atomic>

namespace {
std::atomic<IDvrPlayback*> g_playback{nullptr};
}

void SetDvrPlayback(IDvrPlayback* playback) { g_playback.store(playback); }
IDvrPlayback* GetDvrPlayback() { return g_playback.load(); }
