#pragma once
// The DASH cut of one MP4 file: per audio and video track, the list of its
// media segments (each with the table cursor at its first sample, so a
// segment request reads only its own entries) and what the manifest prints
// about the track. Built once per open file by
// BaseMP4Loader::BuildDashTrackIndex (mp4_dash_impl.h) and only read after.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vod/mp4_segment_span.h"

class DashVodTrack {
 public:
  // A copy of the span starting exactly at t; DashTransmuxingException
  // "wrong segment index" (a missing segment) otherwise.
  Mp4SegmentSpan FindSegmentByTime(uint64_t t) const;
  // "wrong segment number" (a missing segment) for a number no span has.
  Mp4SegmentSpan FindSegmentByNumber(uint32_t n) const;
  void AddSegment(const Mp4SegmentSpan& span);
  void UpdateBandwidth(const Mp4SegmentSpan& span);

  uint64_t timescale = 0;
  uint64_t bandwidth = 0;  // bits per second, the largest over the segments
  uint32_t segment_duration = 0;  // target, whole seconds
  uint64_t end_time = 0;  // track timescale: start + duration of the last span
  // The spans' numbers run from 0 to this count less one.
  uint32_t NumberCount() const { return segments.empty() ? 0 : segments.back().number + 1; }
  // In the order they were added, which is the order of their numbers and
  // of their start times (spans never go back in time).
  std::vector<Mp4SegmentSpan> segments;

  // The spans by start time: of spans that start together (empty ones
  // only) the last added stands for them.
  template <class F>
  void ForEachByTime(F&& f) const {
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i + 1 < segments.size() && segments[i + 1].start_time == segments[i].start_time) continue;
      f(segments[i]);
    }
  }
  size_t CountByTime() const {
    size_t n = 0;
    ForEachByTime([&](const Mp4SegmentSpan&) { ++n; });
    return n;
  }
};

struct DashVodAudioTrack : DashVodTrack {
  bool aac = false;  // only AAC tracks announce an initialization segment
  uint8_t channel_count = 2;
  std::string codecs;
  std::string language = "eng";
  uint32_t sampling_rate = 48000;
};

struct DashVodVideoTrack : DashVodTrack {
  uint8_t avc_profile = 0;
  uint8_t avc_compatibility = 0;
  uint8_t avc_level = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  std::string codecs;
  uint32_t codec = 0;  // 'avc1', 'hvc1' or 'av01'
  uint32_t frame_rate_numerator = 0;
  uint32_t frame_rate_denominator = 0;
  uint32_t progressive = 0;
};

class DashVodTrackIndex {
 public:
  // The record at i (null when the track gave none, or when i is 0 and the
  // kind is absent); past the list DashTransmuxingException "wrong audio
  // trak index" / "wrong video trak index".
  const DashVodAudioTrack* GetAudioTrack(uint64_t i) const;
  const DashVodVideoTrack* GetVideoTrack(uint64_t i) const;
  void Clear() {
    audio.clear();
    video.clear();
  }

  // Element i is built from the file's audio (video) track i; null kept so
  // that positions stay the file's.
  std::vector<std::unique_ptr<DashVodAudioTrack>> audio;
  std::vector<std::unique_ptr<DashVodVideoTrack>> video;
};
