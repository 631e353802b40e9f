#pragma once
// A ring of the most recent chunks of one live output. Each chunk's bytes
// live in the shared cache under /<app>/<stream>/<name>; the ring holds one
// reference per chunk, numbers the chunks and answers lookups by sequence.
// It keeps what the chunklists show of each chunk (duration, key URI,
// discontinuities, program date, SCTE-35 cues) and the low-latency parts of
// the newest chunks with the preload hint, and writes the chunklist bodies.
// It serves the HLS chunk list of a stream and the chunk lists of the HTTP
// live outputs (live MPEG-TS over HTTP, Icecast).
//
// Not thread-safe: the owner's lock guards every call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/decimal_seconds.h"
#include "core/live/hls_sequence_tracker.h"
#include "core/live/http_live_manager.h"
#include "core/live/session_chunklists.h"
#include "formats/scte35.h"

class CacheItem;
class DurationTracker;
class Fmp4TrackFragmenter;
class SocketBuffer;

// The process-wide number of the next store (the first store gets 1).
uint32_t NextStoreIndex();

// target = max(target, the duration rounded up to whole seconds).
void UpdateTargetDuration(uint64_t& target, const DecimalSeconds& duration);

// One #EXT-X-MAP line: video_<id>.mp4 or audio_<id>.mp4 with the query.
void WriteMapTag(std::ostream& out, bool video, uint64_t map_id, std::string_view query);

// The HLS tags of every cue, in order, in the configured hls_ad_marker_format.
void WriteSpliceTags(std::ostream& out, const SpliceCommandList& commands, const ProgramDateTime& date);

// One low-latency part in the cache; the reference goes with the record.
struct HlsLivePart {
  HlsLivePart(CacheItem* item, const DecimalSeconds& duration, std::string name, bool independent);
  ~HlsLivePart();
  HlsLivePart(const HlsLivePart&) = delete;
  HlsLivePart& operator=(const HlsLivePart&) = delete;

  CacheItem* item;
  DecimalSeconds duration;
  std::string name;
  bool independent;
};

class HlsLiveSegmentStore final : public ILiveChunkRing, public ISessionChunkSource {
 public:
  // A capacity of 0 is taken as 1.
  HlsLiveSegmentStore(uint64_t capacity, bool fast_cleanup, uint8_t kind);
  // Releases every chunk's and part's cache item.
  ~HlsLiveSegmentStore() override;
  HlsLiveSegmentStore(const HlsLiveSegmentStore&) = delete;
  HlsLiveSegmentStore& operator=(const HlsLiveSegmentStore&) = delete;

  // Stores one chunk as the newest entry (replacing the oldest when the
  // ring is full). format: 0 ".ts", 1 ".aac", 2 ".mp3", 3 ".mpeg2ts", 4 and
  // 5 ".icecast". A chunk the cache refuses is logged and leaves the store
  // as it was (false): its sequence and a pending discontinuity go to the
  // next chunk. date is the chunk's program date as lists show it (none:
  // none shown); cue_date dates its SCTE-35 tags, in lists with program
  // dates or without (none: date).
  bool AddChunk(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                uint64_t duration_ms, const uint8_t* data, uint32_t size, int format, const std::string& key_uri,
                const ProgramDateTime& date, const SpliceCommandList& commands,
                const ProgramDateTime& cue_date = std::nullopt);
  void AddChunk(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                uint64_t duration_ms, const uint8_t* data, uint32_t size, int format) override;
  // An HTTP live output's chunk that is another store's clear chunk: the
  // entry holds that item under the item's own name. False when the item
  // is not a ready chunk of this stream.
  bool AddSharedChunk(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                      uint64_t duration_ms, CacheItem* item) override;
  // The item of the chunk with this sequence with a reference for the
  // caller, or null when it is not stored or its bytes are gone.
  CacheItem* TakeChunkItem(uint64_t sequence) const;
  // One part of the chunk under construction (sequence = next sequence),
  // hung on the newest entry; nothing while the store is empty. format: 1
  // ".aac", 2 ".mp3", else ".ts". independent: listed INDEPENDENT=YES.
  bool AddPart(const std::string& app, const std::string& stream, uint64_t start, uint64_t part_index,
               uint64_t duration_s, uint64_t duration_ms, const uint8_t* data, uint32_t size, int format,
               bool independent = false);
  // The newest entry's hint (every other hint cleared): the part of the
  // chunk under construction, or of the one after it when next_chunk. Empty
  // when the store is.
  HlsPartName SetPreloadHint(uint64_t start, uint64_t part_index, int format, bool next_chunk);
  // The parts of a chunk that never got stored: they and the hint go.
  void DropNewestParts();

