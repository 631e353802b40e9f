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

 protected:
  ~IHlsKeySource() = default;
};

// Installed once before the workers start; read without a lock afterwards.
void SetHlsKeySource(IHlsKeySource* source);
IHlsKeySource* GetHlsKeySource();
