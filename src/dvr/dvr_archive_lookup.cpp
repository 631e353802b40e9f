// DVR segment lookups by name: stored fMP4 and DASH media and init segments,
// the MP4 preview's video segment and stored jpg thumbnails. Every search is
// a binary search over the ordered indexes; names are matched whole, and a
// number that does not fit 64 bits is a miss, never a wrapped lookup.
#include <algorithm>
#include <vector>

#include <boost/regex.hpp>
#include <stdexcept>

#include "core/base/logger.h"
#include "dvr/dvr_archive.h"

namespace {

// "." is unescaped on purpose: the names are matched as players send them.
const boost::regex kDvrHlsChunkPattern{R"(dvr_([sv])_p(\d+)_(\d+).(ts|aac|mp3))"};
const boost::regex kDvrSegmentPattern{R"(dvr_([sv])_p(\d+)_(\d+).(m4s|mp4|fmp4))"};
const boost::regex kDvrDashInitPattern{R"(dvr_i_p(\d+).m4m[av])"};
const boost::regex kDvrFmp4InitPattern{R"(dvr_i([va])_p(\d+).(mp4|fmp4))"};
const boost::regex kDvrThumbnailMp4Pattern{R"(dvr_thumbnail(_(\d+))?.mp4)"};
const boost::regex kDvrThumbnailJpgPattern{R"(dvr_thumbnail(_(\d+))?.jpg)"};

bool MatchName(const std::string& name, const boost::regex& pattern, boost::smatch& groups) {
  try {
    return boost::regex_match(name, groups, pattern);
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool GroupNumber(const boost::ssub_match& group, int64_t& value) {
  return ParseDvrNameNumber(std::string_view(&*group.first, static_cast<size_t>(group.length())), value);
}

// The video lookup by start: the first combined entry at or after start
// when it is video, else the entry right after it when that is the video
// segment starting exactly there (an audio entry may share the key).
const DvrArchiveSegment* FindVideoAt(const DvrArchivePeriod& period, uint64_t start) {
  auto e = period.timeline.lower_bound(start);
  if (e == period.timeline.end()) return nullptr;
  if (e->second->type == kDvrVideoSegment) return e->second.get();
  auto next = std::next(e);
  if (next != period.timeline.end() && next->second->type == kDvrVideoSegment && next->second->start_time == start) {
    return next->second.get();
  }
  return nullptr;
}

// A period's end for the preview search; false when it has neither init.
bool PeriodEndForSearch(const DvrArchivePeriod& period, uint64_t& end) {
  end = period.GetEndTime();
  if (end != 0) return true;
  if (period.video_init) {
    end = period.video_init->time / 1000;
    return true;
  }
  if (period.audio_init) {
    end = period.audio_init->time / 1000;
    return true;
  }
  return false;
}

// The first period whose end is at least t (binary search); null when none
// or when a period without inits is met.
const DvrArchivePeriod* FindPeriodEndingAfter(const std::map<uint32_t, DvrArchivePeriod>& periods, uint64_t t) {
  std::vector<const DvrArchivePeriod*> order;
  order.reserve(periods.size());
  for (const auto& [number, period] : periods) order.push_back(&period);
  size_t lo = 0;
  size_t hi = order.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    uint64_t end = 0;
    if (!PeriodEndForSearch(*order[mid], end)) return nullptr;
    if (end < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < order.size() ? order[lo] : nullptr;
}

}  // namespace

bool DvrArchive::GetSegment(DvrSegmentRef& out, uint32_t kind, uint32_t period_number, uint64_t start) const {
  const auto found = periods_.find(period_number);
  if (found == periods_.end()) return false;
  const DvrArchivePeriod& period = found->second;
  const DvrArchiveSegment* segment = nullptr;
  switch (kind) {
    case kDvrVideoSegment:
      segment = FindVideoAt(period, start);
      break;
    case kDvrAudioSegment: {
      const auto it = period.audio_segments.find(start);
      if (it != period.audio_segments.end()) segment = it->second.get();
      break;
    }
    case kDvrAudioInit:
      segment = period.audio_init.get();
      break;
    case kDvrVideoInit:
      segment = period.video_init.get();
      break;
    default:
      return false;
  }
  if (segment == nullptr) return false;
  segment->GetLocation(out);
  if (kind == kDvrVideoSegment) out.video_codec = period.GetVideoObjectType();
  return true;
}

bool DvrArchive::GetSegmentByChunkName(const std::string& name, DvrSegmentRef& out) const {
  boost::smatch groups;
  int64_t number = 0;
  if (MatchName(name, kDvrSegmentPattern, groups)) {
    int64_t start = 0;
    if (!GroupNumber(groups[2], number) || !GroupNumber(groups[3], start)) return false;
    const uint32_t kind = *groups[1].first == 'v' ? kDvrVideoSegment : kDvrAudioSegment;
    return GetSegment(out, kind, static_cast<uint32_t>(number), static_cast<uint64_t>(start));
  }
  if (MatchName(name, kDvrDashInitPattern, groups)) {
    if (!GroupNumber(groups[1], number)) return false;
    return GetSegment(out, name.back() == 'a' ? kDvrAudioInit : kDvrVideoInit, static_cast<uint32_t>(number), 0);
  }
  if (MatchName(name, kDvrFmp4InitPattern, groups)) {
    if (!GroupNumber(groups[2], number)) return false;
    return GetSegment(out, *groups[1].first == 'a' ? kDvrAudioInit : kDvrVideoInit, static_cast<uint32_t>(number),
                      0);
  }
  return false;
}

bool DvrIntervalsOverlap(uint64_t start_a, uint64_t length_a, uint64_t start_b, uint64_t length_b) {
  return (start_a >= start_b && start_b + length_b >= start_a) || (start_b >= start_a && start_a + length_a >= start_b);
}

bool DvrArchive::GetDvrSegmentsForHlsChunk(const std::string& name, DvrHlsChunkSegments* out) const {
  boost::smatch groups;
  if (out == nullptr || !MatchName(name, kDvrHlsChunkPattern, groups)) return false;
  int64_t number = 0;
  int64_t start_value = 0;
  if (!GroupNumber(groups[2], number) || !GroupNumber(groups[3], start_value)) return false;
  const uint64_t start = static_cast<uint64_t>(start_value);
  LogDebug("DvrArchive::GetDvrSegmentsForHlsChunk chunk_name='%s' p=%llu st=%llu", name.c_str(),
           static_cast<unsigned long long>(number), static_cast<unsigned long long>(start));
  const auto found = periods_.find(static_cast<uint32_t>(number));
  if (found == periods_.end()) return false;
  const DvrArchivePeriod& period = found->second;
  auto audio_codec = [&period, out] {
    if (!period.audio_init) return;
    period.audio_init->GetLocation(out->audio_init);
    out->audio_codec = period.GetAudioObjectType();
  };
  auto audio_entry = [](const DvrArchiveSegment& segment) {
    DvrHlsChunkAudio audio;
    segment.GetLocation(audio.segment);
    audio.counter = segment.cc;
    return audio;
  };
  if (*groups[1].first == 's') {
    if (!period.audio_init) return false;
    const auto audio = period.audio_segments.find(start);
    if (audio == period.audio_segments.end()) return false;
    audio_codec();
    out->audio_segments.push_back(audio_entry(*audio->second));
    out->sequence_number = audio->second->number;
    return true;
  }
  if (!period.video_init) return false;
  const auto& index = period.timeline;
  auto e = index.lower_bound(start);
  if (e == index.end()) return false;
  auto v = e;
  bool shared_key = false;
  if (e->second->type != kDvrVideoSegment) {
    v = std::next(e);
    if (v == index.end() || v->second->type != kDvrVideoSegment || v->second->start_time != start) return false;
    shared_key = true;
  }
  const DvrArchiveSegment& video = *v->second;
  period.video_init->GetLocation(out->video_init);
  out->video_codec = period.GetVideoObjectType();
  video.GetLocation(out->video_segment);
  out->video_segment.video_codec = out->video_codec;
  out->table_counter = static_cast<uint8_t>(video.number % 16);
  out->video_counter = video.cc;
  out->sequence_number = video.number;
  const uint64_t vts = period.GetVideoTimescale();
  const uint64_t ats = period.GetAudioTimescale();
  const uint64_t chunk_start = video.start_time;
  const uint64_t chunk_length = video.duration;
  if (shared_key) out->audio_segments.push_back(audio_entry(*e->second));
  auto overlaps = [&](const std::pair<const uint64_t, DvrSegmentPtr>& entry) {
    return DvrIntervalsOverlap(entry.first, entry.second->duration * vts / ats, chunk_start, chunk_length);
  };
  // Backwards from e, then forwards after it, each stopping after 5 audio
  // entries that miss the chunk: only the neighbourhood is touched.
  std::vector<DvrHlsChunkAudio> before;
  uint32_t misses = 0;
  for (auto it = e; it != index.begin() && misses < 5;) {
    --it;
    if (it->second->type != kDvrAudioSegment) continue;
    if (overlaps(*it)) {
      before.push_back(audio_entry(*it->second));
    } else {
      ++misses;
    }
  }
  out->audio_segments.insert(out->audio_segments.begin(), before.rbegin(), before.rend());
  misses = 0;
  for (auto it = std::next(e); it != index.end() && misses < 5; ++it) {
    if (it->second->type != kDvrAudioSegment) continue;
    if (overlaps(*it)) {
      out->audio_segments.push_back(audio_entry(*it->second));
    } else {
      ++misses;
    }
  }
  if (!out->audio_segments.empty() && period.audio_init) audio_codec();
  out->subtitle_descriptor = period.dvb_descriptor;
  CollectSubtitleSegments(out->subtitle_segments, period, chunk_start, chunk_length, static_cast<uint32_t>(vts));
  return true;
}

bool DvrArchive::GetThumbnailSegment(const std::string& name, DvrPreviewRef* out) const {
  boost::smatch groups;
  if (out == nullptr || periods_.empty() || !MatchName(name, kDvrThumbnailMp4Pattern, groups)) return false;
  const DvrArchivePeriod* period = nullptr;
  const DvrArchiveSegment* chosen = nullptr;
  if (groups[2].matched) {
    int64_t t = 0;
    if (!GroupNumber(groups[2], t)) return false;
    const uint64_t time = static_cast<uint64_t>(t);
    period = FindPeriodEndingAfter(periods_, time);
    if (period == nullptr || period->video_count == 0 || period->timeline.empty()) return false;
    const uint64_t start = period->GetStartTime(1000);
    if (start > time || period->GetEndTime() < time) return false;
    // The newest video segment not later than t: the index is ordered by
    // start, and so by time, within a period.
    auto first_after = std::partition_point(period->timeline.begin(), period->timeline.end(),
                                            [time](const auto& entry) { return entry.second->time / 1000 <= time; });
    for (auto it = first_after; it != period->timeline.begin();) {
      --it;
      if (it->second->type == kDvrVideoSegment) {
        chosen = it->second.get();
        break;
      }
    }
  } else {
    auto last = std::prev(periods_.end());
    period = &last->second;
    if (period->video_count == 0) {
      if (last == periods_.begin()) return false;
      period = &std::prev(last)->second;
      if (period->video_count == 0) return false;
    }
    for (auto it = period->timeline.rbegin(); it != period->timeline.rend(); ++it) {
      if (it->second->type == kDvrVideoSegment) {
        chosen = it->second.get();
        break;
      }
    }
  }
  if (chosen == nullptr) return false;
  out->time = chosen->time / 1000;
  out->name = "dvr_v_p" + std::to_string(period->number) + "_" + std::to_string(chosen->start_time) + "_thumbnail.mp4";
  return true;
}

bool DvrArchive::GetThumbnailJpg(const std::string& name, DvrSegmentRef* out, uint64_t* time_out) const {
  boost::smatch groups;
  if (out == nullptr || time_out == nullptr || periods_.empty() || !MatchName(name, kDvrThumbnailJpgPattern, groups)) {
    return false;
  }
  const DvrArchiveSegment* chosen = nullptr;
  if (groups[2].matched) {
    int64_t t = 0;
    if (!GroupNumber(groups[2], t)) return false;
    const uint64_t time = static_cast<uint64_t>(t);
    const DvrArchivePeriod* period = FindPeriodEndingAfter(periods_, time);
    if (period == nullptr || period->thumbnails.empty()) return false;
    if (period->GetStartTime(1000) > time || period->GetEndTime() < time) return false;
    auto first_after = std::partition_point(period->thumbnails.begin(), period->thumbnails.end(),
                                            [time](const auto& entry) { return entry.second->time / 1000 <= time; });
    chosen = first_after == period->thumbnails.begin() ? first_after->second.get() : std::prev(first_after)->second.get();
  } else {
    auto last = std::prev(periods_.end());
    const DvrArchivePeriod* period = &last->second;
    if (period->thumbnails.empty()) {
      if (last == periods_.begin()) return false;
      period = &std::prev(last)->second;
      if (period->thumbnails.empty()) return false;
    }
    chosen = period->thumbnails.rbegin()->second.get();
  }
  chosen->GetLocation(*out);
  *time_out = chosen->time / 1000;
  return true;
}
