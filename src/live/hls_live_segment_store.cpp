#include "live/hls_live_segment_store.h"

#include <cstring>
#include <exception>
#include <ostream>
#include <sstream>
#include <string_view>

#include "core/base/config.h"
#include "core/base/hls_fmp4_names.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/time_utils.h"
#include "core/cache/cache_refusals.h"
#include "core/cache/data_cache.h"
#include "formats/iso8601_time.h"

namespace {

std::atomic<uint32_t> g_next_store_index{1};

// A granularity the cache accepts; live chunks are never fragmented.
constexpr uint32_t kChunkGranularity = 0x100000;

struct ChunkFormat {
  const char* extension;
  const char* content_type;
  int directory;
};

ChunkFormat FormatOf(int format) {
  switch (format) {
    case 1:
      return {".aac", "audio/aac", kCacheProtocolHls};
    case 2:
      return {".mp3", "audio/mp3", kCacheProtocolHls};
    case 3:
      return {".mpeg2ts", "video/m2ts", kCacheProtocolMpeg2ts};
    case 4:
      return {".icecast", "audio/aacp", kCacheProtocolIcecast};
    case 5:
      return {".icecast", "audio/mpeg", kCacheProtocolIcecast};
    default:
      return {".ts", "video/m2ts", kCacheProtocolHls};
  }
}

// Part names: kind 1 ".aac", 2 ".mp3", 0 ".ts" for every other format.
int32_t PartKindOf(int format) { return format == 1 || format == 2 ? format : 0; }

void DropItem(CacheItem* item) {
  try {
    item->SetCanceled(0);
  } catch (const std::exception&) {
    // Logged by the item; the reference still goes.
  }
  item->Release();
}

void WriteUri(std::ostream& out, std::string_view uri, std::string_view query) {
  out << uri;
  AppendQueryParams(out, query, uri.find('?') != std::string_view::npos, false);
}

}  // namespace

void WriteMapTag(std::ostream& out, bool video, uint64_t map_id, std::string_view query) {
  out << "#EXT-X-MAP:URI=\"" << (video ? "video_" : "audio_") << map_id << kHlsFmp4Extension;
  AppendQueryParams(out, query, false, false);
  out << "\"\n";
}

uint32_t NextStoreIndex() { return g_next_store_index.fetch_add(1); }

void UpdateTargetDuration(uint64_t& target, const DecimalSeconds& duration) {
  const uint64_t rounded = duration.Seconds() + (duration.Milliseconds() != 0 ? 1 : 0);
  if (rounded > target) target = rounded;
}

void WriteSpliceTags(std::ostream& out, const SpliceCommandList& commands, const ProgramDateTime& date) {
  if (commands.empty()) return;
  const int format = GetConfig().GetHlsAdMarkerFormat();
  for (const auto& command : commands) {
    if (command) command->WriteHlsTags(out, format, date);
  }
}

HlsLivePart::HlsLivePart(CacheItem* item, const DecimalSeconds& duration, std::string name, bool independent)
    : item(item), duration(duration), name(std::move(name)), independent(independent) {}

HlsLivePart::~HlsLivePart() {
  if (item != nullptr) item->Release();
}

HlsLiveSegmentStore::HlsLiveSegmentStore(uint64_t capacity, bool fast_cleanup, uint8_t kind)
    : capacity_(capacity == 0 ? 1 : capacity),
      entries_(capacity_),
      store_index_(NextStoreIndex()),
      cache_flags_(fast_cleanup ? static_cast<uint8_t>(kCacheShortLived) : uint8_t{0}),
      kind_(kind) {}

HlsLiveSegmentStore::~HlsLiveSegmentStore() {
  for (Entry& entry : entries_) {
    if (entry.item != nullptr) entry.item->ReleaseListHold();
  }
}

void HlsLiveSegmentStore::SetInitialSequence(uint64_t sequence) {
  Touch();
  next_sequence_ = sequence;
  media_sequence_ = sequence;
}

