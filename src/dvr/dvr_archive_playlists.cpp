// DVR HLS playlists: the masters (MPEG-TS and fMP4 variants with their
// I-frame entry), the media and I-frame lists of a window, and the stream
// attributes the adaptive DVR masters put together. Every list is built in
// one reserved string: a 24-hour archive lists some 14,000 segments once a
// second per name, under the archive's mutex.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <sstream>

#include "core/base/config.h"
#include "core/base/format_seconds.h"
#include "core/base/hls_fmp4_names.h"
#include "core/base/url_query.h"
#include "core/seams/vod_drm.h"
#include "live/closed_caption_settings.h"
#include "dvr/dvr_archive.h"
#include "dvr/dvr_url.h"

namespace {

IVodDrm* g_playback_drm = nullptr;

void AppendNumber(std::string& out, uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void AppendQuery(std::string& out, const std::string& query) { AppendQueryParams(out, query, false, false); }

// The window of a media playlist name: the suffix starts at the list's
// stem ("chunks", "video", "audio", "chunks_i") and runs to ".m3u8".
bool ListWindow(const std::string& path, const char* stem, int64_t now_ms, DvrWindow& window, bool& offset0) {
  const size_t slash = path.rfind('/');
  const std::string_view file = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string_view stem_view(stem);
  if (file.size() < stem_view.size() + 5) return false;
  std::string_view suffix = file.substr(stem_view.size(), file.size() - stem_view.size() - 5);
  offset0 = suffix.size() >= 9 && suffix.substr(suffix.size() - 9) == "_offset-0";
  if (suffix.empty() || suffix == "_offset-0") {
    window = DvrWindow();
    return true;
  }
  return ParseDvrWindow(suffix, true, now_ms, window);
}

}  // namespace

void SetDvrPlaybackDrm(IVodDrm* drm) { g_playback_drm = drm; }
IVodDrm* GetDvrPlaybackDrm() { return g_playback_drm; }

bool ParseDvrNameNumber(std::string_view digits, int64_t& value) {
  if (digits.empty() || digits.size() > 19) return false;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return result.ec == std::errc() && result.ptr == digits.data() + digits.size() && value >= 0;
}

void WriteProgramDateTime(std::string& out, uint64_t utc_ms) {
  const time_t seconds = static_cast<time_t>(utc_ms / 1000);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char buffer[64];
  const int n = snprintf(buffer, sizeof buffer, "#EXT-X-PROGRAM-DATE-TIME:%d-%02d-%02dT%02d:%02d:%02d.%03uZ\n",
                         parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                         parts.tm_sec, static_cast<unsigned>(utc_ms % 1000));
  if (n > 0) out.append(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

int64_t DvrArchive::NowMillis() const {
  if (now_seconds_) return static_cast<int64_t>(now_seconds_() * 1000);
  return CurrentUtcMillis();
}

bool DvrArchive::IsIFramePlaylistEnabled() const {
  if (!settings_.iframe_playlist) return false;
  IVodDrm* drm = GetDvrPlaybackDrm();
  return drm == nullptr || !drm->IsHlsAes128Enabled(app_);
}

std::string DvrArchive::GetIFrameStreamInf(const DvrArchivePeriod& period, int form) const {
  if (!period.HasVideoProps()) return std::string();
  const DvrStreamProperties& props = *period.video_init->props;
  if (props.object_type != 1 && props.object_type != 2) return std::string();
  const std::string codec = period.GetVideoCodec(form != 0);
  if (codec.empty()) return std::string();
  const uint64_t seconds = GetDuration() / 1000;
  std::string out = "BANDWIDTH=";
  AppendNumber(out, (seconds != 0 ? video_bytes_ * 8 / seconds : 0) / 10);
  if (props.width != 0 && props.height != 0) out += ",RESOLUTION=" + FormatResolution(props.width, 'x', props.height);
  out += ",CODECS=\"" + codec + "\"";
  return out;
}

std::string DvrArchive::GetHlsStreamInf(int form, uint64_t start_ms, std::string& iframe_attributes,
                                        uint64_t* bandwidth, bool* has_video, bool* has_audio,
                                        const std::string& cc_group) {
  if (periods_.empty()) {
    if (bandwidth) *bandwidth = 0;
    return std::string();
  }
  std::map<uint32_t, DvrArchivePeriod>::const_iterator period = periods_.cbegin();
  if (start_ms != 0 && !FindPeriodByTime(start_ms / 1000, period)) return std::string();
  std::string out = "BANDWIDTH=";
  if (bandwidth && *bandwidth != 0) {
    AppendNumber(out, *bandwidth);
  } else {
    const uint64_t seconds = GetDuration() / 1000;
    const uint64_t value = seconds != 0 ? (audio_bytes_ + video_bytes_) * 8 / seconds : 0;
    AppendNumber(out, value);
    if (bandwidth) *bandwidth = value;
  }
  std::string codecs;
  const DvrArchivePeriod& p = period->second;
  if (p.HasVideoProps()) {
    const DvrStreamProperties& props = *p.video_init->props;
    if (props.width != 0 && props.height != 0) out += ",RESOLUTION=" + FormatResolution(props.width, 'x', props.height);
    codecs = p.GetVideoCodec(form != 0);
    if (has_video) *has_video = true;
  }
  if (p.audio_init) {
    if (!codecs.empty()) codecs += ',';
    codecs += p.GetAudioCodec();
    if (has_audio) *has_audio = true;
  }
  if (!codecs.empty()) out += ",CODECS=\"" + codecs + "\"";
  if (!cc_group.empty()) {
    out += ",CLOSED-CAPTIONS=\"" + cc_group + "\"";
  } else if (GetConfig().GetHlsAddClosedCaptionNone()) {
    out += ",CLOSED-CAPTIONS=NONE";
  }
  if (IsIFramePlaylistEnabled()) iframe_attributes = GetIFrameStreamInf(p, form);
  return out;
}

bool DvrArchive::GetStreamInfo(uint64_t start_ms, DvrStreamInfo& out) {
  if (periods_.empty()) return false;
  std::map<uint32_t, DvrArchivePeriod>::const_iterator period = periods_.cbegin();
  if (start_ms != 0 && !FindPeriodByTime(start_ms / 1000, period)) return false;
  const uint64_t seconds = GetDuration() / 1000;
  out.video_bandwidth = seconds != 0 ? video_bytes_ * 8 / seconds : 0;
  out.audio_bandwidth = seconds != 0 ? audio_bytes_ * 8 / seconds : 0;
  const DvrArchivePeriod& p = period->second;
  if (p.HasVideoProps()) {
    const DvrStreamProperties& props = *p.video_init->props;
    if (props.width != 0 && props.height != 0) out.resolution = FormatResolution(props.width, 'x', props.height);
    out.video_codec = p.GetVideoCodec(false);
  }
  if (p.audio_init) out.audio_codec = p.GetAudioCodec();
  if (IsIFramePlaylistEnabled()) out.iframe_attributes = GetIFrameStreamInf(p, 0);
  return true;
}

std::string DvrArchive::GetHlsMasterPlaylist(const std::string& query, const std::string& prefix,
                                             const std::string& path) {
  std::string suffix;
  bool fmp4 = false;
  if (!path.empty() && !MatchDvrPlaylistUrl(path, &suffix, &fmp4)) return std::string();
  uint64_t from = 0;
  if (!suffix.empty()) {
    DvrWindow window;
    if (!ParseDvrWindow(suffix, true, NowMillis(), window)) return std::string();
    from = window.from;
  }
  const std::string base = prefix.empty() ? std::string() : prefix + "/";
  std::string iframe;
  std::string out;
  out.reserve(512);
  if (fmp4) {
    bool has_video = false;
    bool has_audio = false;
    const std::string attributes = GetHlsStreamInf(0, from, iframe, nullptr, &has_video, &has_audio, std::string());
    out += "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    if (has_video && has_audio) {
      out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",AUTOSELECT=YES,URI=\"audio" + suffix + ".m3u8";
      AppendQuery(out, query);
      out += "\"\n";
    }
    out += "#EXT-X-STREAM-INF:" + attributes;
    if (has_video) {
      if (has_audio) out += ",AUDIO=\"audio\"";
      out += "\nvideo" + suffix + ".m3u8";
    } else {
      out += "\naudio" + suffix + ".m3u8";
    }
    AppendQuery(out, query);
    out += '\n';
  } else {
    const std::string cc_lines = GetClosedCaptionSettings().GetHlsMediaLines(app_, stream_, "cc");
    const std::string attributes =
        GetHlsStreamInf(1, from, iframe, nullptr, nullptr, nullptr, cc_lines.empty() ? std::string() : "cc");
    out += iframe.empty() ? "#EXTM3U\n#EXT-X-VERSION:3\n" : "#EXTM3U\n#EXT-X-VERSION:4\n";
    out += cc_lines;
    out += "#EXT-X-STREAM-INF:" + attributes + "\n" + base;
    out += suffix.empty() ? std::string("chunks_dvr.m3u8") : "chunks" + suffix + ".m3u8";
    AppendQuery(out, query);
    out += '\n';
  }
  if (!iframe.empty()) {
    out += "#EXT-X-I-FRAME-STREAM-INF:" + iframe + ",URI=\"" + base;
    out += suffix.empty() ? std::string("chunks_i_dvr.m3u8") : "chunks_i" + suffix + ".m3u8";
    AppendQuery(out, query);
    out += "\"\n";
  }
  return out;
}

std::string DvrArchive::GetHlsChunklist(const std::string& query, const std::string& path, bool live_flag,
                                        int url_type) {
  const auto type = static_cast<DvrUrlType>(url_type);
  const char* stem = nullptr;
  switch (type) {
    case DvrUrlType::HlsChunklist: stem = "chunks"; break;
    case DvrUrlType::HlsVideoFmp4: stem = "video"; break;
    case DvrUrlType::HlsAudioFmp4: stem = "audio"; break;
    case DvrUrlType::HlsIFrames:
    case DvrUrlType::HlsIFramesFmp4: stem = "chunks_i"; break;
    default: return std::string();
  }
  const bool iframes = type == DvrUrlType::HlsIFrames || type == DvrUrlType::HlsIFramesFmp4;
  const int64_t now = NowMillis();
  DvrWindow window;
  bool offset0 = false;
  if (!path.empty()) {
    if (ClassifyDvrUrl(path) != type) return std::string();
    if (iframes && !IsIFramePlaylistEnabled()) return std::string();
    if (!ListWindow(path, stem, now, window, offset0)) return std::string();
  }
  const bool live = !settings_.read_only && live_flag;
  const Config& config = GetConfig();
  const bool pdt = config.GetDvrHlsAddProgramDateTime();
  const bool scte =
      type == DvrUrlType::HlsChunklist && settings_.scte35_markers && config.GetScte35ProcessingEnabled();
  const int marker_format = scte ? config.GetHlsAdMarkerFormat() : 0;

  std::string segments;
  segments.reserve(128 * (periods_.empty() ? 1 : periods_.rbegin()->second.video_count +
                                                     periods_.rbegin()->second.audio_count + 8));
  uint64_t target = 0;
  uint64_t sequence = 0;
  bool pending_discontinuity = false;
  const bool windowed = window.from != 0 && window.to != 0;

  // What repeats from line to line is formatted once: the EXTINF line of a
  // duration (a stream's segments mostly share one), and per period the
  // name up to the segment's start ("dvr_v_p<period>_").
  bool duration_known = false;
  uint64_t known_duration = 0;
  uint64_t known_timescale = 0;
  uint64_t whole = 0;
  uint64_t needed = 0;
  std::string extinf;

  // Steps shared by video and audio: false stops the period.
  auto list = [&](const DvrSpan& segment, uint64_t timescale, uint32_t number, std::string_view name_start,
                  std::string_view extension, bool& first, const char* map_prefix, bool trimmed) {
    if (!duration_known || segment.duration != known_duration || timescale != known_timescale) {
      whole = segment.duration / timescale;
      const uint64_t rest = segment.duration % timescale;
      const uint64_t ms = timescale == 1000 ? rest : rest * 1000 / timescale;
      needed = whole + (ms != 0 ? 1 : 0);
      extinf.assign("#EXTINF:");
      FormatSeconds(extinf, whole, ms);
      extinf += ",\n";
      duration_known = true;
      known_duration = segment.duration;
      known_timescale = timescale;
    }
    if (windowed) {
      if (window.to <= segment.time) return false;
      if (segment.time + whole * 1000 < window.from) return true;
    }
    if (needed > target) target = needed;
    if (trimmed) return false;
    if (first) {
      first = false;
      if (pending_discontinuity) {
        segments += "#EXT-X-DISCONTINUITY\n";
        pending_discontinuity = false;
      }
      if (map_prefix != nullptr) {
        segments += "#EXT-X-MAP:URI=\"";
        segments += map_prefix;
        AppendNumber(segments, number);
        segments += kHlsFmp4Extension;
        AppendQuery(segments, query);
        segments += "\"\n";
      }
    }
    if (scte) {
      std::ostringstream tags;
      WriteScte35HlsTags(tags, marker_format, *segment.segment);
      segments += tags.str();
    }
    if (pdt) WriteProgramDateTime(segments, segment.time);
    segments += extinf;
    // The name in one append: its start (at most 18 characters), the start
    // time (at most 20 digits) and the extension (at most 15).
    char name[64];
    char* end = std::copy(name_start.begin(), name_start.end(), name);
    end = std::to_chars(end, name + 40, segment.start_time).ptr;
    end = std::copy(extension.begin(), extension.end(), end);
    if (query.empty()) *end++ = '\n';
    segments.append(name, static_cast<size_t>(end - name));
    if (!query.empty()) {
      AppendQuery(segments, query);
      segments += '\n';
    }
    if (sequence == 0) sequence = segment.number;
    pending_discontinuity = true;
    return true;
  };

  for (auto it = periods_.begin(); it != periods_.end(); ++it) {
    const DvrArchivePeriod& period = it->second;
    const uint32_t p = period.number;
    if (iframes) {
      const uint8_t object_type = period.GetVideoObjectType();
      if (object_type != 1 && object_type != 2) break;
    }
    const bool video_type = type == DvrUrlType::HlsChunklist || type == DvrUrlType::HlsVideoFmp4 || iframes;
    if (period.video_init && video_type && period.video_count != 0) {
      const char* extension = type == DvrUrlType::HlsChunklist   ? ".ts"
                              : type == DvrUrlType::HlsVideoFmp4 ? kHlsFmp4Extension.data()
                                                                 : "_thumbnail.fmp4";
      const uint64_t vts = period.GetVideoTimescale();
      const uint64_t ats = period.GetAudioTimescale();
      // At the live edge the newest video segment waits until audio covers
      // it, so players never meet a segment whose audio is still missing.
      const DvrArchiveSegment* trim = nullptr;
      if (std::next(it) == periods_.end() && period.audio_init && live) {
        const DvrArchiveSegment* newest_video = nullptr;
        const DvrArchiveSegment* newest_audio = nullptr;
        uint64_t audio_key = 0;
        for (auto r = period.timeline.rbegin(); r != period.timeline.rend() && (!newest_video || !newest_audio); ++r) {
          if (r->second->type == kDvrVideoSegment && !newest_video) newest_video = r->second.get();
          if (r->second->type == kDvrAudioSegment && !newest_audio) {
            newest_audio = r->second.get();
            audio_key = r->first;
          }
        }
        if (newest_video && newest_audio &&
            audio_key + newest_audio->duration * vts / ats < newest_video->start_time + newest_video->duration) {
          trim = newest_video;
        }
      }
      bool first = true;
      const char* map_prefix = type == DvrUrlType::HlsChunklist ? nullptr : "dvr_iv_p";
      const std::string name_start = "dvr_v_p" + std::to_string(p) + "_";
      for (const DvrSpan& span : period.video_spans) {
        if (!list(span, vts, p, name_start, extension, first, map_prefix, span.segment == trim)) break;
      }
    } else if (period.audio_init && (type == DvrUrlType::HlsChunklist || type == DvrUrlType::HlsAudioFmp4) &&
               period.audio_count != 0) {
      const char* extension = kHlsFmp4Extension.data();
      if (type == DvrUrlType::HlsChunklist) {
        const uint8_t object_type = period.GetAudioObjectType();
        extension = object_type == 1 ? ".aac" : object_type == 2 ? ".mp3" : ".ts";
      }
      const uint64_t ats = period.GetAudioTimescale();
      bool first = true;
      const std::string name_start = "dvr_s_p" + std::to_string(p) + "_";
      for (const DvrSpan& span : period.audio_spans) {
        if (!list(span, ats, p, name_start, extension, first, type == DvrUrlType::HlsAudioFmp4 ? "dvr_ia_p" : nullptr,
                  false)) {
          break;
        }
      }
    }
  }

  std::string out;
  out.reserve(segments.size() + 256);
  if (type == DvrUrlType::HlsChunklist) {
    out += "#EXTM3U\n#EXT-X-VERSION:3\n";
  } else if (iframes) {
    out += "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-I-FRAMES-ONLY\n";
  } else {
    out += "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  }
  if (offset0) out += "#EXT-X-START:TIME-OFFSET=0\n";
  out += "#EXT-X-TARGETDURATION:";
  AppendNumber(out, target);
  out += "\n#EXT-X-MEDIA-SEQUENCE:";
  AppendNumber(out, sequence);
  out += '\n';
  IVodDrm* drm = GetDvrPlaybackDrm();
  std::string key_line;
  if (drm != nullptr && type != DvrUrlType::HlsChunklist && type != DvrUrlType::HlsIFrames &&
      drm->IsCpixProtected(app_, stream_, key_line)) {
    if (key_line.empty()) return std::string();
    out += key_line + "\n";
  } else if (drm != nullptr) {
    const std::string url = drm->GetHlsKeyUrl(app_);
    if (!url.empty()) {
      out += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + url;
      AppendQuery(out, query);
      out += "\"\n";
    }
  }
  out += segments;
  if (!window.timeshift) {
    const bool closed_range = window.to != 0 && window.to != std::numeric_limits<uint64_t>::max() &&
                              window.to < static_cast<uint64_t>(now);
    if (!live || closed_range) out += "#EXT-X-ENDLIST\n";
  }
  return out;
}
