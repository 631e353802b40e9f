#include "vod/dash_vod_manifest.h"

#include <sys/stat.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/xml_escape.h"
#include "live/dash_live_segment_list.h"

namespace {

void Text(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  Utils::XmlEscapeAppend(out, value);
  out += '"';
}

void Number(std::string& out, std::string_view name, uint64_t value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += std::to_string(value);
  out += '"';
}

std::string Sid(uint32_t session_id) { return "?tarvexsessionid=" + std::to_string(session_id); }

void WriteHead(std::string& out, uint64_t seconds, uint64_t milliseconds) {
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MPD";
  Text(out, "type", "static");
  Text(out, "xmlns", "urn:mpeg:dash:schema:mpd:2011");
  Text(out, "xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
  Text(out, "xsi:schemaLocation", "urn:mpeg:DASH:schema:MPD:2011 DASH-MPD.xsd");
  Text(out, "profiles", GetConfig().GetDashVodProfiles());
  Text(out, "mediaPresentationDuration", FormatDashDuration(seconds, milliseconds));
  Text(out, "minBufferTime", "PT1.0S");
  out += "><%Location%><Period id=\"0\" start=\"PT0.0S\">";
}

void WriteTail(std::string& out) { out += "</Period></MPD>"; }

void WriteContentProtection(std::string& out) {
  out +=
      "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\"/>"
      "<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>"
      "<ContentProtection schemeIdUri=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\"/>";
}

void WriteChannelConfiguration(std::string& out, uint8_t channels) {
  out += "<AudioChannelConfiguration";
  Text(out, "schemeIdUri", "urn:mpeg:dash:23003:3:audio_channel_configuration:2011");
  Number(out, "value", channels);
  out += "/>";
}

// The language of an audio set: the track's, else the configured default,
// else none.
void WriteAudioLang(std::string& out, const std::string& language) {
  if (!language.empty()) {
    Text(out, "lang", language);
    return;
  }
  const std::string& fallback = GetConfig().GetDashAudioAdaptationDefaultLanguageId();
  if (!fallback.empty()) Text(out, "lang", fallback);
}

void WriteSubtitleLang(std::string& out, const std::string& language) {
  const std::string& lang = language.empty() ? GetConfig().GetVodSubtitleDefaultLanguageId() : language;
  if (!lang.empty()) Text(out, "lang", lang);
}

void WriteVideoRepresentationAttributes(std::string& out, const DashVodVideoTrack& v, uint64_t bandwidth) {
  Text(out, "codecs", v.codecs);
  Number(out, "width", v.width);
  Number(out, "height", v.height);
  Number(out, "bandwidth", bandwidth);
  if (v.frame_rate_numerator != 0 && v.frame_rate_denominator != 0) {
    Text(out, "frameRate", std::to_string(v.frame_rate_numerator) + "/" + std::to_string(v.frame_rate_denominator));
  }
  if (v.progressive == 1) Text(out, "scanType", "progressive");
}

// The single-file SegmentTemplate: the number form carries the duration
// and start number, the time form the timeline.
void WriteFileTemplate(std::string& out, const DashVodTrack& track, const std::string& prefix, uint64_t index,
                       const std::string& sid, bool by_number, const char* init_prefix, uint64_t period_ms) {
  out += "<SegmentTemplate";
  uint64_t timescale = track.timescale;
  uint64_t duration = 0;
  if (by_number) NumberTemplateTiming(track, period_ms, timescale, duration);
  Number(out, "timescale", timescale);
  const std::string base = prefix + "_" + std::to_string(index);
  Text(out, "media", base + (by_number ? "_n$Number$.m4s" : "_$Time$.m4s") + sid);
  if (by_number) {
    Number(out, "duration", duration);
    Text(out, "startNumber", "0");
  }
  if (init_prefix != nullptr) Text(out, "initialization", std::string(init_prefix) + std::to_string(index) + ".m4s" + sid);
  out += ">";
  if (!by_number) WriteDashSegmentTimeline(track, out);
  out += "</SegmentTemplate>";
}

uint64_t SubtitleBandwidth(uint64_t size, uint64_t seconds) { return seconds == 0 ? 0 : size * 8 / seconds; }

}  // namespace

void NumberTemplateTiming(const DashVodTrack& track, uint64_t period_ms, uint64_t& timescale, uint64_t& duration) {
  timescale = track.timescale == 0 ? 1000 : track.timescale;
  const uint64_t target = uint64_t(track.segment_duration == 0 ? 1 : track.segment_duration) * timescale;
  const uint64_t n = track.NumberCount();
  duration = target;
  if (n == 0 || period_ms == 0) return;
  // A player counts ceil(period / duration) segments, and readers that
  // truncate the period to whole seconds count floor(period / duration) + 1:
  // the target serves both while the period ends inside the last span's
  // target slot. The cut ends spans at key frames, so a last span that runs
  // past its slot (or one that ends exactly on it) takes the spans' mean,
  // one tick above so that no reader counts one more. Where the track's
  // ticks are too coarse for that, the template counts in finer ones.
  const unsigned __int128 whole = static_cast<unsigned __int128>(period_ms) * timescale;
  if (whole > static_cast<unsigned __int128>(target) * (n - 1) * 1000 &&
      whole < static_cast<unsigned __int128>(target) * n * 1000) {
    return;
  }
  for (uint64_t scale = timescale, step = 0; step < 3; ++step, scale *= 1000) {
    const unsigned __int128 period = static_cast<unsigned __int128>(period_ms) * scale / 1000;
    const unsigned __int128 d = period / n + 1;
    if (d > UINT64_MAX) return;
    const unsigned __int128 count = (period + d - 1) / d;
    if (count == n) {
      timescale = scale;
      duration = static_cast<uint64_t>(d);
      return;
    }
  }
}

std::string FormatDashDuration(uint64_t seconds, uint64_t milliseconds) {
  std::string out = "PT";
  if (seconds >= 3600) {
    out += std::to_string(seconds / 3600) + "H";
    seconds %= 3600;
  }
  if (seconds >= 60) {
    out += std::to_string(seconds / 60) + "M";
    seconds %= 60;
  }
  out += std::to_string(seconds);
  out += '.';
  const std::string ms = std::to_string(milliseconds);
  if (ms.size() < 3) out.append(3 - ms.size(), '0');
  out += ms;
  out += 'S';
  return out;
}

void UpdateLongestDuration(uint64_t& seconds, uint64_t& milliseconds, uint64_t timescale, uint64_t end_time) {
  if (timescale == 0) return;
  const uint64_t s = end_time / timescale;
  const uint64_t ms = static_cast<uint64_t>(static_cast<unsigned __int128>(end_time % timescale) * 1000 / timescale);
  if (s > seconds || (s == seconds && ms > milliseconds)) {
    seconds = s;
    milliseconds = ms;
  }
}

void WriteDashSegmentTimeline(const DashVodTrack& track, std::string& out) {
  std::vector<std::pair<uint64_t, uint64_t>> segments;
  segments.reserve(track.segments.size());
  track.ForEachByTime([&](const Mp4SegmentSpan& span) { segments.emplace_back(span.start_time, span.duration); });
  std::string s;
  WriteSegmentTimeline(s, segments);
  out += "<SegmentTimeline>";
  out += s;
  out += "</SegmentTimeline>";
}

void WriteDashVodManifest(const DashVodTrackIndex& index, std::string& out, uint64_t video_index,
                          uint64_t audio_index, uint32_t session_id, bool protected_stream, bool by_number,
                          uint32_t subtitle_kind, uint64_t subtitle_size) {
  const DashVodVideoTrack* v = index.GetVideoTrack(video_index);
  const DashVodAudioTrack* a = index.GetAudioTrack(audio_index);
  uint64_t seconds = 0;
  uint64_t milliseconds = 0;
  if (a != nullptr) UpdateLongestDuration(seconds, milliseconds, a->timescale, a->end_time);
  if (v != nullptr) UpdateLongestDuration(seconds, milliseconds, v->timescale, v->end_time);
  const std::string sid = Sid(session_id);
  const uint64_t period_ms = seconds * 1000 + milliseconds;
  WriteHead(out, seconds, milliseconds);
  uint32_t counter = 0;
  if (a != nullptr) {
    out += "<AdaptationSet";
    Number(out, "id", counter++);
    Text(out, "segmentAlignment", "true");
    Text(out, "startWithSAP", "1");
    WriteAudioLang(out, a->language);
    out += ">";
    WriteChannelConfiguration(out, a->channel_count);
    if (protected_stream) WriteContentProtection(out);
    out += "<Representation";
    Text(out, "id", "a0");
    Text(out, "mimeType", "audio/mp4");
    Text(out, "codecs", a->codecs);
    Number(out, "audioSamplingRate", a->sampling_rate);
    Number(out, "bandwidth", a->bandwidth);
    out += ">";
    // Every ISO BMFF Representation names its Initialization Segment
    // (ISO/IEC 23009-1), MP3 and AC-3 ones too: their init segments carry
    // the sample entry their fragments need.
    WriteFileTemplate(out, *a, "s", audio_index, sid, by_number, "i_", period_ms);
    out += "</Representation></AdaptationSet>";
  }
  if (v != nullptr) {
    out += "<AdaptationSet";
    Number(out, "id", counter++);
    Text(out, "segmentAlignment", "true");
    Text(out, "startWithSAP", "1");
    out += ">";
    if (protected_stream) WriteContentProtection(out);
    out += "<Representation";
    Text(out, "id", "v0");
    Text(out, "mimeType", "video/mp4");
    WriteVideoRepresentationAttributes(out, *v, v->bandwidth);
    out += ">";
    WriteFileTemplate(out, *v, "v", video_index, sid, by_number, "y_", period_ms);
    out += "</Representation></AdaptationSet>";
  }
  if (subtitle_kind == kDashSubtitlesTtml || subtitle_kind == kDashSubtitlesWebVtt) {
    const bool ttml = subtitle_kind == kDashSubtitlesTtml;
    out += "<AdaptationSet";
    Text(out, "mimeType", ttml ? "application/ttml+xml" : "text/vtt");
    WriteSubtitleLang(out, std::string());
    out += "><Representation";
    Text(out, "id", "s0");
    Number(out, "bandwidth", SubtitleBandwidth(subtitle_size, seconds));
    out += "><BaseURL>";
    Utils::XmlEscapeAppend(out, (ttml ? "dash.ttml" : "dash.vtt") + sid);
    out += "</BaseURL></Representation></AdaptationSet>";
  }
  WriteTail(out);
}

namespace {

// The SMIL SegmentTemplate: the representation id leads every name.
void WriteSmilTemplate(std::string& out, const DashVodTrack& track, const std::string& sid, bool by_number,
                       const char* init_extension) {
  out += "<SegmentTemplate";
  Number(out, "timescale", track.timescale);
  Text(out, "media", std::string(by_number ? "$RepresentationID$_n$Number$.m4s" : "$RepresentationID$_$Time$.m4s") + sid);
  if (init_extension != nullptr) Text(out, "initialization", std::string("$RepresentationID$") + init_extension + sid);
  if (by_number) {
    Number(out, "duration", uint64_t(track.segment_duration == 0 ? 1 : track.segment_duration) * track.timescale);
    Text(out, "startNumber", "0");
    out += "/>";
    return;
  }
  out += ">";
  WriteDashSegmentTimeline(track, out);
  out += "</SegmentTemplate>";
}

}  // namespace

void DashSmilManifestBuilder::AddVideoRepresentation(const DashVodVideoTrack& track, uint32_t index,
                                                     const std::string& src, int32_t bitrate) {
  const uint64_t bandwidth = bitrate != -1 ? uint64_t(uint32_t(bitrate)) : track.bandwidth;
  const std::string key = std::to_string(track.width) + "_" + std::to_string(track.height) + "_" + track.codecs +
                          "_" + std::to_string(bandwidth) + "_" + std::to_string(track.timescale);
  if (!video_keys_.insert(key).second) return;
  if (track.width > max_width_) max_width_ = track.width;
  if (track.height > max_height_) max_height_ = track.height;
  const std::string id = src + "/v_" + std::to_string(index);
  const std::string sid = Sid(session_id_);
  for (const bool by_number : {false, true}) {
    std::string& out = by_number ? video_number_ : video_time_;
    out += "<Representation";
    Text(out, "id", id);
    WriteVideoRepresentationAttributes(out, track, bandwidth);
    out += ">";
    WriteSmilTemplate(out, track, sid, by_number, ".m4v");
    out += "</Representation>";
  }
  ++video_count_;
  UpdateLongestDuration(seconds_, milliseconds_, track.timescale, track.end_time);
}

void DashSmilManifestBuilder::AddAudioRepresentation(const DashVodAudioTrack& track, uint32_t index,
                                                     const std::string& src, const std::string& language,
                                                     int32_t bitrate) {
  const std::string lang = language.empty() ? track.language : language;
  const uint64_t bandwidth = bitrate != -1 ? uint64_t(uint32_t(bitrate)) : track.bandwidth;
  const std::string key = track.codecs + "_" + std::to_string(track.channel_count) + "_" + std::to_string(bandwidth) +
                          "_" + std::to_string(track.timescale) + "_" + std::to_string(track.sampling_rate) + "_" +
                          lang;
  if (!audio_keys_.insert(key).second) return;
  auto& group = audio_groups_[lang];
  const std::string id = src + "/s_" + std::to_string(index);
  const std::string sid = Sid(session_id_);
  for (const bool by_number : {false, true}) {
    std::string& out = by_number ? group.second : group.first;
    out += "<Representation";
    Text(out, "id", id);
    Text(out, "codecs", track.codecs);
    Number(out, "audioSamplingRate", track.sampling_rate);
    Number(out, "bandwidth", bandwidth);
    out += ">";
    WriteChannelConfiguration(out, track.channel_count);
    WriteSmilTemplate(out, track, sid, by_number, track.aac ? ".m4a" : nullptr);
    out += "</Representation>";
  }
  ++audio_count_;
  UpdateLongestDuration(seconds_, milliseconds_, track.timescale, track.end_time);
}

uint32_t DashSmilManifestBuilder::AddSubtitles(const std::string& language, const std::string& src, uint64_t size) {
  const bool ttml = src.size() >= 5 && src.compare(src.size() - 5, 5, ".ttml") == 0;
  const bool vtt = !ttml && src.size() >= 7 && src.compare(src.size() - 7, 7, ".webvtt") == 0;
  if (!ttml && !vtt) return 0;
  std::string& out = subtitles_;
  out += "<AdaptationSet";
  Text(out, "mimeType", ttml ? "application/ttml+xml" : "text/vtt");
  WriteSubtitleLang(out, language);
  out += "><Representation";
  Text(out, "id", "s" + std::to_string(subtitle_count_));
  Number(out, "bandwidth", SubtitleBandwidth(size, seconds_));
  out += "><BaseURL>";
  Utils::XmlEscapeAppend(out, src + (ttml ? "/dash.ttml" : "/dash.vtt") + Sid(session_id_));
  out += "</BaseURL></Representation></AdaptationSet>";
  return ++subtitle_count_;
}

void DashSmilManifestBuilder::Write(std::string& out, bool protected_stream, bool by_number) const {
  WriteHead(out, seconds_, milliseconds_);
  uint32_t counter = 0;
  for (const auto& [language, forms] : audio_groups_) {
    out += "<AdaptationSet";
    Number(out, "id", counter++);
    Text(out, "mimeType", "audio/mp4");
    WriteAudioLang(out, language);
    Text(out, "segmentAlignment", "true");
    Text(out, "startWithSAP", "1");
    out += ">";
    if (protected_stream) WriteContentProtection(out);
    out += by_number ? forms.second : forms.first;
    out += "</AdaptationSet>";
  }
  if (video_count_ != 0) {
    out += "<AdaptationSet";
    Number(out, "id", counter++);
    Text(out, "mimeType", "video/mp4");
    Text(out, "segmentAlignment", "true");
    Text(out, "startWithSAP", "1");
    if (video_count_ > 1) {
      Number(out, "maxWidth", max_width_);
      Number(out, "maxHeight", max_height_);
    }
    out += ">";
    if (protected_stream) WriteContentProtection(out);
    out += by_number ? video_number_ : video_time_;
    out += "</AdaptationSet>";
  }
  if (subtitle_count_ != 0) out += subtitles_;
  WriteTail(out);
}

DashSubtitlesFile FindDashSubtitlesFile(const std::string& path, bool remote) {
  DashSubtitlesFile found;
  if (remote || !GetConfig().GetEnableVodSubtitles()) return found;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path : path.substr(0, dot);
  for (const auto& [extension, kind] : {std::pair<const char*, uint32_t>{".ttml", kDashSubtitlesTtml},
                                        std::pair<const char*, uint32_t>{".webvtt", kDashSubtitlesWebVtt}}) {
    struct stat info {};
    if (::stat((stem + extension).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      found.kind = kind;
      found.size = static_cast<uint64_t>(info.st_size);
      return found;
    }
  }
  return found;
}
