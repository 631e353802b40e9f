// The fMP4 HLS side of the segment store: segments and parts closed from a
// track fragmenter, versioned init segments (#EXT-X-MAP ids) and the
// discontinuity numbering kept equal between the video and audio stores.
#include <string>

#include "core/base/config.h"
#include "core/base/hls_fmp4_names.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/cache/data_cache.h"
#include "drm/drm_manager.h"
#include "formats/duration_tracker.h"
#include "live/fmp4_track_fragmenter.h"
#include "live/hls_live_segment_store.h"

namespace {

constexpr int32_t kPartKindVideo = 3;
constexpr int32_t kPartKindAudio = 4;

std::string CacheKey(const std::string& app, const std::string& stream, const std::string& name) {
  std::string key;
  key.reserve(app.size() + stream.size() + name.size() + 3);
  key.append("/").append(app).append("/").append(stream).append("/").append(name);
  return key;
}

// Closes the fragment into clear; 0 when it could not be written whole.
uint32_t CloseInto(SocketBuffer& clear, Fmp4TrackFragmenter& fragmenter, const DurationTracker& tracker,
                   const char* what, const std::string& key) {
  const uint32_t size = fragmenter.PrepareSegment();
  clear.Clear();
  if (size == 0 || !clear.Reserve(size)) {
    LogError("failed to allocate fmp4 %s buffer size=%u, key=%s", what, size, key.c_str());
    return 0;
  }
  const uint32_t written = fragmenter.CloseFragmentWithTracker(tracker, clear.Data(), clear.Capacity());
  if (written == 0 || fragmenter.LastCloseFailed()) return 0;
  clear.SetSize(written);
  return written;
}

}  // namespace

std::string HlsLiveSegmentStore::Fmp4Name(bool video, uint64_t start, uint64_t part_index) const {
  const bool with_index = GetConfig().GetAddStreamIndexToHlsChunkName();
  if (part_index != kWholeChunk) {
    return HlsPartName(video ? kPartKindVideo : kPartKindAudio, with_index, static_cast<int32_t>(store_index_),
                       start, next_sequence_, part_index)
        .ToString();
  }
  std::string name = video ? "v_" : "a_";
  if (with_index) {
    name += std::to_string(store_index_);
    name += '_';
  }
  name += std::to_string(start);
  name += '_';
  name += std::to_string(next_sequence_);
  name += kHlsFmp4Extension;
  return name;
}

