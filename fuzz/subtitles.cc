// fuzz-links: tarvex_vod
// Subtitle files: the first byte picks the reader (SRT, WebVTT, TTML), the
// aligned flag and whether the cues follow a structure of three chunks; the
// rest is the file's text. Every list and chunk of every language is then
// written. Cue text never outgrows the input (no entity expansion), and a
// structure of three chunks never gives more than three segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/base/language_table.h"
#include "core/base/logger.h"
#include "vod/subtitle_track.h"
#include "vod/vod_playlist_structure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const VodPlaylistStructure* const three_chunks = [] {
    SetLogLevel(kLogNone);
    InitLanguageTable();
    auto* structure = new VodPlaylistStructure();
    for (uint64_t seconds : {6, 4, 6}) {
      VodChunk chunk;
      chunk.duration = seconds * 90000;
      structure->chunks_.push_back(chunk);
    }
    return structure;
  }();
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const bool aligned = (pick & 4) != 0;
  const VodPlaylistStructure* structure = (pick & 8) != 0 ? three_chunks : nullptr;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  SubtitleTrack track;
  switch (pick & 3) {
    case 0:
      track.ParseSrt(text, aligned, structure);
      break;
    case 1:
      track.ParseWebVtt(text, aligned, structure);
      break;
    default:
      track.ParseTtml(text, aligned, structure);
      break;
  }
  size_t text_bytes = 0;
  for (const std::string& language : track.GetLanguages()) {
    const auto* segments = track.GetSegments(language);
    if (segments == nullptr) std::abort();
    // TTML cuts each div on its own: up to three segments per div there.
    if (structure != nullptr && (pick & 3) < 2 && segments->size() > 3) std::abort();
    for (const SubtitleSegment& segment : *segments) {
      for (const SubtitleCue& cue : segment.cues) text_bytes += cue.text.size();
    }
    std::ostringstream list;
    track.WritePlaylist(language, "p", list, pick % 3);
    if (list.str().compare(0, 8, "#EXTM3U\n") != 0) std::abort();
    for (uint32_t n = 0; n <= segments->size(); ++n) {
      std::ostringstream chunk;
      const bool written = track.WriteChunk(language, n, chunk, aligned);
      if (written != (n < segments->size())) std::abort();
      if (written && chunk.str().compare(0, 6, "WEBVTT") != 0) std::abort();
    }
  }
  if (text_bytes > text.size()) std::abort();
  return 0;
}
