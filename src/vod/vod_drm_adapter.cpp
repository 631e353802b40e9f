#include "vod/vod_drm_adapter.h"

#include "drm/drm_manager.h"

bool DrmManagerVodDrm::IsHlsAes128Enabled(const std::string& app) {
  return DrmManager::Instance().IsHlsAes128Enabled(app);
}

std::string DrmManagerVodDrm::GetHlsKeyUrl(const std::string& app) { return DrmManager::Instance().GetHlsKeyUrl(app); }

bool DrmManagerVodDrm::IsKeyServerProtected(const std::string& app) {
  return DrmManager::Instance().IsKeyServerProtected(app);
}

bool DrmManagerVodDrm::IsCpixProtected(const std::string& app, const std::string& stream, std::string& key_text) {
  return DrmManager::Instance().IsCpixProtected(app, stream, key_text);
}

bool DrmManagerVodDrm::RequestMissingKeys(const std::string& app, const std::string& stream,
                                          IDrmKeysObserver* observer) {
  return DrmManager::Instance().RequestMissingKeys(app, stream, observer);
}

std::shared_ptr<std::vector<uint8_t>> DrmManagerVodDrm::EncryptCencChunk(const std::string& app,
                                                                         const std::string& stream,
                                                                         const uint8_t* data, uint32_t size, int kind,
                                                                         const uint8_t* init, uint32_t init_size,
                                                                         bool hls, int video_codec) {
  return DrmManager::Instance().encryptCencChunk(app, stream, data, size, kind, init, init_size, hls, video_codec);
}

bool DrmManagerVodDrm::GetAes128Key(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t chunk_number,
                                    bool& encrypted, const std::string& app, const std::string& stream) {
  std::string key_line;
  return DrmManager::Instance().GetAes128Key(data, size, output, chunk_number, encrypted, app, stream, 0, key_line);
}