CacheItem* HlsLiveSegmentStore::StoreBytes(const std::string& key, const uint8_t* data, uint32_t size,
                                           int directory, const char* content_type, const char* what) {
  DataCache* cache = DataCache::Instance();
  CacheItem* item = nullptr;
  // Without the stream index a name can come back (a restarted stream):
  // the older item of that name is then replaced.
  const bool replace = !GetConfig().GetAddStreamIndexToHlsChunkName();
  if (cache == nullptr || cache->FindOrReserve(key, &item, replace) != 2 || item == nullptr) {
    LogError("%s failed to reserve item key='%s'", what, key.c_str());
    return nullptr;
  }
  // Out of the list, what no reader holds goes as soon as a player that
  // saw it in the list can no longer ask for it: kept for the kind's 45 s,
  // three formats of a stream held about 80 s of its media.
  // The list it leaves is full: as many entries as the ring holds, of the
  // entries' mean duration so far (the target, rounded up, would count a
  // second more for each).
  uint64_t listed_ms = 0, listed = 0;
  for (const Entry& entry : entries_) {
    if (entry.item == nullptr) continue;
    listed_ms += entry.duration.TotalMs();
    ++listed;
  }
  const uint64_t list_seconds = listed == 0 ? 0 : (listed_ms * capacity_ / listed + 999) / 1000;
  const int64_t timeout = LiveReleasedTimeout(target_duration_, list_seconds);
  if (!cache->AllocateItemData(item, size, directory, CacheItemKind::Live, cache_flags_, timeout,
                               kChunkGranularity)) {
    DropItem(item);
    uint64_t refused = 0;
    if (CacheRefusals::Live().Note(key, Utils::SteadyNowMs(), refused)) {
      LogError("%s failed to allocate item key='%s' size=%d (refused %llu for this stream in the last minute)", what,
               key.c_str(), static_cast<int>(size), static_cast<unsigned long long>(refused));
    }
    return nullptr;
  }
  try {
    item->SetContentType(content_type);
    item->SetBeingDownloaded();
    if (size > 0) std::memcpy(item->Data(), data, size);
    item->SetSize(size);
    item->SetReady();
  } catch (const std::exception& e) {
    DropItem(item);
    LogError("%s failed to fill item key='%s' e='%s'", what, key.c_str(), e.what());
    return nullptr;
  }
  return item;
}

void HlsLiveSegmentStore::AddChunk(const std::string& app, const std::string& stream, uint64_t start,
                                   uint64_t duration_s, uint64_t duration_ms, const uint8_t* data, uint32_t size,
                                   int format) {
  Touch();
  AddChunk(app, stream, start, duration_s, duration_ms, data, size, format, std::string(), std::nullopt, {});
}

bool HlsLiveSegmentStore::AddChunk(const std::string& app, const std::string& stream, uint64_t start,
                                   uint64_t duration_s, uint64_t duration_ms, const uint8_t* data, uint32_t size,
                                   int format, const std::string& key_uri, const ProgramDateTime& date,
                                   const SpliceCommandList& commands, const ProgramDateTime& cue_date) {
  Touch();
  if (data == nullptr && size > 0) {
    LogError("add_chunk no data for [%s/%s] size=%u", app.c_str(), stream.c_str(), size);
    return false;
  }
  const ChunkFormat chunk_format = FormatOf(format);
  std::string name = "l_";
  if (GetConfig().GetAddStreamIndexToHlsChunkName()) {
    name += std::to_string(store_index_);
    name += '_';
  }
  name += std::to_string(start);
  name += '_';
  name += std::to_string(next_sequence_);
  name += chunk_format.extension;
  std::string key;
  key.reserve(app.size() + stream.size() + name.size() + 3);
  key.append("/").append(app).append("/").append(stream).append("/").append(name);
  LogDebug("add_chunk key='%s' duration=%d,%d size=%d", key.c_str(), static_cast<int>(duration_s),
           static_cast<int>(duration_ms), static_cast<int>(size));

  DropEvictedEntries();
  CacheItem* item = StoreBytes(key, data, size, chunk_format.directory, chunk_format.content_type, "add_chunk");
  if (item == nullptr) return false;
  if (!commands.empty() && GetLogLevel() >= kLogDebug) LogSpliceCommands(commands, key);
  PutEntry(item, std::move(name), start, duration_s, duration_ms, key_uri, date, commands, cue_date);
  return true;
}

