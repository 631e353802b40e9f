// DVR DASH manifests: one Period per archive period with a SegmentTemplate
// addressing the stored segments by time and a SegmentTimeline listing
// them. Written under the archive's mutex once a second per name; a 24-hour
// archive lists some 14,000 segments per track, so the spans are collected
// once from the periods' span arrays and the text is built in reserved
// strings.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <sstream>

#include "core/base/config.h"
#include "core/seams/vod_drm.h"
#include "formats/iso8601_time.h"
#include "dvr/dvr_archive.h"
#include "dvr/dvr_segment_db.h"
#include "vod/dash_vod_manifest.h"

namespace {

// Periods further apart than this on the wall clock are a gap in the
// recording.
constexpr uint64_t kGapSeconds = 2;

std::string FormatIsoDuration(uint64_t ms) { return FormatDashDuration(ms / 1000, ms % 1000); }

void AppendNumber(std::string& out, uint64_t value) {
  char number[24];
  out.append(number, std::to_chars(number, number + sizeof number, value).ptr);
}

void Attribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}
void Attribute(std::string& out, const char* name, uint64_t value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendNumber(out, value);
  out += '"';
}

void WriteProtection(std::string& out) {
  out += "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\"/>"
         "<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>"
         "<ContentProtection schemeIdUri=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\"/>";
}

void WriteTimeline(std::string& out, const std::vector<DvrRangeEntry>& spans, size_t begin, size_t end, bool compact) {
  out += "<SegmentTimeline>";
  SegmentTimelineWriter writer(&out, compact);
  for (size_t i = begin; i < end; ++i) writer.Add(spans[i].start_time, spans[i].duration);
  writer.Finish();
  out += "</SegmentTimeline>";
}

// One AdaptationSet's SegmentTemplate: "dvr_<letter>_p<period>_$Time$.m4s"
// media and the period's init of the given extension.
void WriteTemplate(std::string& out, uint32_t timescale, const char* letter, uint32_t period, const char* init,
                   uint64_t offset) {
  out += "><SegmentTemplate";
  Attribute(out, "timescale", uint64_t{timescale});
  out += " media=\"dvr_";
  out += letter;
  out += "_p";
  AppendNumber(out, period);
  out += "_$Time$.m4s?tarvexsessionid=0\" initialization=\"dvr_i_p";
  AppendNumber(out, period);
  out += init;
  out += "?tarvexsessionid=0\"";
  if (offset != 0) Attribute(out, "presentationTimeOffset", offset);
  out += '>';
}

// value * num / den for the starts and durations of a run of spans. Where a
// span lasts as long as the one before and starts where it ended (nearly
// always), the earlier quotients and remainders give its figures without a
// division, whose latency otherwise dominates a day's walk.
class SpanRescaler {
 public:
  SpanRescaler(uint64_t num, uint64_t den)
      : num_(num), den_(den), limit_(num == 0 ? UINT64_MAX : UINT64_MAX / num) {}

  void Scale(uint64_t start, uint64_t duration, uint64_t& scaled_start, uint64_t& scaled_duration) {
    if (known_ && duration == duration_ && start == next_ && start <= limit_) {
      // start * num (no overflow) = previous start * num + duration * num.
      uint64_t remainder = start_remainder_ + duration_remainder_;
      uint64_t quotient = start_quotient_ + duration_quotient_;
      if (remainder >= den_) {
        remainder -= den_;
        ++quotient;
      }
      start_quotient_ = quotient;
      start_remainder_ = remainder;
    } else {
      if (!known_ || duration != duration_) {
        const uint64_t product = duration * num_;
        duration_quotient_ = product / den_;
        duration_remainder_ = product % den_;
        duration_ = duration;
      }
      const uint64_t product = start * num_;
      start_quotient_ = product / den_;
      start_remainder_ = product % den_;
      known_ = true;
    }
    next_ = start + duration;
    scaled_start = start_quotient_;
    scaled_duration = duration_quotient_;
  }

 private:
  uint64_t num_;
  uint64_t den_;
  uint64_t limit_;
  bool known_ = false;
  uint64_t duration_ = 0;
  uint64_t next_ = 0;
  uint64_t start_quotient_ = 0;
  uint64_t start_remainder_ = 0;
  uint64_t duration_quotient_ = 0;
  uint64_t duration_remainder_ = 0;
};

// The spans of one period in a list: their summed duration and the largest
// bandwidth (bits per second) among them.
struct PeriodSpans {
  size_t begin = 0;
  size_t end = 0;
  uint64_t sum = 0;
  uint64_t bandwidth = 0;
};

