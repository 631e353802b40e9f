#pragma once
// What the ABR masters and lookups read of one rendition's live stream. The
// packager state lives above the live stream core, so the registry's
// AbrSettings reaches it through this one seam, installed at start-up
// (tests install fixed values). Every call takes the stream's own locks
// inside and copies what it returns.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/live/live_stream_interfaces.h"

// The fMP4 HLS texts of a stream (empty or 0 when absent).
struct AbrFmp4Info {
  std::string video_codec;
  std::string audio_codec;
  uint64_t video_bandwidth = 0;  // bits per second
  uint64_t audio_bandwidth = 0;
  std::string resolution;
};

using AbrThumbnail = LiveThumbnail;
namespace AbrThumbnailKind = LiveThumbnailKind;

class IAbrStreamReadings {
 public:
  // The stream is packaged as fMP4 HLS (its one HLS form).
  virtual bool IsHlsFmp4(ILiveStreamInfo& stream) = 0;
  virtual void GetFmp4PlaylistInfo(ILiveStreamInfo& stream, AbrFmp4Info& info) = 0;
  virtual void GetStreamDescription(ILiveStreamInfo& stream, LiveStreamDescription& description) = 0;
  // The attribute list of the stream's EXT-X-STREAM-INF line with bandwidth
  // in place of its own when not 0; when it is 0, it becomes the measured
  // one. cc_group: the CLOSED-CAPTIONS group id, empty for none.
  virtual std::string GetVariantAttributes(ILiveStreamInfo& stream, uint64_t& bandwidth,
                                           const std::string& cc_group) = 0;
  // Appends the stream's own master playlist (one rendition).
  virtual bool WriteMasterPlaylist(ILiveStreamInfo& stream, std::string& out, const std::string& url_prefix,
                                   const std::string& query) = 0;
  // Closed-caption declarations exist at all.
  virtual bool HasClosedCaptions() = 0;
  // The "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS" lines declared for app/stream
  // with this GROUP-ID, each ending with a line feed; empty when none.
  virtual std::string GetClosedCaptionLines(const std::string& app, const std::string& stream,
                                            const std::string& group_id) = 0;
  virtual bool IsKwiqEnabled(ILiveStreamInfo& stream) = 0;
  virtual AbrThumbnail GetThumbnail(ILiveStreamInfo& stream, int kind) = 0;
  virtual void SetJpegThumbnail(ILiveStreamInfo& stream, AbrThumbnail jpeg) = 0;

 protected:
  ~IAbrStreamReadings() = default;
};
