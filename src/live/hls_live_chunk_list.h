#pragma once
// The MPEG-TS and packed-audio HLS chunks of one live stream with what its
// variant playlists need: the EXT-X-STREAM-INF attributes (a running
// average of the measured bandwidth, the resolution, the codecs) and the
// sequence tracker that low-latency blocking requests wait on.
//
// Not thread-safe: every call is made under the owning stream's lock, except
// Close and GetSequenceTracker, which may come from any thread.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/live/hls_sequence_tracker.h"
#include "live/hls_live_segment_store.h"

class HlsLiveChunkList {
 public:
  // chunk_duration: seconds; part_duration: milliseconds, 0 without
  // low-latency parts.
  HlsLiveChunkList(uint64_t chunk_count, uint32_t chunk_duration, uint32_t part_duration);
  HlsLiveChunkList(const HlsLiveChunkList&) = delete;
  HlsLiveChunkList& operator=(const HlsLiveChunkList&) = delete;

  // The two halves of the CODECS attribute; a change invalidates the
  // attribute text.
  void SetAudioCodec(const std::string& codec);
  void SetVideoCodec(const std::string& codec);
  const std::string& GetAudioCodec() const { return audio_codec_; }
  const std::string& GetVideoCodec() const { return video_codec_; }

  // "BANDWIDTH" and "RESOLUTION"; a change invalidates the attribute text.
  void SetAttribute(const std::string& name, const std::string& value);
  // Empty when not set.
  std::string GetAttribute(const std::string& name) const;
  bool IsAttributeTextValid() const { return text_valid_; }

  // Bits per second; 0 while none is known.
  double GetAverageBandwidth() const { return average_bandwidth_; }
  void SetAverageBandwidth(double bandwidth) { average_bandwidth_ = bandwidth; }

  // One closed chunk. bitrate: bits/s, -1 when not measured; key_uri empty
  // when clear; low_latency: parts are on (program dates too, and the
  // tracker moves on).
  void AddChunk(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                uint64_t duration_ms, const uint8_t* data, uint32_t size, int format, double bitrate,
                const std::string& key_uri, const ProgramDateTime& date, const SpliceCommandList& commands,
                bool low_latency, uint64_t next_chunk_start);
  // One closed part of the chunk under construction (chunk_start: its start
  // in ms). final_part: the chunk closes with it.
  void AddPart(const std::string& app, const std::string& stream, uint64_t chunk_start, uint64_t duration_s,
               uint64_t duration_ms, const uint8_t* data, uint32_t size, int format, uint64_t next_chunk_start,
               bool final_part, bool independent = false);
  // The chunk under construction will not be listed (its encryption
  // failed): its parts and the hint go, and the next chunk numbers its parts
  // from 0.
  void AbandonChunk();
  void SetInitialSequence(uint64_t sequence);
  void MarkDiscontinuity() { store_.MarkDiscontinuity(); }
  void MarkDiscontinuityAfterNewest() { store_.MarkDiscontinuityAfterNewest(); }
  // The sequence the chunk under construction will get.
  uint64_t GetNextSequence() const { return store_.GetNextSequence(); }

  // BANDWIDTH, RESOLUTION, CODECS and CLOSED-CAPTIONS, comma-separated. A
  // non-zero *bandwidth is written instead of the measured one; a *bandwidth
  // of 0 receives the average.
  std::string GetStreamInfAttributes(uint64_t* bandwidth, const std::string& closed_captions);

  // Results: 0 written, 2 nothing to list yet.
  int WriteChunklist(std::ostream& out, uint64_t& first_sequence, bool last_only) const;
  int WriteLowLatencyChunklist(std::ostream& out, std::string_view query);
  // One viewer's list with its ad breaks: 2 while nothing is stored, else
  // what the viewer's renderer answers.
  int WriteSessionChunklist(std::string& out, std::string_view query, const SessionStreamFacts& facts,
                            SessionChunklistRequest& request) {
    return store_.WriteSessionChunklist(out, query, facts, request);
  }
  std::string GetChunkOrPartName(uint64_t sequence, uint64_t part) const {
    return store_.GetChunkOrPartName(sequence, part);
  }
  bool IsReady() const { return store_.HasHadChunk() || average_bandwidth_ != 0; }

  // Requests waiting for a future chunk or part stop waiting.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  const std::shared_ptr<HlsSequenceTracker>& GetSequenceTracker() const { return tracker_; }

  const HlsLiveSegmentStore& GetStore() const { return store_; }

 private:
  HlsLiveSegmentStore store_;
  const uint32_t chunk_duration_;
  const uint32_t part_duration_;
  std::map<std::string, std::string> attributes_;
  std::string attribute_text_;
  // The closed-captions value the cached text was made with.
  std::string attribute_text_captions_;
  std::string audio_codec_;
  std::string video_codec_;
  bool text_valid_ = false;
  double average_bandwidth_ = 0;
  // Index of the last part handed over for the chunk under construction.
  int64_t part_index_ = -1;
  const std::shared_ptr<HlsSequenceTracker> tracker_;
  std::atomic<bool> closed_{false};
};
