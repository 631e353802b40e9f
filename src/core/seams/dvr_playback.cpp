#include "core/seams/dvr_playback.h"

#include <atomic>

namespace {
std::atomic<IDvrPlayback*> g_playback{nullptr};
}

void SetDvrPlayback(IDvrPlayback* playback) { g_playback.store(playback); }
IDvrPlayback* GetDvrPlayback() { return g_playback.load(); }

bool IsDvrInitName(const std::string& name) { return name.rfind("dvr_iv_", 0) == 0 || name.rfind("dvr_ia_", 0) == 0; }
