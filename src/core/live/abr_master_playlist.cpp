// HLS master playlists of ABR groups: the MPEG-TS form (variants point at
// each stream's chunks.m3u8) and the fMP4 form (version 6, video.m3u8 and
// audio.m3u8), written into one reserved string.
#include <algorithm>
#include <charconv>

#include "core/base/url_query.h"
#include "core/live/abr_settings.h"

namespace {

constexpr char kChunksFile[] = "chunks.m3u8";
constexpr char kVideoFile[] = "video.m3u8";
constexpr char kAudioFile[] = "audio.m3u8";

void AppendNumber(std::string& out, uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, result.ptr);
}

// An HLS quoted-string cannot carry '"', CR or LF; a configured name with
// one would break the line for every viewer.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c != '"' && c != '\r' && c != '\n') out += c;
  }
  out += '"';
}

void AppendUri(std::string& out, std::string_view url_prefix, std::string_view stream_name, std::string_view file,
               std::string_view query) {
  if (!url_prefix.empty()) {
    out.append(url_prefix);
    out += '/';
  }
  if (!stream_name.empty()) {
    out.append(stream_name);
    out += '/';
  }
  out.append(file);
  AppendQueryParams(out, query, false, false);
}

// One variant of a group master: its STREAM-INF line (with the audio group
// when the rendition has one) and its URI.
void AppendVariantStreamInf(std::string& out, std::string_view attributes, const std::string& audio_group_id,
                            std::string_view url_prefix, std::string_view stream_name, std::string_view file,
                            std::string_view query) {
  out += "#EXT-X-STREAM-INF:";
  out.append(attributes);
  if (!audio_group_id.empty()) {
    out += ",AUDIO=";
    AppendQuoted(out, audio_group_id);
  }
  out += '\n';
  AppendUri(out, url_prefix, stream_name, file, query);
}

void AppendQuotedUri(std::string& out, std::string_view url_prefix, std::string_view stream_name, std::string_view file,
                     std::string_view query) {
  std::string uri;
  uri.reserve(url_prefix.size() + stream_name.size() + file.size() + query.size() + 3);
  AppendUri(uri, url_prefix, stream_name, file, query);
  AppendQuoted(out, uri);
}

// The attributes after GROUP-ID, shared by both audio rendition forms.
void AppendAudioMediaTail(std::string& out, std::string_view language, std::string_view name, bool is_default,
                          bool autoselect, std::string_view url_prefix, std::string_view stream_name,
                          std::string_view file, std::string_view query) {
  if (!language.empty()) {
    out += ",LANGUAGE=";
    AppendQuoted(out, language);
  }
  if (!name.empty()) {
    out += ",NAME=";
    AppendQuoted(out, name);
  }
  // Enumerated strings: never quoted (RFC 8216).
  if (is_default) out += ",DEFAULT=YES";
  if (autoselect) out += ",AUTOSELECT=YES";
  out += ",URI=";
  AppendQuotedUri(out, url_prefix, stream_name, file, query);
  out += '\n';
}

void SortEntries(AbrOrder order, std::vector<AbrVariantEntry>& entries) {
  if (order == AbrOrder::kDesc) {
    std::stable_sort(entries.begin(), entries.end(), VariantOrderGreater);
  } else {
    std::stable_sort(entries.begin(), entries.end(), VariantOrderLess);
  }
}

void AppendEntries(std::string& out, const std::vector<AbrVariantEntry>& entries) {
  for (const AbrVariantEntry& entry : entries) {
    out += entry.second;
    out += '\n';
  }
}

// An audio rendition of a group: its GROUP-ID is written even when empty,
// as players match it against the variants' AUDIO attribute.
void AppendGroupAudioMedia(std::string& out, const AbrStream& config, std::string_view url_prefix,
                           std::string_view stream_name, std::string_view file, std::string_view query) {
  out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=";
  AppendQuoted(out, config.audio_group_id);
  AppendAudioMediaTail(out, config.language, config.name, config.is_default, config.autoselect, url_prefix,
                       stream_name, file, query);
}

}  // namespace

