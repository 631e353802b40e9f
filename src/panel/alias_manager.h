#pragma once
// Application aliases per protocol. The panel's alias settings are not read
// yet, so no name is an alias; the class is the one place they will land.
#include <string>

#include "core/seams/app_alias_resolver.h"

class AliasManager final : public IAppAliasResolver {
 public:
  static AliasManager& Instance();

  // protocol 0 HTTP, 1 RTMP, 2 RTSP.
  bool Resolve(int protocol, const std::string& requested, std::string& resolved) const;

  bool ResolveHttp(const std::string& requested, std::string& resolved) const override;
  bool ResolveRtmp(const std::string& requested, std::string& resolved) const override;
  bool ResolveRtsp(const std::string& requested, std::string& resolved) const override;

 private:
  AliasManager() = default;
};
