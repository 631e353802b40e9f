#include "core/seams/whip_sessions.h"

#include <atomic>

namespace {
std::atomic<IWhipSessions*> g_sessions{nullptr};
}  // namespace

void SetWhipSessions(IWhipSessions* sessions) { g_sessions.store(sessions, std::memory_order_release); }

IWhipSessions* GetWhipSessions() { return g_sessions.load(std::memory_order_acquire); }