bool HlsLiveSegmentStore::AddFmp4Segment(SocketBuffer& clear, SocketBuffer& encrypted, const std::string& app,
                                         const std::string& stream, const DurationTracker& tracker,
                                         Fmp4TrackFragmenter& fragmenter, double* bitrate,
                                         const ProgramDateTime& date, bool discontinuity,
                                         HlsLiveSegmentStore& partner) {
  Touch();
  const bool video = fragmenter.IsVideo();
  std::string name = Fmp4Name(video, fragmenter.GetFragmentStart(), HlsLiveSegmentStore::kWholeChunk);
  const std::string key = CacheKey(app, stream, name);

  if (CloseInto(clear, fragmenter, tracker, "segment", key) == 0) {
    // A fragment that failed to close (its encryption included) is never
    // stored partly written.
    LogError("failed to encrypt fmp4 segment='%s'", key.c_str());
    return false;
  }
  std::string key_line = fragmenter.GetCencParams().enabled ? fragmenter.GetCencParams().hls_key_tag : std::string();
  bool aes_encrypted = false;
  if (key_line.empty()) {
    // Players take the IV of a segment from its media sequence: the one
    // this segment gets, whatever adds failed before it.
    if (!DrmManager::Instance().GetAes128KeyForStream(clear, encrypted, next_sequence_, aes_encrypted, app, stream,
                                                      fragmenter.GetFragmentStart(), key_line)) {
      LogError("failed to encrypt fmp4 segment='%s'", key.c_str());
      return false;
    }
    if (!aes_encrypted) key_line.clear();
  }
  const SocketBuffer& payload = aes_encrypted ? encrypted : clear;
  DropEvictedEntries();
  CacheItem* item = StoreBytes(key, payload.Data(), payload.Size(), kCacheProtocolHls,
                               video ? "video/mp4" : "audio/mp4", "fmp4");
  if (item == nullptr) return false;
  item->HoldForList();

  uint64_t seconds = 0;
  uint64_t milliseconds = 0;
  fragmenter.GetLastFragmentDurationSecMs(seconds, milliseconds);
  if (fragmenter.GetLastFragmentDuration() != 0 && bitrate != nullptr) {
    const unsigned __int128 bits = static_cast<unsigned __int128>(payload.Size()) * 8 * fragmenter.GetTimescale();
    *bitrate = static_cast<double>(static_cast<uint64_t>(bits / fragmenter.GetLastFragmentDuration()));
  }
  LogDebug(video ? "add_video_hls_segment app=%s, stream=%s, duration=%d,%d, size=%d"
                 : "add_audio_hls_segment app=%s, stream=%s, duration=%d,%d, size=%d",
           app.c_str(), stream.c_str(), static_cast<int>(seconds), static_cast<int>(milliseconds),
           static_cast<int>(payload.Size()));

  FreeWriteSlot();
  Entry& entry = entries_[write_index_];
  entry.item = item;
  entry.sequence = next_sequence_;
  entry.duration.Set(seconds, milliseconds);
  entry.name = std::move(name);
  entry.key_line_complete = !key_line.empty() && !aes_encrypted;
  entry.key_line = std::move(key_line);
  entry.commands.clear();
  entry.preload_hint.clear();

  // A rendition that starts after its partner marked discontinuities (video
  // joining audio that started alone) begins in the partner's current one:
  // players match renditions by discontinuity number (RFC 8216 4.3.3.3),
  // and catching up with a mark after this first segment would split a
  // continuous track and number its first segment as older media.
  if (!had_chunk_ && partner.discontinuity_count_ > discontinuity_count_) {
    discontinuity_count_ = discontinuity_sequence_ = partner.discontinuity_count_;
  }
  // A partner that wrapped its ring since our last segment has let its
  // discontinuities go: both numberings restart together.
  if (partner.next_sequence_ > partner_sequence_seen_ + partner.capacity_ &&
      partner.discontinuity_sequence_ > discontinuity_sequence_) {
    LogDebug("reset discontinuity sequences for [%s/%s]\n", app.c_str(), stream.c_str());
    partner.ResetDiscontinuitySequence();
    ResetDiscontinuitySequence();
  }
  partner_sequence_seen_ = partner.next_sequence_;
  entry.discontinuity_after = discontinuity || pending_discontinuity_ || tracker.IsDiscontinuity() ||
                              partner.discontinuity_count_ > discontinuity_count_;
  pending_discontinuity_ = false;
  if (entry.discontinuity_after) ++discontinuity_count_;
  entry.date = date;
  entry.cue_date = date;
  entry.start = tracker.GetLastDecodeTime();
  TrimParts();

  if (pending_init_) {
    if (init_map_.empty() && current_map_id_ == 0 && previous_map_id_ == 0) {
      current_map_id_ = previous_map_id_ = 1;
    } else {
      ++current_map_id_;
    }
    init_map_[current_map_id_] = std::move(pending_init_);
    pending_init_.reset();
  }
  if (!init_map_.empty()) {
    entry.parts_map_id = current_map_id_;
    entry.map_id = previous_map_id_;
    previous_map_id_ = current_map_id_;
  } else {
    entry.parts_map_id = entry.map_id = 0;
  }

  write_index_ = static_cast<uint32_t>((write_index_ + 1) % capacity_);
  ++next_sequence_;
  ++chunk_count_;
  had_chunk_ = true;
  RecomputeTargetDuration();
  return true;
}

bool HlsLiveSegmentStore::AddFmp4Part(SocketBuffer& clear, SocketBuffer& encrypted, const std::string& app,
                                      const std::string& stream, Fmp4TrackFragmenter& fragmenter, uint64_t start,
                                      const DurationTracker& tracker, uint64_t part_index, bool independent,
                                      uint64_t duration_s, uint64_t duration_ms) {
  Touch();
  if (chunk_count_ == 0 || entries_[NewestSlot()].item == nullptr) return false;
  const bool video = fragmenter.IsVideo();
  std::string name = Fmp4Name(video, start, part_index);
  const std::string key = CacheKey(app, stream, name);
  if (CloseInto(clear, fragmenter, tracker, "part", key) == 0) {
    LogError("failed to encrypt fmp4 part='%s'", key.c_str());
    return false;
  }
  bool aes_encrypted = false;
  std::string key_line;
  // The part is decrypted with its parent segment's IV: the sequence that
  // segment will get.
  if (!DrmManager::Instance().GetAes128KeyForStream(clear, encrypted, next_sequence_, aes_encrypted, app, stream,
                                                    start, key_line)) {
    LogError("failed to encrypt fmp4 part='%s'", key.c_str());
    return false;
  }
  const SocketBuffer& payload = aes_encrypted ? encrypted : clear;
  DropEvictedEntries();
  CacheItem* item = StoreBytes(key, payload.Data(), payload.Size(), kCacheProtocolHls,
                               video ? "video/mp4" : "audio/mp4", "fmp4");
  if (item == nullptr) return false;
  item->HoldForList();
  LogDebug(video ? "add_video_hls_part app=%s, stream=%s, duration=%d,%d, size=%d"
                 : "add_audio_hls_part app=%s, stream=%s, duration=%d,%d, size=%d",
           app.c_str(), stream.c_str(), static_cast<int>(duration_s), static_cast<int>(duration_ms),
           static_cast<int>(payload.Size()));
  entries_[NewestSlot()].parts.push_back(
      std::make_shared<HlsLivePart>(item, DecimalSeconds(duration_s, duration_ms), std::move(name), independent));
  RecomputePartTarget();
  return true;
}

