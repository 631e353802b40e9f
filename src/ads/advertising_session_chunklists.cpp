#include "ads/advertising_session_chunklists.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <sstream>

#include "ads/advertising_content.h"
#include "ads/advertising_hls_context.h"
#include "ads/advertising_playlist.h"
#include "ads/advertising_playlist_cache.h"
#include "ads/advertising_remainder_requests.h"
#include "ads/advertising_rules_manager.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/cache/data_cache.h"
#include "core/http/ad_chunk_names.h"
#include "formats/iso8601_time.h"
#include "live/hls_live_segment_store.h"

namespace {

// A walk over one rendition's chunks never needs more steps than this per
// chunk; more means a state that does not move on.
constexpr int kMaxStepsPerChunk = 10000;

// Cached remainders of one stored chunk.
class ChunkRemainders final : public LiveChunkAdNotes {
 public:
  std::vector<std::shared_ptr<ChunkRemainderInfo>> leading;
  std::vector<std::shared_ptr<ChunkRemainderInfo>> trailing;
};

ChunkRemainders& RemaindersOf(const SessionChunkView& entry) {
  if (!*entry.notes) *entry.notes = std::make_shared<ChunkRemainders>();
  return static_cast<ChunkRemainders&>(**entry.notes);
}

uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

uint64_t CeilSeconds(uint64_t ms) { return (ms + 999) / 1000; }

// Wall clock of the chunk's start in ms; now when it has no program date.
uint64_t WallMs(const SessionChunkView& entry, int64_t now_s) {
  if (entry.date != nullptr && entry.date->has_value()) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>((*entry.date)->time_since_epoch()).count();
    if (ms > 0) return static_cast<uint64_t>(ms);
  }
  return now_s > 0 ? static_cast<uint64_t>(now_s) * 1000 : 0;
}

// Stream time t (ms) on the viewer's timeline, which all its renditions
// share: the first rendition past its start gives it.
uint64_t MapToViewer(const AdvertisingHlsContext& viewer, uint64_t t) {
  for (const auto& item : viewer.streams) {
    const HlsSessionAdState& st = item.second;
    if (st.state == 0) continue;
    if (t >= st.last_chunk_start) return st.time_offset + (t - st.last_chunk_start);
    const uint64_t back = st.last_chunk_start - t;
    return back > st.time_offset ? 0 : st.time_offset - back;
  }
  return 0;
}

void AppendNumber(std::string& out, uint64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  out.append(text, result.ptr);
}

void AppendUri(std::string& out, std::string_view uri, std::string_view query) {
  out.append(uri);
  AppendQueryParams(out, query, uri.find('?') != std::string_view::npos, false);
}

void AppendKeyTag(std::string& out, std::string_view key_uri, std::string_view query, uint64_t iv) {
  out += "#EXT-X-KEY:METHOD=AES-128,URI=\"";
  AppendUri(out, key_uri, query);
  char hex[48];
  std::snprintf(hex, sizeof(hex), "\",IV=0x%032llx\n", static_cast<unsigned long long>(iv));
  out += hex;
}

// The text made by the stream writers, through one buffer per thread.
std::ostringstream& ThreadText() {
  thread_local std::ostringstream text;
  text.str(std::string());
  text.clear();
  return text;
}

void AppendSpliceTags(std::string& out, const SpliceCommandList& commands, const ProgramDateTime& date) {
  if (commands.empty()) return;
  std::ostringstream& text = ThreadText();
  WriteSpliceTags(text, commands, date);
  out += text.str();
}

void AppendDate(std::string& out, const ProgramDateTime& date) {
  std::ostringstream& text = ThreadText();
  WriteIso8601Time(text, *date);
  out += "#EXT-X-PROGRAM-DATE-TIME:";
  out += text.str();
  out += '\n';
}

// One walk of a rendition's chunks for one request.
class Walk {
 public:
  Walk(AdvertisingRulesManager& rules, ISessionChunkSource& source, const SessionStreamFacts& facts,
       std::string_view query, SessionChunklistRequest& request, AdvertisingHlsContext& viewer,
       HlsSessionAdState& st)
      : rules_(rules), source_(source), facts_(facts), query_(query), request_(request), viewer_(viewer), st_(st) {}

  int Run();

 private:
  enum Lookup { kNothingDue, kDue, kWait, kFail };

  // Log lines name the viewer and its rendition.
  void Error(const char* what, ...) const __attribute__((format(printf, 2, 3)));