bool HlsLiveSegmentStore::AddSharedChunk(const std::string& app, const std::string& stream, uint64_t start,
                                         uint64_t duration_s, uint64_t duration_ms, CacheItem* item) {
  Touch();
  if (item == nullptr || item->GetState() != CacheItemState::Ready || item->WasEvicted()) return false;
  // Readers find the chunk under /<app>/<stream>/<name>: the item must be
  // this stream's.
  const std::string& key = item->GetKey();
  const size_t prefix = app.size() + stream.size() + 3;
  if (key.size() <= prefix || key[0] != '/' || key.compare(1, app.size(), app) != 0 || key[app.size() + 1] != '/' ||
      key.compare(app.size() + 2, stream.size(), stream) != 0 || key[prefix - 1] != '/' ||
      key.find('/', prefix) != std::string::npos) {
    return false;
  }
  LogDebug("add_chunk key='%s' duration=%d,%d shared", key.c_str(), static_cast<int>(duration_s),
           static_cast<int>(duration_ms));
  DropEvictedEntries();
  item->AddReference();
  PutEntry(item, key.substr(prefix), start, duration_s, duration_ms, std::string(), std::nullopt, {}, std::nullopt);
  return true;
}

CacheItem* HlsLiveSegmentStore::TakeChunkItem(uint64_t sequence) const {
  const Entry* entry = FindEntry(sequence);
  if (entry == nullptr || entry->item->WasEvicted()) return nullptr;
  entry->item->AddReference();
  return entry->item;
}

void HlsLiveSegmentStore::PutEntry(CacheItem* item, std::string name, uint64_t start, uint64_t duration_s,
                                   uint64_t duration_ms, const std::string& key_uri, const ProgramDateTime& date,
                                   const SpliceCommandList& commands, const ProgramDateTime& cue_date) {
  item->HoldForList();
  FreeWriteSlot();
  Entry& entry = entries_[write_index_];
  entry.item = item;
  entry.sequence = next_sequence_;
  entry.duration.Set(duration_s, duration_ms);
  entry.name = std::move(name);
  entry.key_line = key_uri;
  entry.discontinuity_after = pending_discontinuity_;
  entry.date = date;
  entry.cue_date = cue_date ? cue_date : date;
  entry.start = start;
  entry.commands = commands;
  entry.preload_hint.clear();
  pending_discontinuity_ = false;

  TrimParts();
  write_index_ = static_cast<uint32_t>((write_index_ + 1) % capacity_);
  ++next_sequence_;
  ++chunk_count_;
  had_chunk_ = true;
  RecomputeTargetDuration();
}

void HlsLiveSegmentStore::LogSpliceCommands(const SpliceCommandList& commands, const std::string& key) const {
  for (const auto& command : commands) {
    const auto* insert = dynamic_cast<const SpliceInsertCommand*>(command.get());
    if (insert == nullptr || insert->GetCommandType() > kSpliceCueIn) continue;
    std::ostringstream hex;
    hex << "0x";
    if (insert->GetSectionData() != nullptr) {
      Utils::WriteHex(hex, insert->GetSectionData(), insert->GetSectionSize());
    }
    LogDebug("[SCTE35] splice_insert: event_id=%u oon=%d immediate=%d pts=%llu duration=%llu data=%s for hls chunk=%s",
             insert->GetEventId(), insert->GetCommandType() == kSpliceCueOut ? 1 : 0,
             insert->IsSpliceImmediate() ? 1 : 0, static_cast<unsigned long long>(insert->GetSpliceTime().Value()),
             static_cast<unsigned long long>(insert->GetBreakDuration().To90kHz()), hex.str().c_str(), key.c_str());
  }
}