PeriodSpans TakePeriodSpans(const std::vector<DvrRangeEntry>& spans, size_t& next, uint32_t period,
                            uint32_t timescale) {
  PeriodSpans taken;
  taken.begin = next;
  // The largest size per duration is found by cross-multiplying: one
  // division for the period instead of one per span.
  uint64_t best_size = 0;
  uint64_t best_duration = 0;
  while (next < spans.size() && spans[next].period == period) {
    const DvrRangeEntry& span = spans[next++];
    taken.sum += span.duration;
    if (span.duration != 0 &&
        (best_duration == 0 || static_cast<unsigned __int128>(span.size) * best_duration >
                                   static_cast<unsigned __int128>(best_size) * span.duration)) {
      best_size = span.size;
      best_duration = span.duration;
    }
  }
  if (best_duration != 0 && timescale != 0) taken.bandwidth = best_size * 8 * timescale / best_duration;
  taken.end = next;
  return taken;
}

uint64_t ToMs(uint64_t value, uint32_t timescale) {
  if (timescale == 0 || timescale == 1000) return value;
  return value * 1000 / timescale;
}

uint32_t PropsTimescale(const DvrInitSegmentPtr& init) { return init && init->props ? init->props->timescale : 0; }

}  // namespace

bool DvrArchive::GetSegmentsInRange(uint64_t from, uint64_t to, std::vector<DvrRangeEntry>& video,
                                    std::vector<DvrRangeEntry>& audio) const {
  std::map<uint32_t, DvrArchivePeriod>::const_iterator first;
  if (!FindPeriodByTime(from, first)) return false;
  size_t video_count = 0;
  size_t audio_count = 0;
  for (auto it = first; it != periods_.end(); ++it) {
    video_count += it->second.video_spans.size();
    audio_count += it->second.audio_spans.size();
  }
  video.reserve(video.size() + video_count);
  audio.reserve(audio.size() + audio_count);
  auto append = [](std::vector<DvrRangeEntry>& out, const DvrSpan& span) {
    out.push_back({span.period, span.start_time, span.duration, span.size});
  };
  // A window that starts before a period (the whole archive, most often)
  // needs no search.
  bool started = false;
  for (auto it = first; it != periods_.end(); ++it) {
    const DvrArchivePeriod& period = it->second;
    if (period.video_spans.empty() || period.GetVideoObjectType() == 3) {
      const DvrSpan* a = period.audio_spans.begin();
      const DvrSpan* const a_end = period.audio_spans.end();
      if (!started && a != a_end && a->time / 1000 < from) a = period.audio_spans.FirstAt(from);
      if (a == a_end) continue;
      started = true;
      for (; a != a_end; ++a) {
        if (to != 0 && to < a->time / 1000) return true;
        append(audio, *a);
      }
      continue;
    }
    const DvrSpan* v = period.video_spans.begin();
    const DvrSpan* const v_end = period.video_spans.end();
    if (!started && v->time / 1000 < from) v = period.video_spans.FirstAt(from);
    if (v == v_end) continue;
    started = true;
    const size_t video_begin = video.size();
    bool stop = false;
    for (; v != v_end; ++v) {
      if (to != 0 && v->time / 1000 >= to) {
        stop = true;
        break;
      }
      append(video, *v);
    }
    if (!period.audio_spans.empty()) {
      const uint64_t vts = period.GetVideoTimescale();
      const uint64_t ats = period.GetAudioTimescale();
      const DvrSpan* cursor = period.audio_spans.begin();
      const DvrSpan* const a_end = period.audio_spans.end();
      SpanRescaler to_audio(ats, vts);
      for (size_t i = video_begin; i < video.size() && cursor != a_end; ++i) {
        uint64_t vs = 0;
        uint64_t vd = 0;
        to_audio.Scale(video[i].start_time, video[i].duration, vs, vd);
        while (cursor != a_end) {
          if (cursor->start_time + cursor->duration <= vs) {
            ++cursor;
            continue;
          }
          if (cursor->start_time >= vs + vd) break;
          append(audio, *cursor);
          ++cursor;
        }
      }
    }
    if (stop) return true;
  }
  return true;
}

