#pragma once
// Implemented in src/ads (AdvertisingSessionChunklists); the users are the
// live HLS store, which hands its chunks over, and the HTTP/1.x and HTTP/2
// sessions, which fill the request and wait for what it names.
//
// With advertising on, every HLS viewer of a live MPEG-TS or packed-audio
// stream gets its own chunk list: breaks replace stream chunks by ad
// segments. The store owns the chunks; advertising owns the viewer's state
// and the decisions. Both run under the stream's lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/decimal_seconds.h"
#include "formats/scte35.h"

class AdsHlsContext;
class AdvertisingPlaylistCache;
class CacheItem;
class IHlsSessionChunklists;
class IObservableAdvertisingPlaylist;
class IObservableAdvertisingTransmuxerRequest;

// What a session hands to the registry's chunk-list renderer when the list
// is rendered per viewer, and what the renderer hands back when the list
// must wait for ad work (at most one of the outputs is set).
struct SessionChunklistRequest {
  // In.
  std::shared_ptr<AdsHlsContext> ads_context;
  int64_t request_time = 0;  // seconds
  std::string stream_key;    // resolved "app/stream"
  std::string ppv_id;
  AdvertisingPlaylistCache* playlist_cache = nullptr;
  IHlsSessionChunklists* renderer = nullptr;
  int32_t session_id = 0;
  std::string client_ip;
  std::string user_agent;
  // Out: the ad work the list waits for.
  std::string ad_content;        // content id to wait for
  int32_t ad_content_wait = -1;  // seconds to wait for ad_content
  std::shared_ptr<IObservableAdvertisingTransmuxerRequest> transmuxer_request;  // to queue and wait for
  std::shared_ptr<IObservableAdvertisingPlaylist> ads_playlist;
  bool rules_request = false;  // the viewer's session rules are being asked for

  void ClearOutputs() {
    ad_content.clear();
    ad_content_wait = -1;
    transmuxer_request.reset();
    ads_playlist.reset();
    rules_request = false;
  }
};

using ProgramDateTime = std::optional<std::chrono::system_clock::time_point>;

// Remainders of one stored chunk that breaks cut, kept with the chunk so
// that viewers cutting at the same place share them; advertising's own.
class LiveChunkAdNotes {
 public:
  virtual ~LiveChunkAdNotes() = default;
};

// One stored chunk as the per-viewer lists see it; the pointers live as
// long as the store is not changed.
struct SessionChunkView {
  uint64_t sequence = 0;
  uint64_t start = 0;  // ms of stream time
  const DecimalSeconds* duration = nullptr;
  const std::string* name = nullptr;
  const std::string* key_uri = nullptr;  // empty when clear
  bool discontinuity_after = false;
  const ProgramDateTime* date = nullptr;
  const SpliceCommandList* commands = nullptr;
  std::shared_ptr<LiveChunkAdNotes>* notes = nullptr;
};

// The store's chunks, oldest first.
class ISessionChunkSource {
 public:
  virtual uint64_t GetMediaSequence() const = 0;
  virtual uint64_t GetNextSequence() const = 0;
  virtual uint32_t GetStoreIndex() const = 0;
  virtual size_t GetSlotCount() const = 0;
  // Slot i counted from the oldest; false for an empty slot.
  virtual bool GetChunk(size_t i, SessionChunkView& out) = 0;

 protected:
  ~ISessionChunkSource() = default;
};

// What the stream knows of itself.
struct SessionStreamFacts {
  std::string_view app;
  std::string_view stream;
  int32_t media_kind = 1;      // 0 packed audio only, 1 MPEG-TS
  int32_t chunk_duration = 0;  // seconds
  int32_t width = 0;
  int32_t height = 0;
  uint8_t audio_type = 0;  // stream type of packed audio (0x0F AAC, 0x04 MPEG audio), 0 for MPEG-TS
};

class IHlsSessionChunklists {
 public:
  // Appends the viewer's list body (from #EXT-X-TARGETDURATION on) to out.
  // 0 written; 1 the request fails; 2 wait for what the request's outputs
  // name (none: for the next chunk).
  virtual int Render(ISessionChunkSource& source, const SessionStreamFacts& facts, std::string_view query,
                     SessionChunklistRequest& request, std::string& out) = 0;

 protected:
  ~IHlsSessionChunklists() = default;
};