void WriteHlsAudioMediaTag(std::string& out, std::string_view group_id, std::string_view language,
                           std::string_view name, bool is_default, bool autoselect, std::string_view url_prefix,
                           std::string_view stream_name, std::string_view file, std::string_view query) {
  out += "#EXT-X-MEDIA:TYPE=AUDIO";
  if (!group_id.empty()) {
    out += ",GROUP-ID=";
    AppendQuoted(out, group_id);
  }
  AppendAudioMediaTail(out, language, name, is_default, autoselect, url_prefix, stream_name, file, query);
}

void WriteHlsVariantStreamInf(std::string& out, uint64_t bandwidth, std::string_view video_codec,
                              std::string_view audio_codec, std::string_view resolution, std::string_view audio_group,
                              std::string_view url_prefix, std::string_view stream_name, std::string_view file,
                              std::string_view query) {
  // Unsigned 64-bit: a bandwidth of 2^31 or more must not print negative.
  out += "#EXT-X-STREAM-INF:BANDWIDTH=";
  AppendNumber(out, bandwidth);
  out += ",CODECS=\"";
  out.append(video_codec);
  if (!audio_codec.empty()) {
    out += ',';
    out.append(audio_codec);
  }
  out += '"';
  if (!resolution.empty()) {
    out += ",RESOLUTION=";
    out.append(resolution);
  }
  if (!audio_group.empty()) {
    out += ",AUDIO=";
    AppendQuoted(out, audio_group);
  }
  out += '\n';
  AppendUri(out, url_prefix, stream_name, file, query);
}

void WriteHlsAudioStreamInf(std::string& out, uint64_t bandwidth, std::string_view audio_codec,
                            std::string_view url_prefix, std::string_view stream_name, std::string_view file,
                            std::string_view query) {
  out += "#EXT-X-STREAM-INF:BANDWIDTH=";
  AppendNumber(out, bandwidth);
  out += ",CODECS=\"";
  out.append(audio_codec);
  out += "\"\n";
  AppendUri(out, url_prefix, stream_name, file, query);
}

void WriteHlsIFrameStreamInf(std::string& out, std::string_view attributes, std::string_view url_prefix,
                             std::string_view stream_name, std::string_view dvr_suffix, std::string_view query) {
  out += "#EXT-X-I-FRAME-STREAM-INF:";
  out.append(attributes);
  out += ",URI=";
  std::string file;
  if (dvr_suffix.empty()) {
    file = "chunks_i_dvr.m3u8";
  } else {
    file = "chunks_i";
    file.append(dvr_suffix);
    file += ".m3u8";
  }
  AppendQuotedUri(out, url_prefix, stream_name, file, query);
}

// One rendition of a group as the scan found it: its live stream (null
// when not live; valid while the registry lock is held) and what was read
// of it.
struct AbrSettings::Rendition {
  const AbrStream* config = nullptr;
  std::string name;
  ILiveStreamInfo* live = nullptr;
  bool archived = false;  // DVR form: the archive answered
  bool fmp4 = false;
  std::string iframe_attributes;
  AbrFmp4Info fmp4_info;
  LiveStreamDescription description;
};

bool AbrSettings::WriteMasterPlaylist(const std::string& key, const std::string& app, const std::string& stream,
                                      const std::string& query, const std::string& url_prefix, std::string& out,
                                      bool dvr, const std::string& dvr_suffix) const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  auto group = groups_.find(key);
  if (group != groups_.end() && !group->second.IsWildcard()) {
    if (dvr) return WriteDvrGroupMaster(group->second, false, stream, query, url_prefix, dvr_suffix, out);
    return WriteGroupMaster(group->second, false, stream, query, url_prefix, out, dvr, dvr_suffix);
  }
  std::string name;
  auto variant = variants_.find(key);
  if (variant != variants_.end()) {
    name = variant->second.live_stream_key;
  } else {
    auto wildcard = groups_.find(app);
    if (wildcard == groups_.end() || !wildcard->second.IsWildcard()) return false;
    if (!MatchWildcardLocked(key, app, stream, name, nullptr, nullptr)) {
      if (dvr) return WriteDvrGroupMaster(wildcard->second, true, stream, query, url_prefix, dvr_suffix, out);
      return WriteGroupMaster(wildcard->second, true, stream, query, url_prefix, out, dvr, dvr_suffix);
    }
  }
  if (dvr) return WriteDvrRenditionMaster(name, query, url_prefix, dvr_suffix, out);
  // A single rendition: the stream's own master.
  LiveStreamInfoPtr live = FindLiveStream(name);
  if (live == nullptr || readings_ == nullptr) return false;
  return readings_->WriteMasterPlaylist(*live, out, url_prefix, query);
}

