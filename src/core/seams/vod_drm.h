#pragma once
// What the VOD transmuxer threads ask of the DRM manager. The core declares
// it; src/vod adapts DrmManager (src/drm) to it and programs/tarvex hands
// that adapter to the threads, so the core never links drm. Tests give the
// threads fakes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SocketBuffer;

// Told when a stream's keys arrive or fail. Implementations only record the
// answer for their own thread: it is called on whatever thread the DRM
// manager answers from, and must not call back into the manager.
class IDrmKeysObserver {
 public:
  virtual ~IDrmKeysObserver() = default;
  // stream_key: app + "/" + stream; failed: the key request failed.
  virtual void OnDrmKeysUpdated(const std::string& stream_key, bool failed) = 0;
};

// Segment kinds of EncryptCencChunk.
enum VodCencSegmentKind : int {
  kVodCencVideoInit = 0,
  kVodCencAudioInit = 1,
  kVodCencVideoMedia = 2,
  kVodCencAudioMedia = 3,
};

class IVodDrm {
 public:
  virtual ~IVodDrm() = default;

  virtual bool IsHlsAes128Enabled(const std::string& app) = 0;
  // The URI written in "#EXT-X-KEY"; empty when chunks are not encrypted.
  virtual std::string GetHlsKeyUrl(const std::string& app) = 0;
  // Protected through a key server of a CENC-capable kind.
  virtual bool IsKeyServerProtected(const std::string& app) = 0;
  // Keys come from a CPIX server; key_text gets the HLS key line of the
  // stream's single key when there is exactly one.
  virtual bool IsCpixProtected(const std::string& app, const std::string& stream, std::string& key_text) = 0;
  // False: no keys needed, or present. True: observer is registered for
  // app + "/" + stream and will be told.
  virtual bool RequestMissingKeys(const std::string& app, const std::string& stream, IDrmKeysObserver* observer) = 0;
  // The protected segment, or null when keys or parameters are missing.
  // init: the encrypted video init segment (HLS video media only).
  virtual std::shared_ptr<std::vector<uint8_t>> EncryptCencChunk(const std::string& app, const std::string& stream,
                                                                 const uint8_t* data, uint32_t size, int kind,
                                                                 const uint8_t* init, uint32_t init_size, bool hls,
                                                                 int video_codec) = 0;
  // False: protected but no usable key for this chunk (the chunk is
  // refused). True: encrypted set and output holding the AES-128-CBC bytes
  // (IV = chunk_number), or encrypted clear and the chunk left as it is.
  virtual bool GetAes128Key(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t chunk_number,
                            bool& encrypted, const std::string& app, const std::string& stream) = 0;
};
