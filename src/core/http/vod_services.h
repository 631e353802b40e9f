#pragma once
// What the VOD request handlers of the HTTP sessions use of VOD packaging
// and DRM, layers above the core: SMIL sets (read with libxml2 in
// src/vod) and the stream protection check. programs/tarvex installs the
// implementation before the workers start; without one, SMIL requests
// answer 404 and no stream counts as protected.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/http/vod_local_paths.h"

class QueryParams;

// The renditions of a SMIL set.
struct DashSmilRendition {
  std::string language;
  // The "src" value, an "mp4:" prefix removed.
  std::string file_name;
  // Directory prefix + file name.
  std::string path;
  int32_t video_index = -1;
  int32_t audio_index = -1;
  int32_t video_bitrate = -1;
  int32_t audio_bitrate = -1;
  bool subtitle = false;
};

struct DashSmilInfo {
  std::vector<DashSmilRendition> renditions;
};

class IVodServices {
 public:
  virtual ~IVodServices() = default;

  // The renditions of the SMIL file; the index texts are decimal or empty
  // (any). Empty (null or no entry) when the file cannot be read, is no
  // usable SMIL, or nothing matches. Both take the route's directory: an
  // entry whose file is not a regular file under it is dropped (logged).
  virtual std::shared_ptr<DashSmilInfo> LoadSmilRenditions(const VodRoot& root, const std::string& smil_path,
                                                           const std::string& directory_prefix,
                                                           const std::string& video_index,
                                                           const std::string& audio_index) = 0;
  // The HLS master playlist of a SMIL set (fmp4: fMP4 renditions). False
  // when the file cannot be read or is no usable SMIL.
  virtual bool MakeSmilHlsPlaylist(const VodRoot& root, bool fmp4, const std::string& smil_path, const std::string& base,
                                   const std::string& directory, std::string& out, const std::string& session_id,
                                   const std::string& signature, int32_t video_index, int32_t audio_index,
                                   const QueryParams& params) = 0;
  // The stream is served with common encryption (fMP4 and DASH only).
  virtual bool EnsureStreamProtection(const std::string& app, const std::string& stream) = 0;
  virtual bool IsHlsAes128Enabled(const std::string& app) = 0;
};

void SetVodServices(IVodServices* services);
IVodServices* GetVodServices();