  int ProcessChunk();
  int Step();
  int TakeCueOuts();
  Lookup LookUpBreak();
  // 0 the rules are in rules, 1 failed, 2 wait.
  int CollectRules(uint32_t time_sync_mask, uint64_t stream_time, AdvertisingRulesRequestPtr& rules);
  void AddScheduled(const std::vector<AdvertisingScheduledContent>& found, bool scte35);
  int LookUpPlaylist(bool create);
  bool MakeRemainderRequest(uint64_t offset, uint64_t length);
  void ListRemainder(const std::shared_ptr<ChunkRemainderInfo>& info, bool discontinuity_before);
  int ListAdSegment();
  // Whether the viewer's list so far ends with an ad segment.
  bool LastListedIsAd() const;

  uint64_t ChunkMs() const { return entry_.duration->TotalMs(); }
  uint64_t Position() const { return st_.time_offset + ChunkMs() - st_.remaining; }
  std::string ChunkKey() const {
    std::string key;
    key.reserve(facts_.app.size() + facts_.stream.size() + entry_.name->size() + 3);
    key.append("/").append(facts_.app).append("/").append(facts_.stream).append("/").append(*entry_.name);
    return key;
  }

  AdvertisingRulesManager& rules_;
  ISessionChunkSource& source_;
  const SessionStreamFacts& facts_;
  std::string_view query_;
  SessionChunklistRequest& request_;
  AdvertisingHlsContext& viewer_;
  HlsSessionAdState& st_;
  SessionChunkView entry_;
  HlsSessionChunk* record_ = nullptr;
};

void Walk::Error(const char* what, ...) const {
  char text[512];
  va_list args;
  va_start(args, what);
  std::vsnprintf(text, sizeof(text), what, args);
  va_end(args);
  LogError("app=%s stream=%s stream_name=%s session=%s%s", viewer_.GetApp().c_str(), viewer_.GetStream().c_str(),
           request_.stream_key.c_str(), std::string(query_).c_str(), text);
}

int Walk::Run() {
  const size_t slots = source_.GetSlotCount();
  for (size_t i = 0; i < slots; ++i) {
    if (!source_.GetChunk(i, entry_) || entry_.sequence < st_.first_sequence) continue;
    record_ = &st_.chunks[entry_.sequence];
    if (!record_->unprocessed) continue;
    const int result = ProcessChunk();
    if (result != 0) return result;
  }
  return 0;
}

int Walk::ProcessChunk() {
  const uint64_t duration = ChunkMs();
  if (st_.state == 0) {
    st_.time_offset = MapToViewer(viewer_, entry_.start);
    viewer_.epoch_second = CeilSeconds(WallMs(entry_, request_.request_time));
    st_.media_sequence = source_.GetMediaSequence();
    if (st_.first_sequence > st_.media_sequence) st_.media_sequence = st_.first_sequence;
    st_.last_chunk_start = entry_.start;
    st_.remaining = st_.previous_chunk_duration = duration;
    st_.previous_chunk_discontinuity = entry_.discontinuity_after;
    st_.last_sequence = entry_.sequence;
    st_.previous_state = 2;
    st_.state = 1;
    LogDebug("app=%s stream=%s stream_name=%s session=%s: initial sequence=%d", viewer_.GetApp().c_str(),
             viewer_.GetStream().c_str(), request_.stream_key.c_str(), std::string(query_).c_str(),
             static_cast<int>(entry_.sequence));
  } else if (entry_.sequence > st_.last_sequence) {
    if (entry_.sequence > st_.last_sequence + 1) {
      const uint64_t missed = entry_.sequence - st_.last_sequence - 1;
      Error(": missed %d chunks, sequence=%d", static_cast<int>(missed), static_cast<int>(st_.media_sequence));
      st_.media_sequence += missed;
      st_.previous_chunk_discontinuity = true;
    }
    if (!st_.previous_chunk_discontinuity && entry_.start > st_.last_chunk_start) {
      st_.time_offset += entry_.start - st_.last_chunk_start;
    } else {
      st_.time_offset += st_.previous_chunk_duration;
      const uint64_t second = CeilSeconds(WallMs(entry_, request_.request_time));
      if (Distance(second, viewer_.epoch_second) > 1) viewer_.epoch_second = second;
    }
    st_.last_chunk_start = entry_.start;
    st_.remaining = st_.previous_chunk_duration = duration;
    st_.previous_chunk_discontinuity = entry_.discontinuity_after;
    st_.last_sequence = entry_.sequence;
    if (st_.state != 1) {
      st_.previous_state = st_.state;
      st_.state = 1;
    }
  }
  if (st_.state == 1) {
    const int result = TakeCueOuts();
    if (result != 0) return result;
    st_.collected_commands.insert(st_.collected_commands.end(), entry_.commands->begin(), entry_.commands->end());
    st_.state = st_.previous_state;
  }
  for (int steps = 0; st_.remaining > 0; ++steps) {
    if (steps == kMaxStepsPerChunk) {
      Error(", wrong advertiser state=%d", st_.state);
      return 1;
    }
    const int result = Step();
    if (result != 0) return result;
  }
  if (record_->segments.empty()) {
    // Cues already given to a listed item are not given again.
    record_->commands = std::move(st_.collected_commands);
    st_.collected_commands.clear();
  }
  record_->unprocessed = false;
  return 0;
}