bool AbrSettings::WriteGroupMaster(const AbrGroup& group, bool wildcard, const std::string& stream,
                                   const std::string& query, const std::string& url_prefix, std::string& out, bool,
                                   const std::string&) const {
  if (readings_ == nullptr) return false;
  std::vector<Rendition> renditions;
  renditions.reserve(group.streams.size());
  for (const auto& [key, config] : group.streams) {
    Rendition& rendition = renditions.emplace_back();
    rendition.config = &config;
    rendition.name = wildcard ? config.ResolveLiveStreamName(stream) : key;
  }
  // The registry lock stays held through the scan and the rendering, so
  // both see the same streams and no stream reference is copied: copies of
  // shared references from many threads at once cost more than the short
  // per-stream reads made under the lock.
  std::shared_lock<std::shared_mutex> registry;
  if (registry_lock_ != nullptr && live_streams_ != nullptr) {
    registry = std::shared_lock<std::shared_mutex>(*registry_lock_);
    for (Rendition& rendition : renditions) {
      auto found = live_streams_->find(rendition.name);
      if (found != live_streams_->end()) rendition.live = found->second.get();
    }
  }

  bool found = false;
  bool fmp4 = false;
  bool has_video = false;
  bool has_audio = false;
  bool has_audio_only = false;
  std::string default_audio_codec;
  auto take_audio = [&](const Rendition& rendition, const std::string& codec) {
    has_audio = true;
    if (default_audio_codec.empty()) default_audio_codec = codec;
    if (rendition.config->audio_only && !has_audio_only) {
      default_audio_codec = codec;
      has_audio_only = true;
    }
  };
  for (Rendition& rendition : renditions) {
    if (rendition.name.empty() || rendition.live == nullptr) continue;
    found = true;
    rendition.fmp4 = readings_->IsHlsFmp4(*rendition.live);
    fmp4 = fmp4 || rendition.fmp4;
  }
  // Only the fMP4 form uses the track flags: an all-MPEG-TS group skips
  // the reading (one stream lock less per rendition and fetch).
  for (Rendition& rendition : renditions) {
    if (!fmp4) break;
    if (rendition.name.empty() || rendition.live == nullptr) continue;
    if (rendition.fmp4) {
      readings_->GetFmp4PlaylistInfo(*rendition.live, rendition.fmp4_info);
      if (!rendition.fmp4_info.video_codec.empty()) has_video = true;
      if (!rendition.fmp4_info.audio_codec.empty()) take_audio(rendition, rendition.fmp4_info.audio_codec);
    } else {
      readings_->GetStreamDescription(*rendition.live, rendition.description);
      const bool video = !rendition.description.video_codec.empty();
      const bool audio = !rendition.description.audio_codec.empty();
      if (video && !audio) has_video = true;
      if (audio && !video) take_audio(rendition, rendition.description.audio_codec);
    }
  }
  if (!found) return false;
  if (fmp4) {
    WriteFmp4MasterPlaylist(group, renditions, default_audio_codec, has_video, has_audio, has_audio_only, query,
                            url_prefix, out);
  } else {
    WriteMpegtsMasterPlaylist(group, renditions, query, url_prefix, out);
  }
  return true;
}