bool HlsLiveSegmentStore::AddPart(const std::string& app, const std::string& stream, uint64_t start,
                                  uint64_t part_index, uint64_t duration_s, uint64_t duration_ms,
                                  const uint8_t* data, uint32_t size, int format, bool independent) {
  Touch();
  if (chunk_count_ == 0 || entries_[NewestSlot()].item == nullptr) return false;
  if (data == nullptr && size > 0) return false;
  const HlsPartName part(PartKindOf(format), GetConfig().GetAddStreamIndexToHlsChunkName(),
                         static_cast<int32_t>(store_index_), start, next_sequence_, part_index);
  std::string name = part.ToString();
  std::string key;
  key.reserve(app.size() + stream.size() + name.size() + 3);
  key.append("/").append(app).append("/").append(stream).append("/").append(name);
  LogDebug("add_part key='%s' duration=%d,%d size=%d", key.c_str(), static_cast<int>(duration_s),
           static_cast<int>(duration_ms), static_cast<int>(size));
  const ChunkFormat part_format = FormatOf(PartKindOf(format));
  CacheItem* item = StoreBytes(key, data, size, kCacheProtocolHls, part_format.content_type, "add_part");
  if (item == nullptr) return false;
  entries_[NewestSlot()].parts.push_back(
      std::make_shared<HlsLivePart>(item, DecimalSeconds(duration_s, duration_ms), std::move(name), independent));
  RecomputePartTarget();
  return true;
}

HlsPartName HlsLiveSegmentStore::SetPreloadHint(uint64_t start, uint64_t part_index, int format, bool next_chunk) {
  Touch();
  if (chunk_count_ == 0) return HlsPartName();
  for (Entry& entry : entries_) entry.preload_hint.clear();
  Entry& newest = entries_[NewestSlot()];
  if (newest.item == nullptr) return HlsPartName();
  const HlsPartName hint(PartKindOf(format), GetConfig().GetAddStreamIndexToHlsChunkName(),
                         static_cast<int32_t>(store_index_), start, next_sequence_ + (next_chunk ? 1 : 0),
                         part_index);
  hint.AppendTo(newest.preload_hint);
  return hint;
}

void HlsLiveSegmentStore::DropNewestParts() {
  Touch();
  Entry& newest = entries_[NewestSlot()];
  newest.preload_hint.clear();
  if (newest.parts.empty()) return;
  newest.parts.clear();
  RecomputePartTarget();
}

void HlsLiveSegmentStore::TrimParts() {
  Touch();
  bool dropped = false;
  if (capacity_ >= 5) {
    Entry& old = entries_[(write_index_ + capacity_ - 4) % capacity_];
    dropped = !old.parts.empty();
    old.parts.clear();
  }
  Entry& written = entries_[write_index_];
  if (!written.parts.empty()) {
    written.parts.clear();
    dropped = true;
  }
  if (dropped) RecomputePartTarget();
}

void HlsLiveSegmentStore::RecomputeTargetDuration() {
  Touch();
  target_duration_ = 0;
  for (const Entry& entry : entries_) {
    if (entry.item != nullptr) UpdateTargetDuration(target_duration_, entry.duration);
  }
}

void HlsLiveSegmentStore::RecomputePartTarget() {
  Touch();
  uint64_t longest = 0;
  for (const Entry& entry : entries_) {
    for (const auto& part : entry.parts) {
      if (part->duration.TotalMs() > longest) longest = part->duration.TotalMs();
    }
  }
  part_target_.Set(longest / 1000, longest % 1000);
}

void HlsLiveSegmentStore::GetOldestChunkName(std::string& name, uint64_t& sequence) const {
  // Entries the cache took back leave empty slots before the oldest one.
  const Entry* oldest = nullptr;
  for (uint64_t i = 0; i < capacity_ && oldest == nullptr; ++i) {
    const Entry& entry = entries_[(write_index_ + i) % capacity_];
    if (entry.item != nullptr) oldest = &entry;
  }
  if (oldest == nullptr) return;
  name = oldest->name;
  sequence = oldest->sequence;
}

void HlsLiveSegmentStore::MarkDiscontinuityAfterNewest() {
  Entry& entry = entries_[NewestSlot()];
  if (entry.item == nullptr) return;
  Touch();
  entry.discontinuity_after = true;
}