int Walk::Step() {
  switch (st_.state) {
    case 2: {
      const Lookup lookup = LookUpBreak();
      if (lookup == kFail) return 1;
      if (lookup == kWait) return 2;
      if (lookup == kNothingDue) {
        if (st_.remaining < ChunkMs()) {
          const uint64_t offset = ChunkMs() - st_.remaining;
          ChunkRemainders& cached = RemaindersOf(entry_);
          for (const auto& info : cached.trailing) {
            if (Distance(info->skipped, offset * 90) <= info->tolerance) {
              ListRemainder(info, true);
              st_.discontinuity_pending = false;
              st_.remaining = 0;
              return 0;
            }
          }
          if (!MakeRemainderRequest(offset, st_.remaining)) return 1;
          st_.state = 3;
          return 2;
        }
        if (st_.discontinuity_pending) {
          record_->discontinuity_before = true;
          st_.discontinuity_pending = false;
        }
        st_.remaining = 0;
        return 0;
      }
      return LookUpPlaylist(false);
    }
    case 3:
    case 8: {
      const bool leading = st_.state == 8;
      const AdvertisingRemainderResultPtr result = std::move(st_.awaited_remainder);
      st_.awaited_remainder.reset();
      if (!result || result->status != 0) {
        Error(leading ? " failed to get leading chunk" : " failed to get chunk remainder");
        return 1;
      }
      if (result->info) {
        ChunkRemainders& cached = RemaindersOf(entry_);
        (leading ? cached.leading : cached.trailing).push_back(result->info);
        ListRemainder(result->info, leading ? st_.discontinuity_pending : true);
      }
      if (leading) {
        st_.discontinuity_pending = true;
        st_.state = 9;
      } else {
        st_.discontinuity_pending = false;
        st_.remaining = 0;
        st_.state = 2;
      }
      return 0;
    }
    case 4: {
      const AdvertisingContentPtr content = rules_.GetContent(st_.block.content_id);
      if (!content) {
        Error(" failed to get content=%s", st_.block.content_id.c_str());
        return 1;
      }
      if (content->IsLoaded()) {
        st_.block.content = content;
        return LookUpPlaylist(true);
      }
      if (!content->IsFile() && st_.block.retry_count > 0) {
        request_.ad_content = st_.block.content_id;
        request_.ad_content_wait = st_.block.retry_count;
        st_.block.retry_count = 0;
        return 2;
      }
      if (st_.block.stop_on_error) {
        Error(" stop on advertising content error %s", "content not loaded");
        return 1;
      }
      Error(" skip advertising content error %s", "content not loaded");
      st_.state = 2;
      return 0;
    }
    case 5: {
      const int state = st_.playlist ? st_.playlist->GetState() : AdvertisingPlaylist::kFailed;
      if (state == AdvertisingPlaylist::kReady) {
        st_.state = 6;
        return 0;
      }
      if (state == AdvertisingPlaylist::kBuilding) {
        // Another connection of the viewer asked before it was built.
        request_.ads_playlist = st_.playlist;
        return 2;
      }
      Error(" failed to get playlist");
      return 1;
    }
    case 6:
      if (st_.playlist->GetChunkCount() > 0) {
        st_.segment_index = 0;
        st_.state = 7;
      } else {
        st_.state = 2;
      }
      return 0;
    case 7: {
      const uint32_t count = st_.playlist->GetChunkCount();
      const DecimalSeconds segment = st_.playlist->GetChunkInfo(static_cast<uint32_t>(st_.segment_index));
      const uint64_t d = segment.TotalMs();
      const uint64_t position = Position();
      if (st_.break_start < position) {
        st_.break_start += d;
        if (++st_.segment_index >= count) st_.state = 2;
        return 0;
      }
      st_.segment_duration = segment;
      st_.segment_remaining = d;
      st_.repeat_level = 0;
      st_.stop_after_segment = false;
      const uint64_t gap = st_.break_start - position;
      if (gap == 0) {
        st_.discontinuity_pending = true;
        st_.state = 9;
        return 0;
      }
      if (gap >= d || gap >= st_.remaining) {
        // The break starts with the next chunk.
        if (st_.discontinuity_pending) record_->discontinuity_before = true;
        st_.remaining = 0;
        st_.discontinuity_pending = true;
        st_.state = 9;
        return 0;
      }
      ChunkRemainders& cached = RemaindersOf(entry_);
      for (const auto& info : cached.leading) {
        if (Distance(info->kept, gap * 90) <= info->tolerance) {
          ListRemainder(info, st_.discontinuity_pending);
          st_.discontinuity_pending = true;
          st_.state = 9;
          return 0;
        }
      }
      if (!MakeRemainderRequest(0, gap)) return 1;
      st_.state = 8;
      return 2;
    }
    case 9:
      return ListAdSegment();
    default:
      Error(", wrong advertiser state=%d", st_.state);
      return 1;
  }
}

