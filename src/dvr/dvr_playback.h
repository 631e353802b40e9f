#pragma once
// What playback of an archive shares between the playlist writers, the
// segment lookups and the DVR transmuxer threads: the stream information of
// adaptive masters, the preview reference, the playlist date line and the
// DRM questions the writers ask.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/live/dvr_segment_ref.h"

class IVodDrm;
class Mpeg2tsDescriptor;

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

// What an MPEG-TS or packed-audio chunk is assembled from: the video
// segment with its init, the audio segments overlapping it (each with the
// continuity counter byte stored with it) and the subtitles of its span.
struct DvrHlsChunkAudio {
  DvrSegmentRef segment;
  uint8_t counter = 0;
};
struct DvrHlsChunkSegments {
  DvrSegmentRef audio_init;
  uint32_t audio_codec = 0;  // 1 AAC, 2 MP3, 3 AC-3, 4 E-AC-3
  DvrSegmentRef video_init;
  uint32_t video_codec = 0;  // 1 H.264, 2 H.265, 3 MPEG-2 video
  DvrSegmentRef video_segment;
  uint8_t table_counter = 0;  // the video segment's sequence number mod 16
  uint8_t video_counter = 0;
  uint32_t sequence_number = 0;
  std::vector<DvrHlsChunkAudio> audio_segments;
  std::shared_ptr<Mpeg2tsDescriptor> subtitle_descriptor;
  std::vector<DvrSegmentRef> subtitle_segments;
};

// True when the intervals overlap; intervals that only touch overlap.
bool DvrIntervalsOverlap(uint64_t start_a, uint64_t length_a, uint64_t start_b, uint64_t length_b);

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