void HlsLiveSegmentStore::GetNewestChunkName(std::string& name, uint64_t& sequence) const {
  const Entry& entry = entries_[NewestSlot()];
  if (entry.item == nullptr) return;
  name = entry.name;
  sequence = entry.sequence;
}

void HlsLiveSegmentStore::FindNextChunk(uint64_t after, std::string& name, uint64_t& sequence) const {
  sequence = after;
  const Entry* next = nullptr;
  for (const Entry& entry : entries_) {
    if (entry.item == nullptr || entry.sequence <= after) continue;
    // Lowest ring index wins a tie.
    if (next == nullptr || entry.sequence < next->sequence) next = &entry;
  }
  if (next == nullptr) return;
  name = next->name;
  sequence = next->sequence;
}

std::string HlsLiveSegmentStore::GetChunkOrPartName(uint64_t sequence, uint64_t part_index) const {
  size_t slot = NewestSlot();
  for (uint64_t i = 0; i < capacity_; ++i) {
    const Entry& entry = entries_[slot];
    if (entry.item == nullptr) break;
    if (part_index == kWholeChunk) {
      if (entry.sequence == sequence) return entry.name;
    } else if (sequence > 0 && entry.sequence == sequence - 1) {
      if (part_index < entry.parts.size()) return entry.parts[part_index]->name;
      break;
    }
    slot = slot == 0 ? capacity_ - 1 : slot - 1;
  }
  return std::string();
}

bool HlsLiveSegmentStore::OldestEntryEvicted() const {
  for (uint64_t i = 0; i < capacity_; ++i) {
    const Entry& entry = entries_[(write_index_ + i) % capacity_];
    if (entry.item != nullptr) return entry.item->WasEvicted();
  }
  return false;
}

const HlsLiveSegmentStore::Entry* HlsLiveSegmentStore::FindEntry(uint64_t sequence) const {
  size_t slot = NewestSlot();
  for (uint64_t i = 0; i < capacity_; ++i) {
    const Entry& entry = entries_[slot];
    if (entry.item == nullptr) break;
    if (entry.sequence == sequence) return &entry;
    // Sequences fall from the newest entry back.
    if (entry.sequence < sequence) break;
    slot = slot == 0 ? capacity_ - 1 : slot - 1;
  }
  return nullptr;
}

bool HlsLiveSegmentStore::CopyChunk(uint64_t sequence, std::vector<uint8_t>& out) const {
  const Entry* entry = FindEntry(sequence);
  if (entry == nullptr) return false;
  // Read under a reference of its own: a full cache may otherwise take the
  // bytes back meanwhile.
  DataCache* cache = DataCache::Instance();
  CacheItemRef held(cache != nullptr ? cache->Find(entry->item->GetKey()) : nullptr);
  if (held.Get() != entry->item || held->GetState() != CacheItemState::Ready) return false;
  const uint8_t* data = held->Data();
  out.assign(data, data + held->GetSize());
  return true;
}

bool HlsLiveSegmentStore::GetChunkKey(uint64_t sequence, std::string& key) const {
  const Entry* entry = FindEntry(sequence);
  if (entry == nullptr) return false;
  key = entry->item->GetKey();
  return true;
}

