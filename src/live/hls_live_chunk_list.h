#pragma once
// The MPEG-TS and packed-audio HLS chunks of one live stream with what its
// variant playlists need: the EXT-X-STREAM-INF attributes and the codec
// texts of the CODECS attribute.
//
// So far it keeps the codec texts, the attributes and the running average
// bandwidth, and owns the chunk store; chunks and parts are not listed yet
// (the playlist writers answer 2, "nothing to list", and the list is never
// ready).
//
// Not thread-safe: every call is made under the owning stream's lock, except
// Close, which may come from any thread.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "live/hls_live_segment_store.h"

class HlsLiveChunkList {
 public:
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

  void SetInitialSequence(uint64_t sequence);
  void MarkDiscontinuity() {}
  // Results: 0 written, 2 nothing to list yet.
  int WriteChunklist(std::ostream& out, uint64_t& first_sequence, bool last_only) const;
  int WriteLowLatencyChunklist(std::ostream& out, const std::string& query) const;
  bool IsReady() const { return false; }

  // Requests waiting for a future chunk or part stop waiting.
  void Close() { closed_.store(true, std::memory_order_release); }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  const HlsLiveSegmentStore& GetStore() const { return store_; }

 private:
  HlsLiveSegmentStore store_;
  const uint32_t chunk_duration_;
  const uint32_t part_duration_;
  std::map<std::string, std::string> attributes_;
  std::string audio_codec_;
  std::string video_codec_;
  bool text_valid_ = false;
  double average_bandwidth_ = 0;
  uint64_t sequence_ = 0;
  std::atomic<bool> closed_{false};
};
