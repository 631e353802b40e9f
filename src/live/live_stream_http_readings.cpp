// What HTTP delivery reads of a stream through the registry.
#include <sstream>

#include "live/live_stream_info.h"

bool LiveStreamInfo::IsOutputEnabled(int kind) const {
  switch (kind) {
    case LiveOutputKind::kHls:
      return IsHlsEnabled();
    case LiveOutputKind::kDash:
      return IsDashEnabled();
    case LiveOutputKind::kKwiq:
      return IsKwiqEnabled();
    default:
      return false;
  }
}

bool LiveStreamInfo::HasHlsChunk() { return IsHlsReady(); }

bool LiveStreamInfo::WriteMasterPlaylist(std::string& out, std::string_view prefix, std::string_view query) {
  std::ostringstream text;
  WriteMasterPlaylist(text, prefix, query);
  std::string written = std::move(text).str();
  if (written.empty()) return false;
  out += written;
  return true;
}

int LiveStreamInfo::WriteMediaPlaylistLocked(std::string& out, int kind, std::string_view query) {
  std::ostringstream text;
  int result = 1;
  if (kind == LiveMediaPlaylistKind::kMpegts) {
    result = WriteLowLatencyChunklist(text, query);
  } else if (kind == LiveMediaPlaylistKind::kFmp4Video) {
    result = WriteFmp4VideoChunklist(text, std::string(query));
  } else if (kind == LiveMediaPlaylistKind::kFmp4Audio) {
    result = WriteFmp4AudioChunklist(text, std::string(query));
  }
  if (result == 0) out += std::move(text).str();
  return result;
}

bool LiveStreamInfo::GetFmp4Segment(bool, uint64_t, std::vector<uint8_t>&) {
  // fMP4 HLS segments and parts are served from the shared cache by name;
  // no lookup by number is kept per stream yet.
  return false;
}
