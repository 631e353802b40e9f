#pragma once
// Implemented in src/drm, installed by programs/tarvex (live_wiring.cpp).
// Where HTTP delivery gets the AES-128 key of an application's HLS streams
// (the DRM subsystem, a layer above). The program installs it at start-up;
// without one there is no key.
#include <cstdint>
#include <string>
#include <string_view>

// The key URI's file name of an application's AES-128 key: "hls.key" for
// version 0, "hls_N.key" for version N (each new key gets its own, so
// that a list holding chunks of the old and the new key names both).
std::string HlsKeyFileName(uint32_t version);
// True when the last component of path (any query left out) is such a
// name; version receives its N.
bool ParseHlsKeyPath(std::string_view path, uint32_t& version);

class IHlsKeySource {
 public:
  // False when app has no key.
  virtual bool GetHlsKey(const std::string& app, uint8_t key[16]) = 0;
  // The key of the URI of that version (ParseHlsKeyPath).
  virtual bool GetHlsKeyVersion(const std::string& app, uint32_t version, uint8_t key[16]) {
    return version == 0 && GetHlsKey(app, key);
  }
  // The stream is protected and its key is not there yet: its live lists
  // and segments are answered 503 with Retry-After, never clear. Asked
  // per live request, so it must be cheap while nothing waits.
  virtual bool IsKeyPending(const std::string& /*app*/, const std::string& /*stream*/) { return false; }
  // The application's DRM type gives AES-128 keys only, which DASH cannot
  // use: its DASH answers (the DVR's too) are refused, never clear.
  virtual bool RefusesDash(const std::string& /*app*/, const std::string& /*stream*/) { return false; }
  // The stream's DASH is keyed by a key server that has not given its key
  // yet: its DVR manifest and segments wait (503), as the live ones do.
  // Asking starts the key's set-up when nothing asked before.
  virtual bool IsCencKeyMissing(const std::string& /*app*/, const std::string& /*stream*/) { return false; }
  // The DVR thumbnails of a protected application would show its pictures
  // in the clear: refused.
  virtual bool RefusesDvrThumbnails(const std::string& /*app*/, const std::string& /*stream*/) { return false; }
  // No DRM type encrypts continuous MPEG-TS or Icecast answers: refused
  // for a protected application (asked before a pulled stream exists, and
  // by a running answer when ProtectionGeneration moved; tell false: that
  // one is not logged, the reload said what it ends).
  virtual bool RefusesContinuous(const std::string& /*app*/, const std::string& /*stream*/, bool /*icecast*/,
                                 bool /*tell*/ = true) {
    return false;
  }

 protected:
  ~IHlsKeySource() = default;
};

// Moves each time the protections in force change (a drm.conf reload, the
// panel's default key). Sessions and jobs of outputs no DRM type encrypts
// decided at their start whether they may run; they compare this with the
// value they started under (one atomic load) and ask again when it moved,
// so that protection added to a live application reaches them too.
uint64_t ProtectionGeneration();
void AdvanceProtectionGeneration();

// Installed once before the workers start; read without a lock afterwards.
void SetHlsKeySource(IHlsKeySource* source);
IHlsKeySource* GetHlsKeySource();