HlsPartName HlsLiveSegmentStore::SetFmp4PreloadHint(uint64_t start, uint64_t part_index, bool video,
                                                    bool next_chunk) {
  Touch();
  if (chunk_count_ == 0) return HlsPartName();
  for (Entry& entry : entries_) entry.preload_hint.clear();
  Entry& newest = entries_[NewestSlot()];
  if (newest.item == nullptr) return HlsPartName();
  const HlsPartName hint(video ? kPartKindVideo : kPartKindAudio, GetConfig().GetAddStreamIndexToHlsChunkName(),
                         static_cast<int32_t>(store_index_), start, next_sequence_ + (next_chunk ? 1 : 0),
                         part_index);
  hint.AppendTo(newest.preload_hint);
  return hint;
}

bool HlsLiveSegmentStore::GetInitSegment(uint64_t map_id, std::shared_ptr<const std::vector<uint8_t>>& out) const {
  if (map_id != 0 && map_id == retired_map_id_ && retired_init_) {
    out = retired_init_;
    return true;
  }
  auto found = init_map_.find(map_id);
  if (found == init_map_.end() || !found->second) return false;
  out = found->second;
  return true;
}

void HlsLiveSegmentStore::ResetDiscontinuitySequence() {
  Touch();
  discontinuity_count_ = discontinuity_count_ >= discontinuity_sequence_ ? discontinuity_count_ - discontinuity_sequence_ : 0;
  discontinuity_sequence_ = 0;
}

void HlsLiveSegmentStore::FreeWriteSlot() { FreeSlot(write_index_); }

void HlsLiveSegmentStore::DropEvictedEntries() {
  Touch();
  // Oldest first, and only up to the first entry still whole, so the list
  // stays one run of consecutive sequences. The parts an entry carries
  // belong to the chunk after it: only the last entry of the run that left
  // keeps them (still listed before that chunk). The others' parts go now:
  // they hold their cache items with plain references, which no full cache
  // can take back, and nothing trims an entry that left while later chunks
  // are refused; kept, they pinned the cache until every chunk was refused.
  Entry* last_gone = nullptr;
  for (uint64_t i = 0; i < capacity_; ++i) {
    const size_t slot = (write_index_ + i) % capacity_;
    if (entries_[slot].item != nullptr) {
      if (!entries_[slot].item->WasEvicted()) break;
      FreeSlot(slot);
    }
    if (last_gone != nullptr && !last_gone->parts.empty()) {
      last_gone->parts.clear();
      RecomputePartTarget();
    }
    last_gone = &entries_[slot];
  }
}

void HlsLiveSegmentStore::FreeSlot(size_t slot) {
  Touch();
  Entry& entry = entries_[slot];
  if (entry.item == nullptr) return;
  entry.item->ReleaseListHold();
  entry.item = nullptr;
  ++media_sequence_;
  if (entry.discontinuity_after) ++discontinuity_sequence_;
  if (chunk_count_ > 0) --chunk_count_;
  // The last entry of a map id whose parts moved on to the next id: that
  // init segment stays reachable as the retired one.
  if (!init_map_.empty() && entry.parts_map_id != entry.map_id) {
    auto found = init_map_.find(entry.map_id);
    if (found != init_map_.end()) {
      retired_init_ = std::move(found->second);
      retired_map_id_ = entry.map_id;
      init_map_.erase(found);
    }
  }
  entry.map_id = entry.parts_map_id = 0;
  entry.key_line_complete = false;
  entry.ad_notes.reset();
}