int Walk::ListAdSegment() {
  if (st_.block.scte35) {
    bool cue_in = false;
    for (const auto& command : st_.collected_commands) {
      if (command && command->GetCommandType() == kSpliceCueIn) cue_in = true;
    }
    if (cue_in) {
      const uint64_t chunk_end = st_.time_offset + ChunkMs();
      auto& breaks = viewer_.scheduled;
      breaks.erase(std::remove_if(breaks.begin(), breaks.end(),
                                  [chunk_end](const HlsScheduledBreak& item) {
                                    return item.block.scte35 && item.start * 1000 <= chunk_end;
                                  }),
                   breaks.end());
      if (st_.repeat_level == 0) {
        // The first segment of a break that follows another break's ad
        // still comes after an ad: the stream needs its discontinuity.
        st_.discontinuity_pending = st_.segment_index > 0 || LastListedIsAd();
        st_.state = 2;
        return 0;
      }
      st_.stop_after_segment = true;
    }
  }
  std::string extension;
  if (!st_.playlist->GetChunkExtension(facts_.media_kind, extension)) return 1;
  // An MPEG-TS segment goes on the stream's own timeline, where it takes
  // the live content's place: a player that ignores the discontinuity
  // (mpv) reads timestamps that go on. Its copies in later chunks keep the
  // name of its first listing.
  if (st_.repeat_level == 0) st_.segment_live_ms = entry_.start + ChunkMs() - st_.remaining;
  HlsSessionSegment segment;
  segment.name = MakeAdChunkName(st_.block.content_id, facts_.chunk_duration,
                                 static_cast<uint32_t>(st_.segment_index), st_.segments_listed, extension,
                                 extension == ".ts" ? static_cast<int64_t>(st_.segment_live_ms) : -1);
  segment.iv = st_.segment_index;
  segment.key_uri = *entry_.key_uri;
  segment.duration = st_.segment_duration;
  segment.discontinuity_before = st_.discontinuity_pending;
  segment.repeat_level = st_.repeat_level;
  if (st_.repeat_level == 0) {
    st_.segment_commands = std::move(st_.collected_commands);
    st_.collected_commands.clear();
  }
  if (st_.repeat_level < 255) ++st_.repeat_level;
  segment.commands = st_.segment_commands;
  st_.listed_segments[segment.name] = st_.block.content;
  if (st_.block.logger_info) viewer_.AddAdChunkLocked(request_.stream_key, segment.name, st_.block.logger_info);
  if (extension == ".ts") viewer_.NoteListedAdTimeLocked(request_.stream_key, static_cast<int64_t>(st_.segment_live_ms));
  if (st_.segment_remaining > st_.remaining) {
    segment.counts_in_sequence = false;
    st_.segment_remaining -= st_.remaining;
    st_.remaining = 0;
    record_->segments.push_back(std::move(segment));
    // The discontinuity goes with the segment's first listing only: its
    // copies in the next chunks would count it again.
    st_.discontinuity_pending = false;
    return 0;
  }
  segment.counts_in_sequence = true;
  st_.remaining -= st_.segment_remaining;
  record_->segments.push_back(std::move(segment));
  st_.discontinuity_pending = false;
  ++st_.segment_index;
  ++st_.segments_listed;
  const uint32_t count = st_.playlist->GetChunkCount();
  if (st_.segment_index >= count || st_.stop_after_segment) {
    st_.discontinuity_pending = true;
    st_.state = 2;
    return 0;
  }
  st_.segment_duration = st_.playlist->GetChunkInfo(static_cast<uint32_t>(st_.segment_index));
  st_.segment_remaining = st_.segment_duration.TotalMs();
  st_.repeat_level = 0;
  return 0;
}