  // ---- fMP4 HLS (one store per track, the other track's store its
  // partner). ----
  // Closes the fragmenter's open fragment into clear (encrypting into
  // encrypted with AES-128 when the stream asks for it) and stores it as
  // the newest entry. Nothing is stored when the close or the encryption
  // fails. bitrate receives the segment's bit rate when it has a duration.
  bool AddFmp4Segment(SocketBuffer& clear, SocketBuffer& encrypted, const std::string& app,
                      const std::string& stream, const DurationTracker& tracker, Fmp4TrackFragmenter& fragmenter,
                      double* bitrate, const ProgramDateTime& date, bool discontinuity,
                      HlsLiveSegmentStore& partner);
  // One part of the segment under construction; nothing while the store is
  // empty.
  bool AddFmp4Part(SocketBuffer& clear, SocketBuffer& encrypted, const std::string& app, const std::string& stream,
                   Fmp4TrackFragmenter& fragmenter, uint64_t start, const DurationTracker& tracker,
                   uint64_t part_index, bool independent, uint64_t duration_s, uint64_t duration_ms);
  HlsPartName SetFmp4PreloadHint(uint64_t start, uint64_t part_index, bool video, bool next_chunk);
  // The init segment the next stored segment registers (its map id then
  // applies to the parts after that segment and to the segments after).
  void SetInitSegment(std::shared_ptr<const std::vector<uint8_t>> init) {
    Touch();
    pending_init_ = std::move(init);
  }
  // An init segment by map id: one a stored entry uses, or the one retired
  // last. False when there is none.
  bool GetInitSegment(uint64_t map_id, std::shared_ptr<const std::vector<uint8_t>>& out) const;
  void ResetDiscontinuitySequence();
  uint64_t GetDiscontinuityCount() const { return discontinuity_count_; }
  uint64_t GetCapacity() const { return capacity_; }

  void SetInitialSequence(uint64_t sequence);
  void MarkDiscontinuity() {
    Touch();
    pending_discontinuity_ = true;
  }
  // A discontinuity between the newest stored chunk and the one stored next
  // (which changes format or tracks); nothing while the store is empty.
  void MarkDiscontinuityAfterNewest();

  void GetOldestChunkName(std::string& name, uint64_t& sequence) const override;
  void GetNewestChunkName(std::string& name, uint64_t& sequence) const override;
  void FindNextChunk(uint64_t after, std::string& name, uint64_t& sequence) const override;
  // part_index kWholeChunk: the chunk's own name; otherwise that part of the
  // chunk. Empty when not stored.
  static constexpr uint64_t kWholeChunk = UINT64_MAX;
  std::string GetChunkOrPartName(uint64_t sequence, uint64_t part_index) const;
  // Copies the bytes of the chunk with this sequence into out (replaced);
  // false when it is not stored.
  bool CopyChunk(uint64_t sequence, std::vector<uint8_t>& out) const;
  // The cache key of the chunk with this sequence; false when it is not
  // stored.
  bool GetChunkKey(uint64_t sequence, std::string& key) const;

  // ---- Chunklist bodies (from #EXT-X-TARGETDURATION on). ----
  // Plain: durations, names, discontinuities (and their sequence), keys
  // and cues, from from_sequence on; newest_only lists the newest chunk
  // alone and reports its sequence.
  void WriteChunklist(std::ostream& out, uint64_t& from_sequence, bool newest_only) const;
  // Full: key tags, program dates, cues, and with parts the server control,
  // part and preload hint tags; query goes on every URI. Fixes the part hold
  // back on its first call with parts.
  void WriteLowLatencyChunklist(std::ostream& out, std::string_view query);
  // One viewer's list with its ad breaks (the renderer decides them): 0
  // written, 1 failed, 2 wait (the request names what for).
  int WriteSessionChunklist(std::string& out, std::string_view query, const SessionStreamFacts& facts,
                            SessionChunklistRequest& request);

  // ISessionChunkSource.
  uint64_t GetMediaSequence() const override { return media_sequence_; }
  uint64_t GetNextSequence() const override { return next_sequence_; }
  uint32_t GetStoreIndex() const override { return store_index_; }
  size_t GetSlotCount() const override { return capacity_; }
  bool GetChunk(size_t i, SessionChunkView& out) override;

  // Changes with everything the chunklists show: every change of the store
  // (made under the owner's lock) bumps it first, so a reader that finds
  // the number its rendering was made at may serve that rendering without
  // the lock.
  uint64_t GetListVersion() const { return list_version_.load(std::memory_order_acquire); }

