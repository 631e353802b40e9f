#pragma once
// The process-wide DRM manager, as live packaging calls it: streams register
// the outputs they package, and the packagers ask per track whether an init
// segment must be protected, and per HLS chunk whether it must be encrypted.
//
// No protection is configured yet (there are no key servers): every stream
// is recorded and answered "not protected". Lock order: a caller may hold a
// stream's lock when it calls in; the manager never calls out under its own.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class SocketBuffer;

// What a protected init segment is made with.
struct CencInitParams {
  uint32_t scheme = 0;  // 'cenc' or 'cbcs'
  std::vector<uint8_t> pssh;
  std::vector<uint8_t> key_id;       // 16 bytes, or empty
  std::vector<uint8_t> constant_iv;  // 16 bytes, or empty
};

// One track of a stream's output, as a packager asks about it.
struct CencParamsRequest {
  uint32_t hls_fmp4 = 0;  // 0 DASH, 1 HLS fMP4
  bool is_video = false;
  std::string app;
  std::string stream;
  uint64_t width = 0;  // video only
  uint64_t height = 0;
};

struct CencInitResult {
  bool is_protected = false;
  // Protected, but the key is not there yet: the track waits.
  bool failed = false;
  std::shared_ptr<const CencInitParams> params;
};

class DrmManager {
 public:
  static DrmManager& Instance();

  // protocols: the stream's output bits (HLS 1, 2, 4, DASH 256).
  void RegisterStream(const std::string& app, const std::string& stream, uint32_t protocols);
  void UnregisterStream(const std::string& app, const std::string& stream);
  void GetCencInitParams(const CencParamsRequest& request, CencInitResult& result);
  // True with encrypted clear when the stream needs no AES-128; true with
  // encrypted set when output holds the encrypted bytes and key_line the
  // key tag; false when protection is required but no key is usable.
  bool GetAes128KeyForStream(const SocketBuffer& clear, SocketBuffer& output, uint64_t sequence, bool& encrypted,
                             const std::string& app, const std::string& stream, uint64_t chunk_start_ms,
                             std::string& key_line);

  bool IsStreamRegistered(const std::string& app, const std::string& stream) const;
  size_t GetRegisteredStreamCount() const;

 private:
  DrmManager() = default;

  mutable std::mutex mutex_;
  std::set<std::string> live_streams_;
};
