#pragma once
// SMIL adaptive sets of local VOD: the renditions of a .smil file (read
// with libxml2) and the HLS master playlists made from them, behind the
// core's IVodServices (installed by programs/tarvex).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/http/vod_services.h"

// Bytes of a SMIL document to renditions: smil/body/switch, one entry per
// element with a non-empty "src" ("mp4:" removed). file names the
// document in log lines. Errors are logged and give an empty list.
std::shared_ptr<DashSmilInfo> ParseSmilRenditions(std::string_view bytes, const std::string& file,
                                                  const std::string& directory_prefix, int32_t video_index,
                                                  int32_t audio_index);
// The same from a file (at most 4 MiB).
std::shared_ptr<DashSmilInfo> ReadSmilRenditions(const std::string& path, const std::string& directory_prefix,
                                                 int32_t video_index, int32_t audio_index);
// Index texts: decimal, empty for any (-1).
std::shared_ptr<DashSmilInfo> LoadSmilRenditions(const std::string& path, const std::string& directory_prefix,
                                                 const std::string& video_index, const std::string& audio_index);
// Drops (with a log line) every entry whose path is not a regular file
// under root.
void KeepSmilRenditionsUnderRoot(const VodRoot& root, const std::string& smil_path, DashSmilInfo& info);
// The HLS master of the renditions: one variant per video rendition (or
// per audio rendition when there is no video), BANDWIDTH = video + audio
// bitrate, URI = base + directory + token + "_chunk.m3u8" (fMP4:
// "_video.m3u8" with an audio group of "_audio.m3u8") + "?" + query.
// Empty when no rendition can be a variant.
std::string WriteSmilHlsMaster(const DashSmilInfo& info, bool fmp4, const std::string& base,
                               const std::string& directory, const std::string& query);

class VodSmilServices final : public IVodServices {
 public:
  std::shared_ptr<DashSmilInfo> LoadSmilRenditions(const VodRoot& root, const std::string& smil_path,
                                                   const std::string& directory_prefix,
                                                   const std::string& video_index,
                                                   const std::string& audio_index) override;
  bool MakeSmilHlsPlaylist(const VodRoot& root, bool fmp4, const std::string& smil_path, const std::string& base,
                           const std::string& directory, std::string& out, const std::string& session_id,
                           const std::string& signature, int32_t video_index, int32_t audio_index,
                           const QueryParams& params) override;
  bool EnsureStreamProtection(const std::string& app, const std::string& stream) override;
  bool IsHlsAes128Enabled(const std::string& app) override;
};
