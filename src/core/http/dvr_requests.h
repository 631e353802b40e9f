#pragma once
// What a time-shifted playback request asks for, decided once for both
// HTTP sessions: HTTP/1.x and HTTP/2 only differ in how they send the
// answer (and wait for the cache), so the names, the protection rules, the
// cache keys and the archive lookups live here and give both the same
// bytes.
#include <cstdint>
#include <string>

#include "core/live/dvr_segment_ref.h"

// DVR name classes as numbers, so the core needs no header of the archive's
// layer; the values are those of the DVR name scheme.
enum DvrClass : int {
  kDvrNone = 0,
  kDvrMaster = 1,
  kDvrChunklist = 2,
  kDvrChunk = 3,
  kDvrMasterFmp4 = 4,
  kDvrVideoFmp4 = 5,
  kDvrAudioFmp4 = 6,
  kDvrSegmentFmp4 = 7,
  kDvrManifest = 8,
  kDvrDashSegment = 9,
  kDvrThumbnailMp4 = 10,
  kDvrThumbnailJpg = 11,
  kDvrIFrames = 12,
  kDvrIFramesFmp4 = 13,
};

struct DvrRequestInput {
  // The mapped request path (query included) and the route's base, which
  // for DVR routes is the request's Host.
  std::string origin_path;
  std::string origin_base;
  // The path before an alias was applied (empty without alias).
  std::string unaliased_path;
  // Route kind 7 (DASH), 8 (HLS) or 9 (thumbnail).
  int32_t route_kind = 0;
  bool tls = false;
  // The stream name is an ABR group or transcoded variant.
  bool abr = false;
  // The request keeps no viewer session of its own.
  bool no_session = false;
  uint32_t session_id = 0;
  // Seconds: part of the keys of lists and manifests made per second.
  int64_t now = 0;
  // The viewer's query for master playlists ("&" separators) and for the
  // DASH Location ("&amp;" separators); either may be empty.
  std::string master_query;
  std::string location_query;
};

struct DvrRequestPlan {
  enum Action {
    kStatus,  // answer status alone
    kBody,    // answer body (a master playlist)
    kItem,    // answer the cache item of key, made by a DVR transmuxer thread
    kStored,  // answer the stored bytes of segment
  };
  Action action = kStatus;
  uint16_t status = 500;
  int type = kDvrNone;
  // 1 ("HLS") or 7 ("DASH").
  uint32_t session_type = 0;
  std::string body;
  // kItem: the item's key, the archive's "app/stream" and the name the
  // transmuxer makes (empty for chunks and previews).
  std::string key;
  std::string stream_key;
  std::string chunk_name;
  // kItem: the item is a list or manifest, personalised when answered.
  bool playlist = false;
  // DASH manifests: the "<Location>" element (empty: none).
  std::string dash_location;
  // kStored: the segment and its content type.
  DvrSegmentRef segment;
  const char* content_type = "";
  // Previews and jpg thumbnails: the time of the picture (0 none).
  uint64_t thumbnail_time = 0;
};

// Decides the answer of one DVR request; reads the DVR seam and the live
// registry (ABR names), never the cache.
void PlanDvrRequest(const DvrRequestInput& input, DvrRequestPlan& plan);