bool Walk::LastListedIsAd() const {
  const HlsSessionChunk* last = record_;
  if (last->segments.empty()) {
    auto at = st_.chunks.find(entry_.sequence);
    if (at == st_.chunks.begin()) return false;
    last = &std::prev(at)->second;
    if (last->segments.empty()) return false;
  }
  // Remainders are stored chunks cut, never in the listed ad segments.
  return st_.listed_segments.count(last->segments.back().name) != 0;
}

void Walk::ListRemainder(const std::shared_ptr<ChunkRemainderInfo>& info, bool discontinuity_before) {
  HlsSessionSegment segment;
  // A remainder the cut left whole is the stored chunk itself.
  segment.name = info->item ? info->name : *entry_.name;
  segment.iv = info->item ? info->sequence : entry_.sequence;
  segment.key_uri = info->item ? info->key_url : *entry_.key_uri;
  segment.duration = info->duration;
  segment.discontinuity_before = discontinuity_before;
  record_->segments.push_back(std::move(segment));
  const uint64_t covered = info->duration.TotalMs();
  st_.remaining = covered >= st_.remaining ? 0 : st_.remaining - covered;
}

bool Walk::MakeRemainderRequest(uint64_t offset, uint64_t length) {
  DataCache* cache = DataCache::Instance();
  const std::string key = ChunkKey();
  CacheItem* item = cache != nullptr ? cache->Find(key) : nullptr;
  if (item == nullptr) {
    Error(" failed to get cache item, key=%s", key.c_str());
    return false;
  }
  CacheItemRef source(item);
  st_.awaited_remainder = std::make_shared<AdvertisingRemainderRequestResult>();
  const auto index = static_cast<int32_t>(source_.GetStoreIndex());
  std::shared_ptr<AdvertisingTransmuxerRequest> job;
  if (facts_.audio_type != 0) {
    job = std::make_shared<AdvertisingID3AudioRemainderRequest>(std::move(source), facts_.audio_type, entry_.sequence,
                                                               index, entry_.start, *entry_.duration, offset,
                                                               offset == 0 ? length : 0, st_.awaited_remainder);
  } else if (offset != 0) {
    job = std::make_shared<AdvertisingMpegtsTrailingRemainderRequest>(
        std::move(source), entry_.sequence, index, entry_.start, *entry_.duration, offset, st_.awaited_remainder);
  } else {
    job = std::make_shared<AdvertisingMpegtsLeadingRemainderRequest>(
        std::move(source), entry_.sequence, index, entry_.start, *entry_.duration, length, st_.awaited_remainder);
  }
  request_.transmuxer_request = std::move(job);
  return true;
}

int Walk::LookUpPlaylist(bool create) {
  std::string key;
  if (request_.playlist_cache == nullptr ||
      !MakeAdContentKey(st_.block.content_id, facts_.chunk_duration, facts_.media_kind, key)) {
    Error(" failed to get playlist, playlist_id=%s", st_.block.content_id.c_str());
    return 1;
  }
  std::shared_ptr<AdvertisingPlaylist> playlist;
  if (request_.playlist_cache->GetPlaylist(key, request_.request_time, !create, playlist)) {
    st_.playlist = playlist;
    switch (playlist->GetState()) {
      case AdvertisingPlaylist::kReady:
        st_.state = 6;
        return 0;
      case AdvertisingPlaylist::kBuilding:
        st_.state = 5;
        request_.ads_playlist = playlist;
        return 2;
      default:
        Error(create ? " failed to get playlist=%s" : " failed to get playlist, playlist_id=%s", key.c_str());
        return 1;
    }
  }
  if (!create) {
    st_.state = 4;
    return 0;
  }
  st_.playlist = playlist;
  request_.transmuxer_request = std::make_shared<AdvertisingPlaylistRequest>(
      st_.block.content, facts_.chunk_duration, facts_.media_kind == 1 ? 0 : -1, 0, playlist);
  st_.state = 5;
  return 2;
}

