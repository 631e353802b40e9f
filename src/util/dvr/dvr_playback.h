#pragma once
// What playback of an archive shares between the playlist writers, the
// segment lookups and the DVR transmuxer threads: the stream information of
// adaptive masters, the preview reference, the playlist date line and the
// DRM questions the writers ask.
#include <cstdint>
#include <string>
#include <string_view>

class IVodDrm;

struct DvrStreamInfo {
  std::string video_codec;
  std::string audio_codec;
  uint64_t video_bandwidth = 0;  // bits per second
  uint64_t audio_bandwidth = 0;
  std::string resolution;  // "<width>x<height>"
  std::string iframe_attributes;
};

// The single-frame MP4 preview chosen for a thumbnail request.
struct DvrPreviewRef {
  uint64_t time = 0;  // UTC seconds
  std::string name;   // "dvr_v_p<period>_<start>_thumbnail.mp4"
};

// "#EXT-X-PROGRAM-DATE-TIME:YYYY-MM-DDThh:mm:ss.mmmZ\n" for ms since 1970.
void WriteProgramDateTime(std::string& out, uint64_t utc_ms);

// The DRM manager as playback asks it (installed at start-up; null means
// nothing is protected). Set before the first request, never changed while
// requests run.
void SetDvrPlaybackDrm(IVodDrm* drm);
IVodDrm* GetDvrPlaybackDrm();

// A decimal number of a DVR name (at most 19 digits, all of them digits)
// that fits a signed 64-bit value; false otherwise, so an oversized number
// in a name is a miss rather than a wrapped lookup.
bool ParseDvrNameNumber(std::string_view digits, int64_t& value);
