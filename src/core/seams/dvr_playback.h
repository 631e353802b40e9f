#pragma once
// What HTTP sessions ask of the DVR archives at once, without a transmuxer
// thread: master playlists, stored segments and jpg thumbnails by name, and
// the preview a thumbnail request turns into. The archives live above the
// core; programs/tarvex installs an implementation over the DVR and DRM
// managers
// (none: every DVR name answers as if no archive existed). HTTP/2 sessions
// use the same seam.
#include <cstdint>
#include <string>

#include "core/live/dvr_segment_ref.h"

class IDvrPlayback {
 public:
  // The class of a request path as the DVR name scheme numbers it (0 no
  // DVR name, 1 MPEG-TS master ... 13 fMP4 I-frame list); suffix gets a
  // master name's window part.
  virtual int ClassifyName(const std::string& path, std::string& suffix) = 0;
  // The DASH Location element of a manifest path; false for another path.
  virtual bool WriteManifestLocation(const std::string& base_url, const std::string& path, std::string& out) = 0;
  // An archive exists for "app/stream" (loaded or not).
  virtual bool HasArchive(const std::string& stream_key) = 0;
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
  // The DRM questions of a DVR request (the DRM manager answers them).
  virtual bool EnsureStreamProtection(const std::string& app, const std::string& stream) = 0;
  virtual bool IsKeyServerProtected(const std::string& app) = 0;
  virtual bool IsHlsAes128Enabled(const std::string& app) = 0;

 protected:
  ~IDvrPlayback() = default;
};

// "dvr_iv_" and "dvr_ia_" names: fMP4 init segments, never AES-128 encrypted.
bool IsDvrInitName(const std::string& name);

void SetDvrPlayback(IDvrPlayback* playback);
IDvrPlayback* GetDvrPlayback();
