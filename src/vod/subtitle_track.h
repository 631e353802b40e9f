#pragma once
// The cues of one subtitles file (SRT, WebVTT or TTML), cut into the
// segments that become the WebVTT chunks of an HLS subtitle rendition, and
// the two writers of that rendition (its list and its chunks).
//
// The readers never report an error: a file that does not parse gives
// fewer cues or none. They fill the track only through AddSegment.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "core/base/decimal_seconds.h"

class VodPlaylistStructure;

struct SubtitleCue {
  uint64_t start = 0;  // milliseconds
  uint64_t end = 0;    // milliseconds
  std::string text;    // lines joined by "\n", no trailing line break
};

struct SubtitleSegment {
  uint64_t start = 0;  // milliseconds
  uint64_t end = 0;
  DecimalSeconds duration;
  std::vector<SubtitleCue> cues;
};

// Which list and chunk names a rendition uses: 0 on its own (".webvtt"),
// 1 aligned to MPEG-TS chunks ("_mpegts.webvtt"), 2 aligned to fMP4 chunks
// ("_fmp4.webvtt").
enum SubtitleKind : int { kSubtitleKindPlain = 0, kSubtitleKindMpegts = 1, kSubtitleKindFmp4 = 2 };

class SubtitleTrack {
 public:
  // An empty language is the default subtitle language.
  void AddSegment(const std::string& language, uint64_t start, uint64_t end, std::vector<SubtitleCue> cues);
  void AddSegment(uint64_t start, uint64_t end, std::vector<SubtitleCue> cues) {
    AddSegment(std::string(), start, end, std::move(cues));
  }

  // aligned: cut at vod_chunk_duration instead of
  // vod_subtitle_chunk_duration_sec; playlist (may be null): follow its
  // chunks instead of fixed slots.
  void ParseSrt(const std::string& content, bool aligned, const VodPlaylistStructure* playlist);
  void ParseWebVtt(const std::string& content, bool aligned, const VodPlaylistStructure* playlist);
  void ParseTtml(const std::string& content, bool aligned, const VodPlaylistStructure* playlist);
  // The line reader SRT and WebVTT share.
  void ReadTextCues(std::istream& in, bool aligned, const VodPlaylistStructure* playlist);

  // The languages that have segments, the default ("") first.
  std::vector<std::string> GetLanguages() const;
  const std::vector<SubtitleSegment>* GetSegments(const std::string& language) const;
  uint32_t GetTargetDuration() const { return target_duration_; }
  bool IsEmpty() const { return segments_.empty(); }

  // The HLS list of one language; kind picks the chunk names.
  void WritePlaylist(const std::string& language, const std::string& prefix, std::ostream& out, int kind) const;
  // One WebVTT chunk; false when the language has no chunk n. Chunks of
  // the aligned kinds map cue time 0 to the media's timestamp of time 0.
  bool WriteChunk(const std::string& language, uint32_t n, std::ostream& out, int kind) const;

 private:
  std::map<std::string, std::vector<SubtitleSegment>> segments_;
  uint32_t target_duration_ = 0;
};

// "[h...h:]mm:ss.f" with one to three fraction digits after "." or ",".
// False for anything else, and for a time past the 64-bit millisecond range.
bool ParseSubtitleTime(const char* text, size_t length, uint64_t& ms);
// "start --> end [settings]".
bool ParseCueTimingLine(const std::string& line, uint64_t& start, uint64_t& end);

// "n_N" or "n_lll_N" followed by "_fmp4.webvtt" (kind 2), "_mpegts.webvtt"
// (kind 1) or ".webvtt" (kind 0).
bool ParseSubtitleChunkName(const std::string& name, uint32_t& chunk, std::string& language, int& kind);

// "hh:mm:ss.mmm" as WebVTT writes times.
std::string FormatWebVttTime(uint64_t ms);
