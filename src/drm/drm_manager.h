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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drm/cenc_encryption.h"

class IDrmKeysObserver;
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

// What a protected media segment is encrypted with (copied into the track's
// fragmenter at each segment close).
struct CencSegmentParams {
  bool enabled = false;
  uint32_t scheme = 0x63626373;  // 'cbcs' until set
  // The key does not rotate: the init segment signals it, so fragments carry
  // no sample group and no pssh of their own.
  bool constant_key = false;
  std::vector<CencKey> keys;  // the first one is used; empty: written clear
  // The IV block: 'cenc' counter start or 'cbcs' constant IV; absent: the
  // fragmenter draws a random one.
  std::optional<Cenc::Block16> iv;
  std::string pssh;  // pssh boxes for each fragment (rotating keys)
  std::string hls_key_tag;
};

struct CencSegmentResult {
  bool is_protected = false;
  // Protected, but no usable key: the segment must not be produced now.
  bool failed = false;
  CencSegmentParams params;
};

// Fixed answers for tests, given to every stream while set.
struct DrmTestProtection {
  bool protect_audio = true;
  bool protect_video = true;
  bool init_failed = false;
  bool segment_failed = false;
  CencInitParams init;
  CencSegmentParams segment;
};

class DrmManager {
 public:
  static DrmManager& Instance();

  // protocols: the stream's output bits (HLS 1, 2, 4, DASH 256).
  void RegisterStream(const std::string& app, const std::string& stream, uint32_t protocols);
  void UnregisterStream(const std::string& app, const std::string& stream);
  void GetCencInitParams(const CencParamsRequest& request, CencInitResult& result);
  void GetCencSegmentParams(const CencParamsRequest& request, CencSegmentResult& result);
  // True with encrypted clear when the stream needs no AES-128; true with
  // encrypted set when output holds the encrypted bytes and key_line the
  // key tag; false when protection is required but no key is usable.
  bool GetAes128KeyForStream(const SocketBuffer& clear, SocketBuffer& output, uint64_t sequence, bool& encrypted,
                             const std::string& app, const std::string& stream, uint64_t chunk_start_ms,
                             std::string& key_line);
  // The same for clear bytes given as (data, size).
  bool GetAes128Key(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t sequence, bool& encrypted,
                    const std::string& app, const std::string& stream, uint64_t chunk_start_ms,
                    std::string& key_line);
  // Test seam: a fixed AES-128 key for every stream (none: not protected).
  // The IV is the sequence number as a 128-bit big-endian number; the first
  // `failures` requests fail as a key not fetched yet does.
  struct Aes128TestKey {
    uint8_t key[16] = {};
    std::string uri = "hls.key";
    uint32_t failures = 0;
  };
  static void SetAes128TestKey(const Aes128TestKey* key);
  // The 16-byte AES-128 key players fetch for app's streams; false while no
  // key is configured (only the test key exists until key servers do).
  bool GetHlsKey(const std::string& app, uint8_t key[16]) const;

  // What VOD packaging asks. No key server exists yet: only the AES-128
  // test key turns anything on (key URI its uri); nothing is key-server or
  // CPIX protected, no key is ever missing, and no CENC segment can be made.
  bool IsHlsAes128Enabled(const std::string& app) const;
  std::string GetHlsKeyUrl(const std::string& app) const;
  bool IsKeyServerProtected(const std::string& app) const;
  // The stream is served with common encryption (VOD fMP4 and DASH only).
  // Until key servers exist nothing is: always false.
  bool EnsureStreamProtection(const std::string& app, const std::string& stream) const;
  bool IsCpixProtected(const std::string& app, const std::string& stream, std::string& key_text) const;
  bool RequestMissingKeys(const std::string& app, const std::string& stream, IDrmKeysObserver* observer);
  // kind: 0 video init, 1 audio init, 2 video media, 3 audio media; video
  // codec 1 H.264, 2 H.265, 0 other. Null: keys or parameters missing.
  std::shared_ptr<std::vector<uint8_t>> encryptCencChunk(const std::string& app, const std::string& stream,
                                                         const uint8_t* data, uint32_t size, int kind,
                                                         const uint8_t* init, uint32_t init_size, bool hls,
                                                         int video_codec);

  bool IsStreamRegistered(const std::string& app, const std::string& stream) const;
  size_t GetRegisteredStreamCount() const;
  // Test seam: every track then answers with these (none: not protected).
  void SetTestProtection(std::optional<DrmTestProtection> protection);

 private:
  DrmManager() = default;

  mutable std::mutex mutex_;
  std::set<std::string> live_streams_;
  std::optional<DrmTestProtection> test_protection_;
};
