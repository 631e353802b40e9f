#include "core/seams/app_alias_resolver.h"

#include <atomic>

namespace {
std::atomic<const IAppAliasResolver*> g_resolver{nullptr};
}  // namespace

void SetAppAliasResolver(const IAppAliasResolver* resolver) { g_resolver.store(resolver, std::memory_order_release); }

bool ResolveHttpAlias(const std::string& requested, std::string& resolved) {
  resolved.clear();
  const IAppAliasResolver* resolver = g_resolver.load(std::memory_order_acquire);
  return resolver != nullptr && resolver->ResolveHttp(requested, resolved);
}

bool ResolveRtmpAlias(const std::string& requested, std::string& resolved) {
  resolved.clear();
  const IAppAliasResolver* resolver = g_resolver.load(std::memory_order_acquire);
  return resolver != nullptr && resolver->ResolveRtmp(requested, resolved);
}

bool ResolveRtspAlias(const std::string& requested, std::string& resolved) {
  resolved.clear();
  const IAppAliasResolver* resolver = g_resolver.load(std::memory_order_acquire);
  return resolver != nullptr && resolver->ResolveRtsp(requested, resolved);
}