std::string DvrArchive::GetDashManifest(const std::string& path, bool live_flag, const std::string& accessibility) {
  const int64_t now_ms = NowMillis();
  uint64_t from = 0;
  uint64_t to = 0;
  bool timeshift = false;
  bool range = false;
  std::string suffix;
  if (!ParseDvrManifestName(path, now_ms, from, to, timeshift, range, suffix)) {
    from = to = 0;
    timeshift = range = false;
  }
  std::vector<DvrRangeEntry> video;
  std::vector<DvrRangeEntry> audio;
  GetSegmentsInRange(from / 1000, to / 1000, video, audio);

  const bool live = !settings_.read_only && live_flag;
  const bool range_open = range && (to == 0 || static_cast<uint64_t>(now_ms) < to);
  const bool dynamic = timeshift || (live && (!range || range_open));

  if (dynamic && periods_.size() > 1) {
    // Walk from the newest period back to the first one already compared:
    // only a new period brings a pair that was not looked at.
    bool gap = false;
    for (auto it = periods_.rbegin(); it != periods_.rend(); ++it) {
      DvrArchivePeriod& period = it->second;
      if (period.dash_gap_checked) break;
      const auto older = std::next(it);
      if (older == periods_.rend()) {
        period.dash_gap_checked = true;
        break;
      }
      if (period.timeline.empty() && period.audio_segments.empty()) break;
      period.dash_gap_checked = true;
      if (!gap) {
        const uint64_t start = period.dash_start_ms != 0 ? period.dash_start_ms / 1000 : period.GetStartTime(1000);
        const uint64_t end = older->second.GetEndTime();
        gap = (start > end ? start - end : end - start) > kGapSeconds;
      }
    }
    if (gap) {
      // The older periods are laid back to back, ending where the newest
      // one begins, so the dynamic timeline has no hole a player would
      // wait in.
      const DvrArchivePeriod& newest = periods_.rbegin()->second;
      const uint64_t ref = newest.dash_start_ms != 0 ? newest.dash_start_ms : newest.GetStartTime(1);
      uint64_t sum = 0;
      for (auto it = std::next(periods_.rbegin()); it != periods_.rend(); ++it) {
        sum += it->second.GetDurationMs();
        if (sum >= ref) break;
        it->second.dash_start_ms = ref - sum;
      }
      periods_.begin()->second.ResetTimeBases();
    }
  }

  IVodDrm* drm = GetDvrPlaybackDrm();
  const bool protected_app = drm != nullptr && drm->IsKeyServerProtected(app_);
  const uint32_t last = periods_.empty() ? 0 : periods_.rbegin()->first;
  const bool compact = GetConfig().GetDvrDashPackageSegmentTimeEnabled();
  const uint64_t availability = first_segment_time_;

  // Built in reserved strings: a listed timeline of a day takes some
  // 28,000 S elements.
  std::string body;
  body.reserve(512 * periods_.size() + (compact ? 0 : 48 * (video.size() + audio.size())));
  uint64_t total = 0;
  bool first = true;
  size_t vi = 0;
  size_t ai = 0;
  while (vi < video.size() || ai < audio.size()) {
    uint32_t p = 0;
    if (vi < video.size() && ai < audio.size()) {
      p = std::min(video[vi].period, audio[ai].period);
    } else {
      p = vi < video.size() ? video[vi].period : audio[ai].period;
    }
    const auto found = periods_.find(p);
    const uint32_t vts = found == periods_.end() ? 0 : PropsTimescale(found->second.video_init);
    const uint32_t ats = found == periods_.end() ? 0 : PropsTimescale(found->second.audio_init);
    const PeriodSpans v = TakePeriodSpans(video, vi, p, vts);
    const PeriodSpans a = TakePeriodSpans(audio, ai, p, ats);
    if (found == periods_.end()) continue;
    const DvrArchivePeriod& period = found->second;
    const uint64_t video_ms = ToMs(v.sum, vts);
    const uint64_t audio_ms = ToMs(a.sum, ats);
    uint64_t d = video_ms;
    if (audio_ms != 0) d = video_ms == 0 ? audio_ms : std::min(video_ms, audio_ms);
    if (d == 0) continue;
    total += d;

    uint64_t video_offset = period.video_base;
    uint64_t audio_offset = period.audio_base;
    body += "<Period";
    Attribute(body, "id", uint64_t{p});
    if (dynamic) {
      const uint64_t start = period.dash_start_ms != 0 ? period.dash_start_ms : period.GetStartTime(1);
      if (availability <= start) Attribute(body, "start", FormatIsoDuration(start - availability));
    } else if (first) {
      Attribute(body, "start", std::string("PT0.0S"));
      const bool has_video = v.end > v.begin;
      const bool has_audio = a.end > a.begin;
      if (has_video) video_offset = video[v.begin].start_time;
      if (has_audio) audio_offset = audio[a.begin].start_time;
      if (has_video && has_audio && vts != 0 && ats != 0) {
        // Both tracks start at the later of their first segments.
        const uint64_t c = video_offset * ats / vts;
        if (c > audio_offset) {
          audio_offset = c;
        } else if (c < audio_offset) {
          video_offset = audio_offset * vts / ats;
        }
      }
    }
    first = false;
    if (!(dynamic && p == last)) Attribute(body, "duration", FormatIsoDuration(d));
    body += '>';

    if (period.HasAudioProps() && a.sum != 0) {
      const DvrStreamProperties& props = *period.audio_init->props;
      body += "<AdaptationSet id=\"0\" segmentAlignment=\"true\" startWithSAP=\"1\">"
              "<AudioChannelConfiguration schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\"";
      Attribute(body, "value", uint64_t{props.channels});
      body += "/>";
      if (protected_app) WriteProtection(body);
      body += "<Representation id=\"a0\" mimeType=\"audio/mp4\"";
      Attribute(body, "codecs", period.GetAudioCodec());
      Attribute(body, "audioSamplingRate", uint64_t{props.sampling_rate});
      Attribute(body, "bandwidth", a.bandwidth);
      WriteTemplate(body, ats, "s", p, ".m4ma", audio_offset);
      WriteTimeline(body, audio, a.begin, a.end, compact);
      body += "</SegmentTemplate></Representation></AdaptationSet>";
    }
    if (period.HasVideoProps() && v.sum != 0) {
      const DvrStreamProperties& props = *period.video_init->props;
      body += "<AdaptationSet id=\"1\" segmentAlignment=\"true\" startWithSAP=\"1\">";
      body += accessibility;
      if (protected_app) WriteProtection(body);
      body += "<Representation id=\"v0\" mimeType=\"video/mp4\"";
      Attribute(body, "codecs", period.GetVideoCodec(false));
      Attribute(body, "width", uint64_t{props.width});
      Attribute(body, "height", uint64_t{props.height});
      Attribute(body, "bandwidth", v.bandwidth);
      WriteTemplate(body, vts, "v", p, ".m4mv", video_offset);
      WriteTimeline(body, video, v.begin, v.end, compact);
      body += "</SegmentTemplate></Representation></AdaptationSet>";
    }
    body += "</Period>";
  }

  std::string out;
  out.reserve(body.size() + 1024);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MPD";
  Attribute(out, "type", std::string(dynamic ? "dynamic" : "static"));
  out += " xmlns=\"urn:mpeg:dash:schema:mpd:2011\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xsi:schemaLocation=\"urn:mpeg:DASH:schema:MPD:2011 DASH-MPD.xsd\"";
  const Config& config = GetConfig();
  if (dynamic) {
    Attribute(out, "profiles", config.GetDashLiveProfiles());
    if (availability != 0) {
      // A time-shifted timeline ends shift ms before now: its segments
      // become available that much later than they were recorded
      // (ISO/IEC 23009-1 5.3.9.5.3), or players wait at the wall-clock edge
      // for segments the window never lists. Period starts keep counting
      // from the recording's start.
      const uint64_t shift = timeshift && to != 0 && to < static_cast<uint64_t>(now_ms) ? now_ms - to : 0;
      std::ostringstream time;
      WriteIso8601Time(time,
                       std::chrono::system_clock::time_point(std::chrono::milliseconds(availability + shift)));
      Attribute(out, "availabilityStartTime", time.str());
    }
    out += " minimumUpdatePeriod=\"PT5S\"";
    Attribute(out, "timeShiftBufferDepth", FormatIsoDuration(total));
    // Without it players pick their own distance from the live edge
    // (dash.js four segments); three segments are what the HLS lists of
    // the archive hold back.
    const uint64_t segment_ms = uint64_t{settings_.segment_duration == 0 ? 1u : settings_.segment_duration} * 1000;
    Attribute(out, "suggestedPresentationDelay", FormatIsoDuration(3 * segment_ms));
    out += " minBufferTime=\"PT6.0S\">";
  } else {
    Attribute(out, "profiles", config.GetDashVodProfiles());
    Attribute(out, "mediaPresentationDuration", FormatIsoDuration(total));
    out += " minBufferTime=\"PT1.0S\">";
  }
  out += "<%Location%>";
  out += body;
  if (dynamic) {
    const time_t seconds = static_cast<time_t>(now_ms / 1000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    out += "<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" value=\"";
    out += text;
    out += "\"/>";
  }
  out += "</MPD>";
  return out;
}
