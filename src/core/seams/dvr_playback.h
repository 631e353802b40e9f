#pragma once
// What HTTP sessions ask of the DVR archives at once, without a transmuxer
// thread: master playlists, stored segments and jpg thumbnails by name, and
// the preview a thumbnail request turns into. The archives live above the
// core; the DVR manager implements this and programs/tarvex installs it
// (none: every DVR name answers as if no archive existed). HTTP/2 sessions
// use the same seam.
#include <cstdint>
#include <string>

#include "core/live/dvr_segment_ref.h"

class IDvrPlayback {
 public:
  // Empty when there is no loaded archive or the path is no master name.
  virtual std::string GetHlsMasterPlaylist(const std::string& app, const std::string& stream,
                                           const std::string& query, const std::string& prefix,
                                           const std::string& path) = 0;
  // stream_key: "app/stream". out.file keeps the segment's file on disk
  // for as long as the caller holds it.
  virtual bool GetSegmentByChunkName(const std::string& stream_key, const std::string& name, DvrSegmentRef& out) = 0;
  virtual bool GetThumbnailSegment(const std::string& stream_key, const std::string& name, uint64_t& time,
                                   std::string& preview_name) = 0;
  virtual bool GetThumbnailJpg(const std::string& stream_key, const std::string& name, DvrSegmentRef& out,
                               uint64_t& time) = 0;

 protected:
  ~IDvrPlayback() = default;
};

void SetDvrPlayback(IDvrPlayback* playback);
IDvrPlayback* GetDvrPlayback();
