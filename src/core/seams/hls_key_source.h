#pragma once
// Implemented in src/drm, installed by programs/tarvex (live_wiring.cpp).
// Where HTTP delivery gets the AES-128 key of an application's HLS streams
// (the DRM subsystem, a layer above). The program installs it at start-up;
// without one there is no key.
#include <cstdint>
#include <string>

class IHlsKeySource {
 public:
  // False when app has no key.
  virtual bool GetHlsKey(const std::string& app, uint8_t key[16]) = 0;
  // The stream is protected and its key is not there yet: its live lists
  // and segments are answered 503 with Retry-After, never clear. Asked
  // per live request, so it must be cheap while nothing waits.
  virtual bool IsKeyPending(const std::string& /*app*/, const std::string& /*stream*/) { return false; }
  // The application's DRM type gives AES-128 keys only, which DASH cannot
  // use: its DASH answers (the DVR's too) are refused, never clear.
  virtual bool RefusesDash(const std::string& /*app*/, const std::string& /*stream*/) { return false; }
  // No DRM type encrypts continuous MPEG-TS or Icecast answers: refused
  // for a protected application (asked before a pulled stream exists).
  virtual bool RefusesContinuous(const std::string& /*app*/, const std::string& /*stream*/, bool /*icecast*/) {
    return false;
  }

 protected:
  ~IHlsKeySource() = default;
};

// Installed once before the workers start; read without a lock afterwards.
void SetHlsKeySource(IHlsKeySource* source);
IHlsKeySource* GetHlsKeySource();