  // The chunks listed now; a full cache can take them all back.
  uint64_t GetChunkCount() const { return chunk_count_; }
  // Whether any chunk was ever listed: until then a list request waits for
  // the first one; afterwards the list answers with what it holds, even
  // when that is nothing.
  bool HasHadChunk() const { return had_chunk_; }
  uint8_t GetKind() const { return kind_; }
  uint64_t GetTargetDuration() const { return target_duration_; }
  const DecimalSeconds& GetPartTarget() const { return part_target_; }
  const DecimalSeconds& GetPartHoldBack() const { return part_hold_back_; }
  uint64_t GetDiscontinuitySequence() const { return discontinuity_sequence_; }
  bool IsDiscontinuityPending() const { return pending_discontinuity_; }

 private:
  struct Entry {
    CacheItem* item = nullptr;
    uint64_t sequence = 0;
    DecimalSeconds duration;
    std::string name;
    std::string key_line;
    bool discontinuity_after = false;
    ProgramDateTime date;
    ProgramDateTime cue_date;
    uint64_t start = 0;
    SpliceCommandList commands;
    // Parts of the chunk that follows this entry.
    std::vector<std::shared_ptr<HlsLivePart>> parts;
    std::string preload_hint;
    // The key line is a whole tag (the fragmenter's), written unchanged.
    bool key_line_complete = false;
    // fMP4: init segment ids of this segment and of the parts after it.
    uint64_t map_id = 0;
    uint64_t parts_map_id = 0;
    // Remainders of this chunk that ad breaks cut, shared by the viewers.
    std::shared_ptr<LiveChunkAdNotes> ad_notes;
  };
  // The stored entry of a sequence, or null.
  const Entry* FindEntry(uint64_t sequence) const;

  void Touch() { list_version_.fetch_add(1, std::memory_order_acq_rel); }
  size_t NewestSlot() const { return write_index_ == 0 ? capacity_ - 1 : write_index_ - 1; }
  // Reserves, allocates and fills the cache item of key; null (logged with
  // the prefix) when refused.
  CacheItem* StoreBytes(const std::string& key, const uint8_t* data, uint32_t size, int directory,
                        const char* content_type, const char* what);
  void TrimParts();
  // Lists item (holding the caller's reference) as the newest entry.
  void PutEntry(CacheItem* item, std::string name, uint64_t start, uint64_t duration_s, uint64_t duration_ms,
                const std::string& key_uri, const ProgramDateTime& date, const SpliceCommandList& commands,
                const ProgramDateTime& cue_date);
  // Frees the slot at the write index for the next entry.
  void FreeWriteSlot();
  void FreeSlot(size_t slot);
  // A full cache takes the oldest entries' bytes back for newer chunks (of
  // any stream): those entries leave the list.
  void DropEvictedEntries();
  // The oldest listed entry's bytes were taken back by the cache.
  bool OldestEntryEvicted() const;
  std::string Fmp4Name(bool video, uint64_t start, uint64_t part_index) const;
  void RecomputeTargetDuration();
  void RecomputePartTarget();
  void LogSpliceCommands(const SpliceCommandList& commands, const std::string& key) const;

  std::atomic<uint64_t> list_version_{0};
  const uint64_t capacity_;
  std::vector<Entry> entries_;
  uint32_t write_index_ = 0;
  uint64_t next_sequence_ = 0;
  const uint32_t store_index_;
  bool pending_discontinuity_ = false;
  uint64_t target_duration_ = 0;
  uint64_t media_sequence_ = 0;
  uint64_t chunk_count_ = 0;
  bool had_chunk_ = false;
  DecimalSeconds part_target_;
  DecimalSeconds part_hold_back_;
  const uint8_t cache_flags_;
  const uint8_t kind_;
  uint64_t discontinuity_sequence_ = 0;
  // fMP4 init segments by map id, while entries use them.
  std::map<uint64_t, std::shared_ptr<const std::vector<uint8_t>>> init_map_;
  uint64_t current_map_id_ = 0;
  uint64_t previous_map_id_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> pending_init_;
  std::shared_ptr<const std::vector<uint8_t>> retired_init_;
  uint64_t retired_map_id_ = 0;
  uint64_t discontinuity_count_ = 0;
  uint64_t partner_sequence_seen_ = 0;
};

// The chunk ring of an HTTP live output's stream (the factory the top-level
// program installs with SetLiveChunkRingFactory).
std::unique_ptr<ILiveChunkRing> MakeLiveChunkRing(uint64_t capacity, bool fast_cleanup, uint8_t kind);
