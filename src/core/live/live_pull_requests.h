#pragma once
// What the HTTP and websocket delivery in the core asks of the on-demand pulls,
// which live a layer above. The program installs the real manager at start-up;
// without one nothing is pullable.
#include <cstdint>
#include <string>

class ILivePullRequests {
 public:
  virtual bool IsPullStream(const std::string& app, const std::string& stream) const = 0;
  // Starts or keeps alive the on-demand pull of app/stream; fire and forget.
  virtual void RequestOnDemandHttp(const std::string& app, const std::string& stream, int64_t now_ms) = 0;

 protected:
  ~ILivePullRequests() = default;
};

// Installed once before the workers start; read without a lock afterwards.
void SetLivePullRequests(ILivePullRequests* requests);
ILivePullRequests* GetLivePullRequests();
