// What the DVR playlist and manifest builders lean on: SCTE-35 break
// tracking, the DASH SegmentTimeline writer, the manifest name, subtitle and
// range collection.
#include <charconv>
#include <chrono>
#include <ostream>
#include <string>

#include "core/base/config.h"
#include "core/base/time_utils.h"
#include "dvr/dvr_archive.h"
#include "dvr/dvr_url.h"

void DvrArchive::StartAdBreak(const SpliceCommandList& commands, uint64_t duration, const DvrArchivePeriod& period,
                              uint32_t type) {
  if (!GetConfig().GetHlsAdSpliceOutContMarkerEnabled()) return;
  for (const auto& command : commands) {
    if (!command) continue;
    if (command->GetCommandType() == kSpliceCueOut) {
      uint32_t timescale = 0;
      if (type == kDvrVideoSegment) {
        timescale = period.GetVideoTimescale();
        cue_tracks_audio_ = false;
      } else if (type == kDvrAudioSegment && !period.HasVideoProps()) {
        timescale = period.GetAudioTimescale();
        cue_tracks_audio_ = true;
      }
      if (timescale == 0) continue;
      const auto* insert = dynamic_cast<const SpliceInsertCommand*>(command.get());
      cue_duration_ms_ = insert ? insert->GetBreakDuration().TotalMs() : 0;
      cue_elapsed_ms_ = Utils::TimescaleToMs(duration, timescale);
    } else if (command->GetCommandType() == kSpliceCueIn) {
      ClearAdBreak();
    }
  }
}

std::shared_ptr<SpliceCommand> DvrArchive::ContinueAdBreak(uint64_t start, uint64_t duration,
                                                           const DvrArchivePeriod& period, uint32_t type) {
  if (!GetConfig().GetHlsAdSpliceOutContMarkerEnabled()) return nullptr;
  if (cue_duration_ms_ == 0) return nullptr;
  if (cue_elapsed_ms_ >= cue_duration_ms_) {
    ClearAdBreak();
    return nullptr;
  }
  uint32_t timescale = 0;
  if (type == kDvrVideoSegment) {
    if (cue_tracks_audio_) {
      ClearAdBreak();
      return nullptr;
    }
    timescale = period.GetVideoTimescale();
  } else if (type == kDvrAudioSegment && !period.HasVideoProps()) {
    timescale = period.GetAudioTimescale();
  } else {
    return nullptr;
  }
  auto result = SpliceOutContCommand::Create(cue_elapsed_ms_, cue_duration_ms_, Utils::TimescaleTo90kHz(start, timescale));
  cue_elapsed_ms_ += Utils::TimescaleToMs(duration, timescale);
  return result;
}

void DvrArchive::WriteScte35HlsTags(std::ostream& out, int marker_format, const DvrSegmentPtr& segment) {
  if (segment) WriteScte35HlsTags(out, marker_format, *segment);
}

void DvrArchive::WriteScte35HlsTags(std::ostream& out, int marker_format, const DvrArchiveSegment& segment) {
  const auto commands = segment.GetScte35Commands();
  if (!commands) return;
  const std::chrono::system_clock::time_point date{std::chrono::seconds(segment.time / 1000)};
  for (const auto& command : *commands) {
    if (command) command->WriteHlsTags(out, marker_format, date);
  }
}

void DvrArchive::CollectSubtitleSegments(std::vector<DvrSegmentRef>& out, const DvrArchivePeriod& period,
                                         uint64_t start, uint64_t length, uint32_t timescale) const {
  if (timescale == 0) return;
  const uint64_t s = timescale == 90000 ? start : start * 90000 / timescale;
  const uint64_t l = timescale == 90000 ? length : length * 90000 / timescale;
  const auto& segments = period.subtitle_segments;
  const auto p = segments.lower_bound(s);
  if (p == segments.end()) return;
  auto overlaps = [s, l](const DvrArchiveSegment& x) {
    return (s >= x.start_time && s <= x.start_time + x.duration) || (x.start_time >= s && x.start_time <= s + l);
  };
  std::vector<DvrSegmentRef> before;
  uint32_t misses = 0;
  for (auto it = p; it != segments.begin() && misses < subtitle_search_limit_;) {
    --it;
    if (overlaps(*it->second)) {
      DvrSegmentRef ref;
      it->second->GetLocation(ref);
      before.push_back(std::move(ref));
    } else {
      ++misses;
    }
  }
  out.insert(out.begin(), before.rbegin(), before.rend());
  misses = 0;
  for (auto it = p; it != segments.end() && misses < subtitle_search_limit_; ++it) {
    if (overlaps(*it->second)) {
      DvrSegmentRef ref;
      it->second->GetLocation(ref);
      out.push_back(std::move(ref));
    } else {
      ++misses;
    }
  }
}

