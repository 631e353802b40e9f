#include "core/live/live_dash_manifest.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "core/base/config.h"
#include "core/base/text_templates.h"
#include "core/base/xml_escape.h"
#include "formats/scte35.h"

namespace DashManifest {

TimePoint NowMilliseconds() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

void AppendTime(std::string& out, TimePoint time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - seconds).count();
  const time_t whole = static_cast<time_t>(seconds.time_since_epoch().count());
  struct tm utc = {};
  gmtime_r(&whole, &utc);
  char text[64];
  int length = snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (micros != 0 && length > 0 && static_cast<size_t>(length) < sizeof(text)) {
    length += snprintf(text + length, sizeof(text) - length, ".%06lld", static_cast<long long>(micros));
  }
  if (length > 0) out.append(text, std::min<size_t>(static_cast<size_t>(length), sizeof(text) - 1));
}

namespace {

constexpr uint64_t kDefaultTimeShiftMs = 45000;

}  // namespace

uint64_t HeldTimeShiftMs(TimePoint start, TimePoint now, int64_t oldest_index, uint32_t segment_seconds) {
  if (oldest_index < 0 || segment_seconds == 0) return 0;
  const int64_t segment_ms = int64_t{segment_seconds} * 1000;
  const int64_t oldest_start_ms = oldest_index * segment_ms;
  const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  // The window starts a little inside the oldest held segment, so the one
  // before it is out even for a player whose clock runs a little ahead.
  const int64_t margin_ms = std::min<int64_t>(500, segment_ms / 4);
  const int64_t window_ms = elapsed_ms - oldest_start_ms - margin_ms;
  if (window_ms <= 0) return 1;
  return std::min<uint64_t>(static_cast<uint64_t>(window_ms), kDefaultTimeShiftMs);
}

void WriteHead(std::string& out, TimePoint start, TimePoint publish, std::string_view query, std::string_view base,
               uint32_t segment_seconds, uint64_t time_shift_ms) {
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MPD type=\"dynamic\" xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"urn:mpeg:DASH:schema:MPD:2011 DASH-MPD.xsd\" profiles=\"";
  Utils::XmlEscapeAppend(out, GetConfig().GetDashLiveProfiles());
  out += "\" minBufferTime=\"PT6.0S\" availabilityStartTime=\"";
  AppendTime(out, start);
  out += "Z\" publishTime=\"";
  AppendTime(out, publish);
  out += "Z\" minimumUpdatePeriod=\"PT";
  // A timeline lists only closed segments: players that reload it every
  // segment and stay two segments behind (without the delay they stay 1.5 x
  // minBufferTime, or four segments, behind) play close to the live edge
  // without running out of listed segments.
  out += segment_seconds != 0 ? std::to_string(segment_seconds) : "5";
  out += "S\" timeShiftBufferDepth=\"PT";
  const uint64_t shift = time_shift_ms == 0 ? kDefaultTimeShiftMs : time_shift_ms;
  out += std::to_string(shift / 1000);
  if (shift % 1000 != 0) {
    char fraction[8];
    snprintf(fraction, sizeof(fraction), ".%03u", static_cast<unsigned>(shift % 1000));
    out += fraction;
  }
  out += "S\"";
  if (segment_seconds != 0) {
    out += " suggestedPresentationDelay=\"PT";
    out += std::to_string(2ull * segment_seconds);
    out += "S\"";
  }
  out += '>';
  if (!base.empty()) {
    out += "<Location>";
    Utils::XmlEscapeAppend(out, base);
    out += "/manifest.mpd";
    if (!query.empty()) {
      out += '?';
      Utils::XmlEscapeAppend(out, query);
    }
    out += "</Location>";
  }
  out += "<Period id=\"0\" start=\"PT0.0S\">";
}

void WriteContentProtection(std::string& out, bool cbcs, std::string_view default_kid) {
  constexpr std::string_view all = kDashCencContentProtection;
  if (!cbcs && default_kid.empty()) {
    out += all;
    return;
  }
  // Players that take the scheme from the manifest need the real one, and
  // the key id lets them ask for the key before the init segment is read.
  out += "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"";
  out += cbcs ? "cbcs" : "cenc";
  out += '"';
  if (!default_kid.empty()) {
    out += " xmlns:cenc=\"urn:mpeg:cenc:2013\" cenc:default_KID=\"";
    out += default_kid;
    out += '"';
  }
  out += "/>";
  out += all.substr(all.find("/>") + 2);
}

void WriteVideoSet(std::string& out, std::string_view accessibility, bool encrypted, bool cbcs,
                   std::string_view default_kid, std::string_view video) {
  out += "<AdaptationSet id=\"0\" segmentAlignment=\"true\" startWithSAP=\"1\">";
  out += accessibility;
  if (encrypted) WriteContentProtection(out, cbcs, default_kid);
  out += video;
  out += "</AdaptationSet>";
}