void AbrSettings::WriteMpegtsMasterPlaylist(const AbrGroup& group, std::vector<Rendition>& renditions,
                                            const std::string& query, const std::string& url_prefix,
                                            std::string& out) const {
  std::string media;
  std::string closed_captions;
  std::string cc_group;
  std::vector<AbrVariantEntry> entries;
  entries.reserve(renditions.size());
  const bool captions = readings_->HasClosedCaptions();
  for (Rendition& rendition : renditions) {
    if (rendition.name.empty()) continue;
    const AbrStream& config = *rendition.config;
    if (config.audio_only) {
      // Listed whether or not the audio stream is live.
      AppendGroupAudioMedia(media, config, url_prefix, rendition.name, kChunksFile, query);
      continue;
    }
    if (rendition.live == nullptr) continue;
    if (captions && closed_captions.empty()) {
      std::string lines = readings_->GetClosedCaptionLines(config.app, config.stream, "cc");
      if (!lines.empty()) {
        closed_captions = std::move(lines);
        cc_group = "cc";
      }
    }
    uint64_t bandwidth = config.bandwidth;
    const std::string attributes = readings_->GetVariantAttributes(*rendition.live, bandwidth, cc_group);
    AbrVariantEntry& entry = entries.emplace_back();
    entry.first = group.order == AbrOrder::kNone ? config.index : bandwidth;
    std::string& text = entry.second;
    text.reserve(attributes.size() + rendition.name.size() + url_prefix.size() + query.size() + 64);
    AppendVariantStreamInf(text, attributes, config.audio_group_id, url_prefix, rendition.name, kChunksFile, query);
  }
  SortEntries(group.order, entries);
  size_t size = 32 + media.size() + closed_captions.size();
  for (const AbrVariantEntry& entry : entries) size += entry.second.size() + 1;
  out.reserve(out.size() + size);
  out += "#EXTM3U\n#EXT-X-VERSION:3\n";
  out += media;
  out += closed_captions;
  AppendEntries(out, entries);
}

void AbrSettings::WriteFmp4MasterPlaylist(const AbrGroup& group, const std::vector<Rendition>& renditions,
                                          const std::string& default_audio_codec, bool has_video, bool has_audio,
                                          bool has_audio_only, const std::string& query, const std::string& url_prefix,
                                          std::string& out, const std::string* dvr_suffix) const {
  out += "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  // The time-shifted form names its files after the suffix.
  std::string video_file = kVideoFile;
  std::string audio_file = kAudioFile;
  if (dvr_suffix != nullptr) {
    video_file = "video" + *dvr_suffix + ".m3u8";
    audio_file = "audio" + *dvr_suffix + ".m3u8";
  }
  std::vector<AbrVariantEntry> entries;
  entries.reserve(renditions.size());
  // The renditions' own audio tracks carry the same sound: the group
  // "audio" lists the first one only, as names must differ within a group
  // and players would otherwise pair every video with every audio.
  bool group_audio_listed = false;
  for (const Rendition& rendition : renditions) {
    if (rendition.name.empty() || (rendition.live == nullptr && !rendition.archived)) continue;
    const AbrStream& config = *rendition.config;
    const uint64_t sort_key = group.order == AbrOrder::kNone ? config.index : config.bandwidth;
    // An audio track: an audio-only variant while the group has no video,
    // else an audio rendition of the group "audio" or of its own group.
    auto add_audio = [&](uint64_t bandwidth, const std::string& codec, const std::string& file) {
      if (!has_video) {
        AbrVariantEntry& entry = entries.emplace_back();
        entry.first = sort_key;
        WriteHlsAudioStreamInf(entry.second, bandwidth, codec, url_prefix, rendition.name, file, query);
      } else if (!has_audio_only) {
        if (group_audio_listed) return;
        group_audio_listed = true;
        WriteHlsAudioMediaTag(out, "audio", "", "English", false, true, url_prefix, rendition.name, file, query);
      } else if (config.audio_only) {
        WriteHlsAudioMediaTag(out, config.audio_group_id, config.language, config.name, config.is_default,
                              config.autoselect, url_prefix, rendition.name, file, query);
      }
    };
    auto add_video = [&](uint64_t bandwidth, const std::string& codec, const std::string& audio_codec,
                         const std::string& resolution, const std::string& file) {
      AbrVariantEntry& entry = entries.emplace_back();
      entry.first = sort_key;
      WriteHlsVariantStreamInf(entry.second, bandwidth, codec, has_audio ? audio_codec : std::string(), resolution,
                               has_audio ? "audio" : "", url_prefix, rendition.name, file, query);
      if (dvr_suffix != nullptr && !rendition.iframe_attributes.empty()) {
        entry.second += '\n';
        WriteHlsIFrameStreamInf(entry.second, rendition.iframe_attributes, url_prefix, rendition.name, *dvr_suffix,
                                query);
      }
    };
    if (rendition.fmp4) {
      const AbrFmp4Info& info = rendition.fmp4_info;
      if (!info.audio_codec.empty()) add_audio(info.audio_bandwidth, info.audio_codec, audio_file);
      if (!info.video_codec.empty()) {
        const uint64_t bandwidth = has_audio ? info.video_bandwidth + info.audio_bandwidth : info.video_bandwidth;
        add_video(bandwidth, info.video_codec, info.audio_codec.empty() ? default_audio_codec : info.audio_codec,
                  info.resolution, video_file);
      }
      continue;
    }
    // An MPEG-TS stream among fMP4 ones: only a single-track stream fits.
    const LiveStreamDescription& description = rendition.description;
    const bool video = !description.video_codec.empty();
    const bool audio = !description.audio_codec.empty();
    if (video == audio) continue;
    uint64_t bandwidth = config.bandwidth;
    readings_->GetVariantAttributes(*rendition.live, bandwidth, std::string());
    if (video) {
      add_video(bandwidth, description.video_codec, default_audio_codec, description.resolution, kChunksFile);
    } else {
      add_audio(bandwidth, description.audio_codec, kChunksFile);
    }
  }
  SortEntries(group.order, entries);
  size_t size = 0;
  for (const AbrVariantEntry& entry : entries) size += entry.second.size() + 1;
  out.reserve(out.size() + size);
  AppendEntries(out, entries);
}