void HlsLiveSegmentStore::WriteChunklist(std::ostream& out, uint64_t& from_sequence, bool newest_only) const {
  if (newest_only && next_sequence_ > 0) from_sequence = next_sequence_ - 1;
  // The head covers the listed entries only: a first pass finds it.
  uint64_t target = 0;
  uint64_t media_sequence = media_sequence_;
  for (const Entry& entry : entries_) {
    if (entry.item == nullptr) continue;
    if (entry.sequence < from_sequence) {
      ++media_sequence;
    } else {
      UpdateTargetDuration(target, entry.duration);
    }
  }
  out << "#EXT-X-TARGETDURATION:" << target << "\n#EXT-X-MEDIA-SEQUENCE:" << media_sequence << '\n';
  if (discontinuity_sequence_ != 0) out << "#EXT-X-DISCONTINUITY-SEQUENCE:" << discontinuity_sequence_ << '\n';
  bool pending_discontinuity = false;
  const bool cues = GetConfig().GetScte35ProcessingEnabled();
  // A key holds for the chunks after it up to the next key tag (RFC 8216
  // 4.3.2.4): one goes before the first chunk and wherever the key changes,
  // METHOD=NONE where the chunks go clear.
  const std::string* last_key = nullptr;
  for (uint64_t i = 0; i < capacity_; ++i) {
    const Entry& entry = entries_[(write_index_ + i) % capacity_];
    if (entry.item == nullptr || entry.sequence < from_sequence) continue;
    if (cues) WriteSpliceTags(out, entry.commands, entry.cue_date);
    if (pending_discontinuity) {
      out << "#EXT-X-DISCONTINUITY\n";
      pending_discontinuity = false;
    }
    if (last_key == nullptr ? !entry.key_line.empty() : *last_key != entry.key_line) {
      if (entry.key_line.empty()) {
        out << "#EXT-X-KEY:METHOD=NONE\n";
      } else if (entry.key_line_complete) {
        out << entry.key_line << '\n';
      } else {
        out << "#EXT-X-KEY:METHOD=AES-128,URI=\"" << entry.key_line << "\"\n";
      }
      last_key = &entry.key_line;
    }
    out << "#EXTINF:" << entry.duration.Text() << ",\n" << entry.name << '\n';
    pending_discontinuity = entry.discontinuity_after;
  }
}

