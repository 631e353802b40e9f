#pragma once
// Implemented in src/panel (AliasManager).
// Application aliases are panel settings; the delivery code below the panel
// asks for them through this interface. Without an installed resolver no
// application has an alias.
#include <string>

class IAppAliasResolver {
 public:
  // Each fills `resolved` and answers true when `requested` is an alias for
  // the protocol; otherwise leaves `resolved` empty and answers false.
  virtual bool ResolveHttp(const std::string& requested, std::string& resolved) const = 0;
  virtual bool ResolveRtmp(const std::string& requested, std::string& resolved) const = 0;
  virtual bool ResolveRtsp(const std::string& requested, std::string& resolved) const = 0;

 protected:
  ~IAppAliasResolver() = default;
};

// Installed once before the listeners start; read without a lock afterwards.
void SetAppAliasResolver(const IAppAliasResolver* resolver);

// Convenience forms that answer "no alias" when nothing is installed.
bool ResolveHttpAlias(const std::string& requested, std::string& resolved);
bool ResolveRtmpAlias(const std::string& requested, std::string& resolved);
bool ResolveRtspAlias(const std::string& requested, std::string& resolved);