void WriteTail(std::string& out, TimePoint clock) {
  out += "</Period><UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" value=\"";
  AppendTime(out, clock);
  out += "Z\"/></MPD>";
}

}  // namespace DashManifest

void WriteDashEventStream(std::string& out, const SpliceCommandList& commands) {
  const int format = GetConfig().GetDashAdMarkerFormat();
  if (format == 0 || commands.empty()) return;
  out += "<EventStream xmlns:scte35=\"http://www.scte.org/schemas/35/2016\"";
  out += format == kDashAdMarkerXml ? " schemeIdUri=\"urn:scte:scte35:2013:xml\""
                                    : " schemeIdUri=\"urn:scte:scte35:2014:xml+bin\"";
  out += " timescale=\"90000\">";
  std::ostringstream events;
  for (const auto& command : commands) {
    if (command) command->WriteDashEvent(events, format);
  }
  out += events.str();
  out += "</EventStream>";
}

void WriteDashAudioAdaptationSetHead(std::string& out) {
  out += "<AdaptationSet id=\"1\" segmentAlignment=\"true\" startWithSAP=\"1\"";
  const std::string& language = GetConfig().GetDashAudioAdaptationDefaultLanguageId();
  if (!language.empty()) {
    out += " lang=\"";
    Utils::XmlEscapeAppend(out, language);
    out += '"';
  }
  out += '>';
}

namespace {

// The document around a stream's parts: 0 written, 1 DASH off, 2 no
// segment yet.
int AssembleLiveDashManifest(ILiveStreamInfo& stream, const LiveDashParts& parts, std::string_view query,
                             std::string_view base, std::string& out) {
  const LiveDashState& state = parts.state;
  if (!state.enabled) return 1;
  if (!state.start_time) return 2;
  // The UTCTiming to the millisecond (a numbered manifest's publishTime is
  // the same): a player that sets its clock by it and asks for a numbered
  // segment at its availability time must not be up to a second early.
  const DashManifest::TimePoint clock = DashManifest::NowMilliseconds();
  const DashManifest::TimePoint publish =
      state.template_kind == 0 ? clock : state.last_segment_time.value_or(*state.start_time);
  // The caption settings have their own lock, never taken under a stream's.
  const std::string accessibility = parts.video.empty() ? std::string() : stream.GetDashAccessibility();

  out.reserve(out.size() + 1024 + parts.audio.size() + parts.video.size() + accessibility.size());
  const uint64_t time_shift =
      state.template_kind == 0 ? DashManifest::HeldTimeShiftMs(*state.start_time, std::chrono::system_clock::now(),
                                                               state.oldest_index, state.segment_seconds)
                               : 0;
  DashManifest::WriteHead(out, *state.start_time, publish, query, base, state.segment_seconds, time_shift);
  WriteDashEventStream(out, parts.events);
  if (!parts.video.empty()) {
    DashManifest::WriteVideoSet(out, accessibility, state.video_encrypted, state.video_cbcs, state.video_kid,
                                parts.video);
  }
  if (!parts.audio.empty()) {
    WriteDashAudioAdaptationSetHead(out);
    if (state.audio_encrypted) DashManifest::WriteContentProtection(out, state.audio_cbcs, state.audio_kid);
    out += parts.audio;
    out += "</AdaptationSet>";
  }
  DashManifest::WriteTail(out, clock);
  return 0;
}

}  // namespace

void GetLiveDashPartsLocked(ILiveStreamInfo& stream, std::string_view query, LiveDashParts& parts) {
  stream.GetDashStateLocked(parts.state);
  if (!parts.state.enabled || !parts.state.start_time) return;
  int64_t pto_time = -1;
  uint32_t pto_timescale = 1000;
  if (GetConfig().GetDashPtoEnabled()) stream.MergeDashStartTimeLocked(pto_time, pto_timescale);
  stream.WriteDashRepresentationsLocked(parts.audio, parts.video, query, pto_time, pto_timescale, parts.events);
}

int WriteLiveDashManifest(ILiveStreamInfo& stream, std::unique_lock<ILiveStreamInfo> lock, std::string_view query,
                          std::string_view base, std::string& out) {
  LiveDashParts parts;
  GetLiveDashPartsLocked(stream, query, parts);
  lock.unlock();
  return AssembleLiveDashManifest(stream, parts, query, base, out);
}

int WriteLiveDashManifest(ILiveStreamInfo& stream, std::string_view query, std::string_view base, std::string& out,
                          bool need_ready) {
  LiveDashParts parts;
  if (!stream.GetDashParts(query, parts)) {
    std::unique_lock<ILiveStreamInfo> lock(stream);
    LiveDashState state;
    stream.GetDashStateLocked(state);
    if (!state.enabled) return 1;
    if (need_ready && !state.ready) return 2;
    return WriteLiveDashManifest(stream, std::move(lock), query, base, out);
  }
  if (!parts.state.enabled) return 1;
  if (need_ready && !parts.state.ready) return 2;
  return AssembleLiveDashManifest(stream, parts, query, base, out);
}