int Walk::CollectRules(uint32_t time_sync_mask, uint64_t stream_time, AdvertisingRulesRequestPtr& rules) {
  if (!st_.pending_rules) {
    st_.pending_rules = std::make_shared<AdvertisingRulesRequest>();
    AdvertisingRulesRequest& r = *st_.pending_rules;
    r.session_id = static_cast<uint32_t>(request_.session_id);
    r.protocol = kAdvertisingHls;
    r.app = viewer_.GetApp();
    r.stream = viewer_.GetStream();
    r.user = request_.ppv_id;
    r.client_ip = request_.client_ip;
    r.user_agent = request_.user_agent;
    r.stream_time = stream_time;
    r.time_sync_mask = time_sync_mask;
    rules_.RefreshSessionRules(st_.pending_rules);
  }
  const int state = st_.pending_rules->state.load(std::memory_order_acquire);
  if (state == kAdvertisingRequestPending) {
    request_.rules_request = true;
    return 2;
  }
  rules = std::move(st_.pending_rules);
  st_.pending_rules.reset();
  if (state != kAdvertisingRequestDone) {
    Error(" failed to get advertising rules");
    return 1;
  }
  return 0;
}

void Walk::AddScheduled(const std::vector<AdvertisingScheduledContent>& found, bool scte35) {
  for (const AdvertisingScheduledContent& item : found) {
    AdvertisingContentPtr content = SelectClosestContentVariant(item.group.contents, facts_.width, facts_.height);
    if (!content) continue;
    HlsScheduledBreak scheduled;
    scheduled.start = item.time;
    scheduled.block.content_id = content->GetId();
    scheduled.block.stop_on_error = item.group.onerror_stop;
    scheduled.block.retry_count = item.group.wait;
    scheduled.block.content = std::move(content);
    scheduled.block.scte35 = scte35;
    scheduled.block.logger_info = item.group.logger_info;
    viewer_.scheduled.push_back(std::move(scheduled));
  }
  std::stable_sort(viewer_.scheduled.begin(), viewer_.scheduled.end(),
                   [](const HlsScheduledBreak& a, const HlsScheduledBreak& b) { return a.start < b.start; });
}

int Walk::TakeCueOuts() {
  const SpliceInsertCommand* cue_out = nullptr;
  if (!st_.pending_rules) {
    for (const auto& command : *entry_.commands) {
      if (command && command->GetCommandType() == kSpliceCueOut) {
        st_.pending_cue_out = command;
        break;
      }
    }
    if (!st_.pending_cue_out) return 0;
  }
  AdvertisingRulesRequestPtr rules;
  const int result = CollectRules(kAdvertisingTimeScte35, st_.time_offset / 1000, rules);
  if (result != 0) return result;
  const std::shared_ptr<SpliceCommand> command = std::move(st_.pending_cue_out);
  st_.pending_cue_out.reset();
  cue_out = dynamic_cast<const SpliceInsertCommand*>(command.get());
  if (cue_out == nullptr) return 0;
  const uint64_t start = cue_out->IsSpliceImmediate()
                             ? st_.time_offset
                             : MapToViewer(viewer_, cue_out->GetSpliceTime().Value() / 90);
  std::vector<std::string> ids;
  for (const auto& rule : rules->rules) {
    if (rule) ids.push_back(rule->id);
  }
  std::vector<AdvertisingScheduledContent> found;
  rules_.SelectContentForSplice(found, ids, static_cast<int>(cue_out->GetEventId()), start / 1000, true,
                                static_cast<uint32_t>(request_.session_id));
  AddScheduled(found, true);
  return 0;
}

