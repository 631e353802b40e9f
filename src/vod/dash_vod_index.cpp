#include "vod/dash_vod_index.h"

#include <algorithm>
#include <iterator>

#include "vod/vod_exceptions.h"

Mp4SegmentSpan DashVodTrack::FindSegmentByTime(uint64_t t) const {
  // The last span starting at t.
  const auto after = std::upper_bound(segments.begin(), segments.end(), t,
                                      [](uint64_t time, const Mp4SegmentSpan& span) { return time < span.start_time; });
  if (after == segments.begin() || std::prev(after)->start_time != t) {
    throw DashTransmuxingException("wrong segment index", true);
  }
  return *std::prev(after);
}

Mp4SegmentSpan DashVodTrack::FindSegmentByNumber(uint32_t n) const {
  if (n < segments.size() && segments[n].number == n) return segments[n];
  // Numbers that do not start at 0: the last span of that number.
  const auto after = std::upper_bound(segments.begin(), segments.end(), n,
                                      [](uint32_t number, const Mp4SegmentSpan& span) { return number < span.number; });
  if (after == segments.begin() || std::prev(after)->number != n) {
    throw DashTransmuxingException("wrong segment number", true);
  }
  return *std::prev(after);
}

void DashVodTrack::AddSegment(const Mp4SegmentSpan& span) {
  segments.push_back(span);
  end_time = span.start_time + span.duration;
  UpdateBandwidth(span);
}

void DashVodTrack::UpdateBandwidth(const Mp4SegmentSpan& span) {
  if (timescale == 0) timescale = 1000;
  if (span.duration == 0) return;
  // In 128 bits only when size x 8 x timescale passes 2^64 (a few GB at
  // 90 kHz and up): that division is a library call, slow once per span.
  uint64_t product;
  if (timescale <= UINT64_MAX / 8 && !__builtin_mul_overflow(span.size, timescale * 8, &product)) {
    const uint64_t b = product / span.duration;
    if (b > bandwidth) bandwidth = b;
    return;
  }
  const unsigned __int128 bits = static_cast<unsigned __int128>(span.size) * 8 * timescale / span.duration;
  const uint64_t b = bits > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bits);
  if (b > bandwidth) bandwidth = b;
}

const DashVodAudioTrack* DashVodTrackIndex::GetAudioTrack(uint64_t i) const {
  if (i < audio.size()) return audio[i].get();
  if (i == 0 && audio.empty()) return nullptr;
  throw DashTransmuxingException("wrong audio trak index");
}

const DashVodVideoTrack* DashVodTrackIndex::GetVideoTrack(uint64_t i) const {
  if (i < video.size()) return video[i].get();
  if (i == 0 && video.empty()) return nullptr;
  throw DashTransmuxingException("wrong video trak index");
}