// Time-shifted masters: the renditions come from the DVR archives, every URI
// carries the suffix, and the registry is never consulted (an archive
// outlives its live stream).
bool AbrSettings::WriteDvrRenditionMaster(const std::string& name, const std::string& query,
                                          const std::string& url_prefix, const std::string& dvr_suffix,
                                          std::string& out) const {
  if (dvr_readings_ == nullptr || name.empty()) return false;
  std::string closed_captions;
  std::string cc_group;
  if (readings_ != nullptr && readings_->HasClosedCaptions()) {
    const size_t slash = name.find('/');
    if (slash != std::string::npos) {
      closed_captions = readings_->GetClosedCaptionLines(name.substr(0, slash), name.substr(slash + 1), "cc");
      if (!closed_captions.empty()) cc_group = "cc";
    }
  }
  const uint64_t time = dvr_readings_->GetDvrWindowStart(dvr_suffix);
  std::string attributes;
  std::string iframe_attributes;
  uint64_t bandwidth = 0;
  if (!dvr_readings_->GetVariantStreamInf(name, time, attributes, iframe_attributes, bandwidth, cc_group)) {
    return false;
  }
  const std::string chunks = "chunks" + dvr_suffix + ".m3u8";
  out.reserve(out.size() + 64 + closed_captions.size() + attributes.size() + iframe_attributes.size() +
              2 * (url_prefix.size() + chunks.size() + query.size()));
  out += iframe_attributes.empty() ? "#EXTM3U\n#EXT-X-VERSION:3\n" : "#EXTM3U\n#EXT-X-VERSION:4\n";
  out += closed_captions;
  out += "#EXT-X-STREAM-INF:";
  out += attributes;
  out += '\n';
  AppendUri(out, url_prefix, std::string_view(), chunks, query);
  out += '\n';
  if (!iframe_attributes.empty()) {
    WriteHlsIFrameStreamInf(out, iframe_attributes, url_prefix, std::string_view(), dvr_suffix, query);
    out += '\n';
  }
  return true;
}

