#pragma once
// Static MPEG-DASH manifests of video on demand: one MP4 file from its
// DashVodTrackIndex, or the renditions of a SMIL set. The text is cached
// once for every player, so it carries two markers the HTTP session fills
// per viewer: "<%Location%>" after the MPD start tag, and the session id
// in every URL (the transmuxer writes 0). One line, no whitespace between
// elements; every text value taken from a file, a SMIL or the settings is
// XML-escaped.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "vod/dash_vod_index.h"
#include "vod/mp4_loader.h"

// "PT" [h "H"] [m "M"] s "." mmm "S".
std::string FormatDashDuration(uint64_t seconds, uint64_t milliseconds);
// Keeps the longer of (seconds, milliseconds) and end / timescale.
void UpdateLongestDuration(uint64_t& seconds, uint64_t& milliseconds, uint64_t timescale, uint64_t end_time);
// The timescale and duration of a track's $Number$ template in a period of
// period_ms: the count a player derives from them (ceil(period / duration))
// is the number of spans the track has. The target duration in the track's
// timescale when the track has no spans or the period is 0.
void NumberTemplateTiming(const DashVodTrack& track, uint64_t period_ms, uint64_t& timescale, uint64_t& duration);
// <SegmentTimeline> over the track's spans in start order.
void WriteDashSegmentTimeline(const DashVodTrack& track, std::string& out);

// Subtitle sidecar kinds of WriteDashVodManifest.
inline constexpr uint32_t kDashSubtitlesNone = 0;
inline constexpr uint32_t kDashSubtitlesWebVtt = 1;
inline constexpr uint32_t kDashSubtitlesTtml = 2;

// The subtitle sidecar a local file's manifest announces, when
// enable_vod_subtitles is on: the file's path with ".ttml" (kind 2) in
// place of its extension, else ".webvtt" (kind 1); remote files have none.
struct DashSubtitlesFile {
  uint32_t kind = kDashSubtitlesNone;
  uint64_t size = 0;
};
DashSubtitlesFile FindDashSubtitlesFile(const std::string& path, bool remote);

// The manifest of one file. Throws DashTransmuxingException for a track
// index past the index's lists, before writing anything.
void WriteDashVodManifest(const DashVodTrackIndex& index, std::string& out, uint64_t video_index,
                          uint64_t audio_index, uint32_t session_id, bool protected_stream, bool by_number,
                          uint32_t subtitle_kind, uint64_t subtitle_size);

// The manifest of a SMIL set, built file by file for one request.
class DashSmilManifestBuilder {
 public:
  // Video track index -> declared bitrate (-1 none).
  using VideoRenditions = std::map<int32_t, int32_t>;
  // Audio track index -> (language, declared bitrate).
  using AudioRenditions = std::map<int32_t, std::pair<std::string, int32_t>>;

  DashSmilManifestBuilder() = default;
  void SetSessionId(uint32_t id) { session_id_ = id; }

  // The representations of one MP4 file; index -1 means track 0. Loader
  // exceptions pass through.
  template <class Source>
  void AddMp4File(const BaseMP4Loader<Source>& loader, const VideoRenditions& video, const AudioRenditions& audio,
                  const std::string& src, uint32_t audio_seconds, uint32_t video_seconds);
  void AddVideoRepresentation(const DashVodVideoTrack& track, uint32_t index, const std::string& src,
                              int32_t bitrate);
  void AddAudioRepresentation(const DashVodAudioTrack& track, uint32_t index, const std::string& src,
                              const std::string& language, int32_t bitrate);
  // A ".ttml" or ".webvtt" sidecar; returns the new subtitle count, 0 (and
  // nothing added) for any other src.
  uint32_t AddSubtitles(const std::string& language, const std::string& src, uint64_t size);
  void Write(std::string& out, bool protected_stream, bool by_number) const;

  uint64_t Seconds() const { return seconds_; }
  uint64_t Milliseconds() const { return milliseconds_; }

 private:
  std::string video_time_;
  std::string video_number_;
  uint64_t seconds_ = 0;
  uint64_t milliseconds_ = 0;
  uint16_t max_width_ = 0;
  uint16_t max_height_ = 0;
  uint32_t video_count_ = 0;
  uint32_t audio_count_ = 0;
  uint32_t session_id_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> audio_groups_;
  std::set<std::string> video_keys_;
  std::set<std::string> audio_keys_;
  std::string subtitles_;
  uint32_t subtitle_count_ = 0;
};

template <class Source>
void DashSmilManifestBuilder::AddMp4File(const BaseMP4Loader<Source>& loader, const VideoRenditions& video,
                                         const AudioRenditions& audio, const std::string& src,
                                         uint32_t audio_seconds, uint32_t video_seconds) {
  const auto& moov = loader.GetMoov();
  const uint32_t movie_timescale = moov.GetTimescale();
  for (const auto& [index, rendition] : audio) {
    const uint32_t i = index == -1 ? 0 : uint32_t(index);
    if (index < -1) continue;
    const auto* trak = moov.GetAudioTrak(i);
    if (trak == nullptr) continue;
    std::unique_ptr<DashVodAudioTrack> a;
    std::unique_ptr<DashVodVideoTrack> v;
    loader.BuildDashTrack(*trak, movie_timescale, audio_seconds, a, v);
    if (a != nullptr) AddAudioRepresentation(*a, i, src, rendition.first, rendition.second);
  }
  for (const auto& [index, bitrate] : video) {
    const uint32_t i = index == -1 ? 0 : uint32_t(index);
    if (index < -1) continue;
    const auto* trak = moov.GetVideoTrak(i);
    if (trak == nullptr) continue;
    std::unique_ptr<DashVodAudioTrack> a;
    std::unique_ptr<DashVodVideoTrack> v;
    loader.BuildDashTrack(*trak, movie_timescale, video_seconds, a, v);
    if (v != nullptr) AddVideoRepresentation(*v, i, src, bitrate);
  }
}
