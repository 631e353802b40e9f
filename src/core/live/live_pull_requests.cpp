#include "core/live/live_pull_requests.h"

#include <atomic>

namespace {
std::atomic<ILivePullRequests*> g_requests{nullptr};
}  // namespace

void SetLivePullRequests(ILivePullRequests* requests) { g_requests.store(requests, std::memory_order_release); }

ILivePullRequests* GetLivePullRequests() { return g_requests.load(std::memory_order_acquire); }