bool AbrSettings::WriteDvrGroupMaster(const AbrGroup& group, bool wildcard, const std::string& stream,
                                      const std::string& query, const std::string& url_prefix,
                                      const std::string& dvr_suffix, std::string& out) const {
  if (dvr_readings_ == nullptr) return false;
  const bool fmp4 = dvr_suffix.compare(0, 9, "_fmp4_dvr") == 0;
  const uint64_t time = dvr_readings_->GetDvrWindowStart(dvr_suffix);
  std::vector<Rendition> renditions;
  renditions.reserve(group.streams.size());
  for (const auto& [key, config] : group.streams) {
    Rendition& rendition = renditions.emplace_back();
    rendition.config = &config;
    rendition.name = wildcard ? config.ResolveLiveStreamName(stream) : key;
  }
  bool found = false;
  bool has_video = false;
  bool has_audio = false;
  bool has_audio_only = false;
  std::string default_audio_codec;
  for (Rendition& rendition : renditions) {
    if (rendition.name.empty()) continue;
    AbrDvrVariantInfo info;
    if (!dvr_readings_->GetVariantInfo(rendition.name, time, info)) continue;
    found = true;
    // The MPEG-TS form asks the archives again per variant.
    if (!fmp4) break;
    rendition.archived = true;
    rendition.fmp4 = true;
    rendition.fmp4_info = std::move(info.fmp4);
    rendition.iframe_attributes = std::move(info.iframe_attributes);
    if (!rendition.fmp4_info.video_codec.empty()) has_video = true;
    if (!rendition.fmp4_info.audio_codec.empty()) {
      has_audio = true;
      if (default_audio_codec.empty()) default_audio_codec = rendition.fmp4_info.audio_codec;
      if (rendition.config->audio_only && !has_audio_only) {
        default_audio_codec = rendition.fmp4_info.audio_codec;
        has_audio_only = true;
      }
    }
  }
  if (!found) return false;
  if (fmp4) {
    WriteFmp4MasterPlaylist(group, renditions, default_audio_codec, has_video, has_audio, has_audio_only, query,
                            url_prefix, out, &dvr_suffix);
  } else {
    WriteDvrMpegtsMasterPlaylist(group, renditions, time, query, url_prefix, dvr_suffix, out);
  }
  return true;
}

void AbrSettings::WriteDvrMpegtsMasterPlaylist(const AbrGroup& group, std::vector<Rendition>& renditions,
                                               uint64_t time, const std::string& query,
                                               const std::string& url_prefix, const std::string& dvr_suffix,
                                               std::string& out) const {
  const std::string chunks = "chunks" + dvr_suffix + ".m3u8";
  std::string media;
  std::string closed_captions;
  std::string cc_group;
  std::vector<AbrVariantEntry> entries;
  entries.reserve(renditions.size());
  const bool captions = readings_ != nullptr && readings_->HasClosedCaptions();
  bool iframes = false;
  for (Rendition& rendition : renditions) {
    if (rendition.name.empty()) continue;
    const AbrStream& config = *rendition.config;
    if (config.audio_only) {
      // Listed whether or not an archive exists.
      AppendGroupAudioMedia(media, config, url_prefix, rendition.name, chunks, query);
      continue;
    }
    if (captions && closed_captions.empty() && dvr_readings_->HasArchive(rendition.name)) {
      std::string lines = readings_->GetClosedCaptionLines(config.app, config.stream, "cc");
      if (!lines.empty()) {
        closed_captions = std::move(lines);
        cc_group = "cc";
      }
    }
    uint64_t bandwidth = config.bandwidth;
    std::string attributes;
    std::string iframe_attributes;
    if (!dvr_readings_->GetVariantStreamInf(rendition.name, time, attributes, iframe_attributes, bandwidth,
                                            cc_group)) {
      continue;
    }
    AbrVariantEntry& entry = entries.emplace_back();
    entry.first = group.order == AbrOrder::kNone ? config.index : bandwidth;
    std::string& text = entry.second;
    AppendVariantStreamInf(text, attributes, config.audio_group_id, url_prefix, rendition.name, chunks, query);
    if (!iframe_attributes.empty()) {
      text += '\n';
      WriteHlsIFrameStreamInf(text, iframe_attributes, url_prefix, rendition.name, dvr_suffix, query);
      iframes = true;
    }
  }
  SortEntries(group.order, entries);
  size_t size = 32 + media.size() + closed_captions.size();
  for (const AbrVariantEntry& entry : entries) size += entry.second.size() + 1;
  out.reserve(out.size() + size);
  out += iframes ? "#EXTM3U\n#EXT-X-VERSION:4\n" : "#EXTM3U\n#EXT-X-VERSION:3\n";
  out += media;
  out += closed_captions;
  AppendEntries(out, entries);
}