Walk::Lookup Walk::LookUpBreak() {
  const uint64_t position = Position();
  const uint64_t window_end = position + st_.remaining;
  const uint64_t wall_position = WallMs(entry_, request_.request_time) + (ChunkMs() - st_.remaining);
  st_.block = HlsBreakBlock();
  st_.break_start = 0;
  Lookup lookup = kNothingDue;
  if (!viewer_.last_break.content_id.empty() && st_.taken_break_mark <= viewer_.last_break_start &&
      viewer_.last_break_start <= window_end) {
    st_.block = viewer_.last_break;
    st_.break_start = viewer_.last_break_start;
    if (!st_.keep_start && st_.break_start < position) st_.break_start = position;
    lookup = kDue;
  } else {
    if (viewer_.rules_horizon * 1000 < window_end) {
      AdvertisingRulesRequestPtr rules;
      const int result = CollectRules(kAdvertisingTimeGmt | kAdvertisingTimeStream, position / 1000, rules);
      if (result == 1) return kFail;
      if (result == 2) return kWait;
      std::vector<std::string> ids;
      for (const auto& rule : rules->rules) {
        if (rule) ids.push_back(rule->id);
      }
      const uint64_t end_s = CeilSeconds(window_end);
      const uint64_t wall_end_s = CeilSeconds(wall_position + st_.remaining);
      const uint64_t wall_position_s = CeilSeconds(wall_position);
      const uint64_t position_s = CeilSeconds(position);
      const uint64_t base = wall_position_s > position_s ? wall_position_s - position_s : 0;
      std::vector<AdvertisingScheduledContent> found;
      rules_.GetScheduledContents(found, ids, viewer_.rules_horizon, end_s, viewer_.epoch_second, wall_end_s, base,
                                  true, static_cast<uint32_t>(request_.session_id));
      AddScheduled(found, false);
      viewer_.rules_horizon = end_s;
      viewer_.epoch_second = wall_end_s;
    }
    if (!viewer_.scheduled.empty() && viewer_.scheduled.front().start * 1000 <= window_end) {
      HlsScheduledBreak due = std::move(viewer_.scheduled.front());
      viewer_.scheduled.erase(viewer_.scheduled.begin());
      st_.block = due.block;
      st_.break_start = due.start * 1000;
      if (!st_.keep_start && st_.break_start < position) st_.break_start = position;
      viewer_.last_break = std::move(due.block);
      viewer_.last_break_start = st_.break_start;
      lookup = kDue;
    }
  }
  // Only a break this rendition takes is marked as taken: a rendition that
  // looks before another one took the viewer's break still finds it.
  if (lookup == kDue) st_.taken_break_mark = viewer_.last_break_start + 1;
  st_.keep_start = false;
  return lookup;
}

void DropExpiredSessionChunks(ISessionChunkSource& source, HlsSessionAdState& st, AdvertisingHlsContext& viewer,
                              const std::string& table) {
  const uint64_t oldest = source.GetMediaSequence();
  while (!st.chunks.empty() && st.chunks.begin()->first < oldest) {
    HlsSessionChunk& record = st.chunks.begin()->second;
    if (record.segments.empty()) {
      ++st.media_sequence;
      if (record.discontinuity_before || record.discontinuity_after) ++st.discontinuity_sequence;
    } else {
      for (const HlsSessionSegment& segment : record.segments) {
        if (segment.counts_in_sequence) ++st.media_sequence;
        if (segment.discontinuity_before) ++st.discontinuity_sequence;
        if (st.listed_segments.erase(segment.name) != 0) viewer.RemoveAdChunkLocked(table, segment.name);
      }
    }
    st.chunks.erase(st.chunks.begin());
  }
}

void UpdateSessionTargetDuration(ISessionChunkSource& source, HlsSessionAdState& st) {
  st.target_duration = 0;
  SessionChunkView entry;
  for (size_t i = 0; i < source.GetSlotCount(); ++i) {
    if (!source.GetChunk(i, entry) || entry.sequence < st.first_sequence) continue;
    const auto found = st.chunks.find(entry.sequence);
    if (found == st.chunks.end() || found->second.segments.empty()) {
      UpdateTargetDuration(st.target_duration, *entry.duration);
      continue;
    }
    for (const HlsSessionSegment& segment : found->second.segments) {
      UpdateTargetDuration(st.target_duration, segment.duration);
    }
  }
}

}  // namespace

int AdvertisingSessionChunklists::Render(ISessionChunkSource& source, const SessionStreamFacts& facts,
                                         std::string_view query, SessionChunklistRequest& request, std::string& out) {
  auto* viewer = dynamic_cast<AdvertisingHlsContext*>(request.ads_context.get());
  if (viewer == nullptr) return 1;
  request.ClearOutputs();
  std::lock_guard<std::mutex> lock(viewer->GetMutex());
  const int result = PrepareSessionChunklist(source, facts, query, request, *viewer);
  if (result == 0) WriteEncryptedChunklist(source, out, query, request, *viewer);
  return result;
}