void HlsLiveSegmentStore::WriteLowLatencyChunklist(std::ostream& out, std::string_view query) {
  // A list names only segments that answer (RFC 8216 6.2.2): those a full
  // cache took back since the last chunk leave it now, not at the next.
  if (OldestEntryEvicted()) DropEvictedEntries();
  out << "#EXT-X-TARGETDURATION:" << target_duration_ << "\n#EXT-X-MEDIA-SEQUENCE:" << media_sequence_ << '\n';
  if (discontinuity_sequence_ != 0) out << "#EXT-X-DISCONTINUITY-SEQUENCE:" << discontinuity_sequence_ << '\n';
  const bool with_parts = part_target_.TotalMs() != 0;
  if (with_parts) {
    // Fixed once: a player must not see the hold back move.
    if (part_hold_back_.TotalMs() == 0) {
      part_hold_back_.Set(part_target_.Seconds() * 3, part_target_.Milliseconds() * 3);
    }
    out << "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=" << part_hold_back_.Text()
        << "\n#EXT-X-PART-INF:PART-TARGET=" << part_target_.Text() << '\n';
  }
  const bool cues = GetConfig().GetScte35ProcessingEnabled();
  const std::string* last_key = nullptr;
  uint64_t last_map_id = 0;
  bool pending_discontinuity = false;
  const Entry& newest = entries_[NewestSlot()];
  const uint64_t tail_from =
      capacity_ < 4 ? 0 : (newest.item != nullptr && newest.parts.empty() ? capacity_ - 4 : capacity_ - 3);
  auto write_pending_discontinuity = [&]() {
    if (!pending_discontinuity) return;
    out << "#EXT-X-DISCONTINUITY\n";
    pending_discontinuity = false;
  };
  // An AES-128 key covers the init segments listed after it (RFC 8216),
  // and they are served in the clear: a map goes before the key of its
  // segment, and a map that follows such a key in force is preceded by
  // METHOD=NONE, the key written again after it.
  bool aes_in_force = false;
  auto write_key = [&](const Entry& entry) {
    // A clear chunk after encrypted ones: the key in force ends here
    // (RFC 8216 4.3.2.4), or players would decrypt clear bytes.
    const bool ends_key = last_key != nullptr && !last_key->empty() && entry.key_line.empty();
    last_key = &entry.key_line;
    aes_in_force = false;
    if (ends_key) {
      out << "#EXT-X-KEY:METHOD=NONE\n";
    } else if (entry.key_line_complete) {
      out << entry.key_line << '\n';
    } else if (!entry.key_line.empty()) {
      out << "#EXT-X-KEY:METHOD=AES-128,URI=\"";
      WriteUri(out, entry.key_line, query);
      out << "\"\n";
      aes_in_force = true;
    }
  };
  auto write_map = [&](const Entry& entry, uint64_t map_id) {
    if (aes_in_force) {
      out << "#EXT-X-KEY:METHOD=NONE\n";
      aes_in_force = false;
      last_key = nullptr;
    }
    WriteMapTag(out, kind_ == 1, map_id, query);
    last_map_id = map_id;
    const bool key_changed = last_key == nullptr ? !entry.key_line.empty() : *last_key != entry.key_line;
    if (key_changed) write_key(entry);
  };
  auto write_parts = [&](const Entry& entry) {
    write_pending_discontinuity();
    if (!init_map_.empty() && entry.parts_map_id != last_map_id) write_map(entry, entry.parts_map_id);
    for (const auto& part : entry.parts) {
      out << "#EXT-X-PART:DURATION=" << part->duration.Text() << ",URI=\"";
      WriteUri(out, part->name, query);
      out << (part->independent ? "\",INDEPENDENT=YES\n" : "\"\n");
    }
  };
  for (uint64_t i = 0; i < capacity_; ++i) {
    const Entry& entry = entries_[(write_index_ + i) % capacity_];
    if (entry.item == nullptr) {
      // A full cache took the entry back: its parts, those of the first
      // chunk listed (or of the one being made), still are.
      const bool next_listed = i + 1 == capacity_ || entries_[(write_index_ + i + 1) % capacity_].item != nullptr;
      if (entry.parts.empty() || i < tail_from || !next_listed) continue;
      write_parts(entry);
      if (!entry.preload_hint.empty()) {
        out << "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"";
        WriteUri(out, entry.preload_hint, query);
        out << "\"\n";
      }
      continue;
    }
    const bool aes_key = !entry.key_line.empty() && !entry.key_line_complete;
    const bool key_changed = last_key == nullptr ? !entry.key_line.empty() : *last_key != entry.key_line;
    if (key_changed && !aes_key) write_key(entry);
    if (cues) WriteSpliceTags(out, entry.commands, entry.cue_date);
    if (entry.date) {
      out << "#EXT-X-PROGRAM-DATE-TIME:";
      WriteIso8601Time(out, *entry.date);
      out << '\n';
    }
    write_pending_discontinuity();
    if (!init_map_.empty() && entry.map_id != last_map_id) write_map(entry, entry.map_id);
    if (key_changed && aes_key && last_key != &entry.key_line) write_key(entry);
    out << "#EXTINF:" << entry.duration.Text() << ",\n";
    WriteUri(out, entry.name, query);
    out << '\n';
    pending_discontinuity = entry.discontinuity_after;
    if (!entry.parts.empty() && i >= tail_from) write_parts(entry);
    if (!entry.preload_hint.empty()) {
      write_pending_discontinuity();
      out << "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"";
      WriteUri(out, entry.preload_hint, query);
      out << "\"\n";
    }
  }
}

bool HlsLiveSegmentStore::GetChunk(size_t i, SessionChunkView& out) {
  if (i >= capacity_) return false;
  Entry& entry = entries_[(write_index_ + i) % capacity_];
  if (entry.item == nullptr) return false;
  out.sequence = entry.sequence;
  out.start = entry.start;
  out.duration = &entry.duration;
  out.name = &entry.name;
  out.key_uri = &entry.key_line;
  out.discontinuity_after = entry.discontinuity_after;
  out.date = &entry.date;
  out.commands = &entry.commands;
  out.notes = &entry.ad_notes;
  return true;
}

int HlsLiveSegmentStore::WriteSessionChunklist(std::string& out, std::string_view query,
                                               const SessionStreamFacts& facts, SessionChunklistRequest& request) {
  if (!had_chunk_) return 2;
  if (request.renderer == nullptr) return 1;
  return request.renderer->Render(*this, facts, query, request, out);
}

std::unique_ptr<ILiveChunkRing> MakeLiveChunkRing(uint64_t capacity, bool fast_cleanup, uint8_t kind) {
  return std::make_unique<HlsLiveSegmentStore>(capacity, fast_cleanup, kind);
}
