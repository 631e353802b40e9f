// DVR DASH manifests: one Period per archive period with a SegmentTemplate
// addressing the stored segments by time and a SegmentTimeline listing
// them. Written under the archive's mutex once a second per name; a 24-hour
// archive lists some 14,000 segments per track, so the text is built in one
// reserved string and the spans are collected once.
#include <chrono>
#include <sstream>

#include "core/base/config.h"
#include "core/seams/vod_drm.h"
#include "formats/iso8601_time.h"
#include "util/dvr/dvr_archive.h"
#include "util/dvr/dvr_segment_db.h"
#include "vod/dash_vod_manifest.h"

namespace {

// Periods further apart than this on the wall clock are a gap in the
// recording.
constexpr uint64_t kGapSeconds = 2;

std::string FormatIsoDuration(uint64_t ms) { return FormatDashDuration(ms / 1000, ms % 1000); }

void Attribute(std::ostream& out, const char* name, const std::string& value) {
  out << ' ' << name << "=\"" << value << '"';
}
void Attribute(std::ostream& out, const char* name, uint64_t value) { out << ' ' << name << "=\"" << value << '"'; }

void WriteProtection(std::ostream& out) {
  out << "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\"/>"
         "<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>"
         "<ContentProtection schemeIdUri=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\"/>";
}

void WriteTimeline(std::ostream& out, const std::vector<DvrRangeEntry>& spans, size_t begin, size_t end, bool compact) {
  out << "<SegmentTimeline>";
  SegmentTimelineWriter writer(&out, compact);
  for (size_t i = begin; i < end; ++i) writer.Add(spans[i].start_time, spans[i].duration);
  writer.Finish();
  out << "</SegmentTimeline>";
}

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
  while (next < spans.size() && spans[next].period == period) {
    const DvrRangeEntry& span = spans[next++];
    taken.sum += span.duration;
    if (span.duration != 0 && timescale != 0) {
      const uint64_t bandwidth = uint64_t{span.size} * 8 * timescale / span.duration;
      if (bandwidth > taken.bandwidth) taken.bandwidth = bandwidth;
    }
  }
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
    video_count += it->second.timeline.size();
    audio_count += it->second.audio_segments.size();
  }
  video.reserve(video.size() + video_count);
  audio.reserve(audio.size() + audio_count);
  // The searches by time step through the ordered maps; a window that
  // starts before a period (the whole archive, most often) needs none.
  auto at_or_after = [from](const DvrSegmentPtr& segment) { return segment->time / 1000 >= from; };
  bool started = false;
  for (auto it = first; it != periods_.end(); ++it) {
    const DvrArchivePeriod& period = it->second;
    auto any_video = period.timeline.begin();
    while (any_video != period.timeline.end() && any_video->second->type != kDvrVideoSegment) ++any_video;
    if (any_video == period.timeline.end() || period.GetVideoObjectType() == 3) {
      std::map<uint64_t, DvrSegmentPtr>::const_iterator a = period.audio_segments.begin();
      if (!started && a != period.audio_segments.end() && !at_or_after(a->second)) {
        FindFirstAudioSegmentAt(period.audio_segments, from, a);
      }
      if (a == period.audio_segments.end()) continue;
      started = true;
      for (; a != period.audio_segments.end(); ++a) {
        const DvrArchiveSegment& segment = *a->second;
        if (segment.type != kDvrAudioSegment) continue;
        if (to != 0 && to < segment.time / 1000) return true;
        AppendSegmentRange(audio, segment);
      }
      continue;
    }
    std::multimap<uint64_t, DvrSegmentPtr>::const_iterator v = any_video;
    if (!started && !at_or_after(period.timeline.begin()->second)) FindFirstVideoSegmentAt(period.timeline, from, v);
    if (v == period.timeline.end()) continue;
    started = true;
    const size_t video_begin = video.size();
    bool stop = false;
    for (; v != period.timeline.end(); ++v) {
      const DvrArchiveSegment& segment = *v->second;
      if (segment.type != kDvrVideoSegment) continue;
      if (to != 0 && segment.time / 1000 >= to) {
        stop = true;
        break;
      }
      AppendSegmentRange(video, segment);
    }
    if (!period.audio_segments.empty()) {
      const uint64_t vts = period.GetVideoTimescale();
      const uint64_t ats = period.GetAudioTimescale();
      auto cursor = period.audio_segments.begin();
      for (size_t i = video_begin; i < video.size() && cursor != period.audio_segments.end(); ++i) {
        const uint64_t vs = video[i].start_time * ats / vts;
        const uint64_t vd = video[i].duration * ats / vts;
        while (cursor != period.audio_segments.end()) {
          const DvrArchiveSegment& segment = *cursor->second;
          if (cursor->first + segment.duration <= vs) {
            ++cursor;
            continue;
          }
          if (cursor->first >= vs + vd) break;
          AppendSegmentRange(audio, segment);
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

  std::ostringstream body;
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
    body << "<Period";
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
    body << '>';

    if (period.HasAudioProps() && a.sum != 0) {
      const DvrStreamProperties& props = *period.audio_init->props;
      body << "<AdaptationSet id=\"0\" segmentAlignment=\"true\" startWithSAP=\"1\">"
              "<AudioChannelConfiguration schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\"";
      Attribute(body, "value", uint64_t{props.channels});
      body << "/>";
      if (protected_app) WriteProtection(body);
      body << "<Representation id=\"a0\" mimeType=\"audio/mp4\"";
      Attribute(body, "codecs", period.GetAudioCodec());
      Attribute(body, "audioSamplingRate", uint64_t{props.sampling_rate});
      Attribute(body, "bandwidth", a.bandwidth);
      body << "><SegmentTemplate";
      Attribute(body, "timescale", uint64_t{ats});
      body << " media=\"dvr_s_p" << p << "_$Time$.m4s?tarvexsessionid=0\" initialization=\"dvr_i_p" << p
           << ".m4ma?tarvexsessionid=0\"";
      if (audio_offset != 0) Attribute(body, "presentationTimeOffset", audio_offset);
      body << '>';
      WriteTimeline(body, audio, a.begin, a.end, compact);
      body << "</SegmentTemplate></Representation></AdaptationSet>";
    }
    if (period.HasVideoProps() && v.sum != 0) {
      const DvrStreamProperties& props = *period.video_init->props;
      body << "<AdaptationSet id=\"1\" segmentAlignment=\"true\" startWithSAP=\"1\">" << accessibility;
      if (protected_app) WriteProtection(body);
      body << "<Representation id=\"v0\" mimeType=\"video/mp4\"";
      Attribute(body, "codecs", period.GetVideoCodec(false));
      Attribute(body, "width", uint64_t{props.width});
      Attribute(body, "height", uint64_t{props.height});
      Attribute(body, "bandwidth", v.bandwidth);
      body << "><SegmentTemplate";
      Attribute(body, "timescale", uint64_t{vts});
      body << " media=\"dvr_v_p" << p << "_$Time$.m4s?tarvexsessionid=0\" initialization=\"dvr_i_p" << p
           << ".m4mv?tarvexsessionid=0\"";
      if (video_offset != 0) Attribute(body, "presentationTimeOffset", video_offset);
      body << '>';
      WriteTimeline(body, video, v.begin, v.end, compact);
      body << "</SegmentTemplate></Representation></AdaptationSet>";
    }
    body << "</Period>";
  }

  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MPD";
  Attribute(out, "type", std::string(dynamic ? "dynamic" : "static"));
  out << " xmlns=\"urn:mpeg:dash:schema:mpd:2011\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xsi:schemaLocation=\"urn:mpeg:DASH:schema:MPD:2011 DASH-MPD.xsd\"";
  const Config& config = GetConfig();
  if (dynamic) {
    Attribute(out, "profiles", config.GetDashLiveProfiles());
    if (availability != 0) {
      std::ostringstream time;
      WriteIso8601Time(time, std::chrono::system_clock::time_point(std::chrono::milliseconds(availability)));
      Attribute(out, "availabilityStartTime", time.str());
    }
    out << " minimumUpdatePeriod=\"PT5S\"";
    Attribute(out, "timeShiftBufferDepth", FormatIsoDuration(total));
    out << " minBufferTime=\"PT6.0S\">";
  } else {
    Attribute(out, "profiles", config.GetDashVodProfiles());
    Attribute(out, "mediaPresentationDuration", FormatIsoDuration(total));
    out << " minBufferTime=\"PT1.0S\">";
  }
  out << "<%Location%>" << body.str();
  if (dynamic) {
    const time_t seconds = static_cast<time_t>(now_ms / 1000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    out << "<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" value=\"" << text << "\"/>";
  }
  out << "</MPD>";
  return out.str();
}