void DvrArchive::AppendSegmentRange(std::vector<DvrRangeEntry>& out, const DvrArchiveSegment& segment) {
  out.push_back({segment.period, segment.start_time, segment.duration, segment.size});
}

void DvrArchive::FindFirstVideoSegmentAt(const std::multimap<uint64_t, DvrSegmentPtr>& timeline, uint64_t t,
                                         std::multimap<uint64_t, DvrSegmentPtr>::const_iterator& out) {
  auto first = timeline.begin();
  auto count = static_cast<size_t>(timeline.size());
  while (count > 0) {
    const size_t half = count / 2;
    auto mid = std::next(first, static_cast<long>(half));
    if (mid->second->time / 1000 < t) {
      first = std::next(mid);
      count -= half + 1;
    } else {
      count = half;
    }
  }
  while (first != timeline.end() && first->second->type != kDvrVideoSegment) ++first;
  out = first;
}

std::map<uint64_t, DvrSegmentPtr>::const_iterator DvrArchive::FindFirstAudioSegmentAt(
    const std::map<uint64_t, DvrSegmentPtr>& audio_segments, uint64_t t,
    std::map<uint64_t, DvrSegmentPtr>::const_iterator& out) {
  auto first = audio_segments.begin();
  auto count = audio_segments.size();
  while (count > 0) {
    const size_t half = count / 2;
    auto mid = std::next(first, static_cast<long>(half));
    if (mid->second->time / 1000 < t) {
      first = std::next(mid);
      count -= half + 1;
    } else {
      count = half;
    }
  }
  out = first;
  return first;
}

void SegmentTimelineWriter::Write(const char* text) {
  if (text_ != nullptr) {
    text_->append(text);
  } else if (out_ != nullptr) {
    *out_ << text;
  }
}

void SegmentTimelineWriter::WriteAttribute(const char* name, uint64_t value) {
  if (text_ != nullptr) {
    char number[24];
    text_->push_back(' ');
    text_->append(name);
    text_->append("=\"");
    text_->append(number, std::to_chars(number, number + sizeof number, value).ptr);
    text_->push_back('"');
  } else if (out_ != nullptr) {
    *out_ << ' ' << name << "=\"" << value << '"';
  }
}

void SegmentTimelineWriter::Close() {
  WriteAttribute("d", duration_);
  if (repeat_ != 0) WriteAttribute("r", repeat_);
  Write("/>");
  entry_open_ = false;
}

void SegmentTimelineWriter::Add(uint64_t t, uint64_t d) {
  if (!compact_) {
    Write("<S");
    WriteAttribute("t", t);
    WriteAttribute("d", d);
    Write("/>");
    return;
  }
  if (entry_open_ && t == next_time_) {
    next_time_ = t + d;
    if (d == duration_) {
      ++repeat_;
    } else {
      Close();
      entry_open_ = true;
      duration_ = d;
      repeat_ = 0;
      Write("<S");
    }
    return;
  }
  if (entry_open_) Close();
  entry_open_ = true;
  duration_ = d;
  next_time_ = t + d;
  repeat_ = 0;
  Write("<S");
  WriteAttribute("t", t);
}

void SegmentTimelineWriter::Finish() {
  if (entry_open_) Close();
}

bool ParseDvrManifestName(std::string_view path, int64_t now_ms, uint64_t& from, uint64_t& to, bool& timeshift,
                          bool& range, std::string& suffix) {
  if (!IsDvrManifestUrl(path)) return false;
  const size_t name = path.rfind("manifest_dvr");
  const size_t begin = name + std::string_view("manifest_dvr").size();
  const std::string_view window_text = path.substr(begin, path.size() - begin - std::string_view(".mpd").size());
  DvrWindow window;
  if (!ParseDvrWindow("_dvr" + std::string(window_text), false, now_ms, window)) return false;
  if (!window_text.empty()) suffix = std::string(window_text);
  from = window.from;
  to = window.to;
  timeshift = window.timeshift;
  range = window.range;
  return true;
}
