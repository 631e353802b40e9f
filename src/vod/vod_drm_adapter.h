#pragma once
// The DRM manager as the transmuxer threads ask it (core/seams/vod_drm.h).
#include "core/seams/vod_drm.h"

class DrmManagerVodDrm final : public IVodDrm {
 public:
  bool IsHlsAes128Enabled(const std::string& app) override;
  std::string GetHlsKeyUrl(const std::string& app) override;
  bool IsKeyServerProtected(const std::string& app) override;
  bool IsCpixProtected(const std::string& app, const std::string& stream, std::string& key_text) override;
  bool RequestMissingKeys(const std::string& app, const std::string& stream, IDrmKeysObserver* observer) override;
  std::shared_ptr<std::vector<uint8_t>> EncryptCencChunk(const std::string& app, const std::string& stream,
                                                         const uint8_t* data, uint32_t size, int kind,
                                                         const uint8_t* init, uint32_t init_size, bool hls,
                                                         int video_codec) override;
  bool GetAes128Key(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t chunk_number, bool& encrypted,
                    const std::string& app, const std::string& stream) override;
};