int AdvertisingSessionChunklists::PrepareSessionChunklist(ISessionChunkSource& source, const SessionStreamFacts& facts,
                                                          std::string_view query, SessionChunklistRequest& request,
                                                          AdvertisingHlsContext& viewer) {
  if (facts.media_kind != 0 && facts.media_kind != 1) return 1;
  HlsSessionAdState& st = viewer.streams[request.stream_key];
  DropExpiredSessionChunks(source, st, viewer, request.stream_key);
  if (viewer.preroll_left != 0) {
    const auto count = static_cast<uint64_t>(std::max(0, viewer.preroll_left));
    const std::string app = request.stream_key.substr(0, request.stream_key.find('/'));
    if (count != 0 && source.GetNextSequence() >= count &&
        rules_.HasHlsPrerollRule(app, viewer.GetStream(), request.ppv_id)) {
      st.first_sequence = source.GetNextSequence() - count;
    }
    viewer.preroll_left = 0;
  }
  Walk walk(rules_, source, facts, query, request, viewer, st);
  const int result = walk.Run();
  if (result != 0) return result;
  UpdateSessionTargetDuration(source, st);
  return 0;
}

void AdvertisingSessionChunklists::WriteEncryptedChunklist(ISessionChunkSource& source, std::string& out,
                                                           std::string_view query,
                                                           const SessionChunklistRequest& request,
                                                           AdvertisingHlsContext& viewer) {
  HlsSessionAdState& st = viewer.streams[request.stream_key];
  out += "#EXT-X-TARGETDURATION:";
  AppendNumber(out, st.target_duration);
  out += "\n#EXT-X-MEDIA-SEQUENCE:";
  AppendNumber(out, st.media_sequence);
  out += "\n#EXT-X-DISCONTINUITY-SEQUENCE:";
  AppendNumber(out, st.discontinuity_sequence);
  out += '\n';
  const Config& config = GetConfig();
  const bool cues = config.GetScte35ProcessingEnabled() && config.GetHlsAdScte35ForwardingEnabled();
  uint8_t lowest_level = 255;
  bool pending_discontinuity = false;
  SessionChunkView entry;
  for (size_t i = 0; i < source.GetSlotCount(); ++i) {
    if (!source.GetChunk(i, entry) || entry.sequence < st.first_sequence) continue;
    const auto found = st.chunks.find(entry.sequence);
    if (found == st.chunks.end()) continue;  // not walked yet
    HlsSessionChunk& record = found->second;
    if (record.segments.empty()) {
      viewer.start_flag = false;
      // Every encrypted chunk gets its own tag: its IV is its sequence.
      if (!entry.key_uri->empty()) AppendKeyTag(out, *entry.key_uri, query, entry.sequence);
      if (cues) AppendSpliceTags(out, record.commands, *entry.date);
      if (pending_discontinuity || record.discontinuity_before) {
        out += "#EXT-X-DISCONTINUITY\n";
        pending_discontinuity = false;
      }
      out += "#EXTINF:";
      out += entry.duration->Text();
      out += ",\n";
      if (entry.discontinuity_after) {
        record.discontinuity_after = true;
        pending_discontinuity = true;
      }
      if (entry.date->has_value()) AppendDate(out, *entry.date);
      AppendUri(out, *entry.name, query);
      out += '\n';
      continue;
    }
    if (viewer.start_flag) {
      out += "#EXT-X-START:TIME-OFFSET=0\n";
      viewer.start_flag = false;
    }
    for (const HlsSessionSegment& segment : record.segments) {
      if (segment.repeat_level > lowest_level) continue;
      lowest_level = segment.repeat_level;
      if (!segment.key_uri.empty()) AppendKeyTag(out, segment.key_uri, query, segment.iv);
      if (cues) AppendSpliceTags(out, segment.commands, std::nullopt);
      if (segment.discontinuity_before) out += "#EXT-X-DISCONTINUITY\n";
      out += "#EXTINF:";
      out += segment.duration.Text();
      out += ",\n";
      AppendUri(out, segment.name, query);
      out += '\n';
    }
  }
}
