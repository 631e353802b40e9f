#include "core/seams/whip_sessions.h"

#include <atomic>

#include "core/base/session_types.h"
#include "core/base/url_utils.h"

namespace {
std::atomic<IWhipSessions*> g_sessions{nullptr};
}  // namespace

void SetWhipSessions(IWhipSessions* sessions) { g_sessions.store(sessions, std::memory_order_release); }

IWhipSessions* GetWhipSessions() { return g_sessions.load(std::memory_order_acquire); }

bool SplitWhipTarget(const std::string& target, std::string& app, std::string& stream) {
  return Utils::SplitStreamPath(SessionTypes::kWhip, target, app, stream) && !app.empty() &&
         !stream.empty();
}
