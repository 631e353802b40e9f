#include "vod/vod_playlist_structure.h"

#include <algorithm>
#include <cstdio>

#include "core/base/config.h"
#include "core/base/hls_fmp4_names.h"
#include "core/base/language_table.h"
#include "formats/isobmff_sample_entries.h"
#include "vod/subtitle_track.h"

std::string FormatVodSeconds(uint64_t duration_90k) {
  // Rounded to the millisecond in integers: a double would print 5.999.
  const uint64_t ms = (duration_90k + 45) / 90;
  char text[32];
  std::snprintf(text, sizeof(text), "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

uint32_t VodPlaylistStructure::GetTargetDuration() const {
  // Each EXTINF, rounded to the nearest second, must not pass it.
  uint64_t target = 1;
  for (const VodChunk& chunk : chunks_) target = std::max<uint64_t>(target, (chunk.duration + 45000) / 90000);
  return static_cast<uint32_t>(std::min<uint64_t>(target, UINT32_MAX));
}

std::string VodPlaylistStructure::Codecs() const {
  std::string codecs = video_codec_;
  if (!audio_codec_.empty()) {
    if (!codecs.empty()) codecs += ",";
    codecs += audio_codec_;
  }
  return codecs;
}

namespace {

// An fMP4 MP3 track is an 'mp4a' entry whose esds names MPEG-1 audio (its
// init segment is written at 48 kHz), and its CODECS say so; MPEG-TS lists
// keep "mp4a.40.34", which players read as MP3 there.
std::string Fmp4AudioCodec(const std::string& codec) {
  return codec == "mp4a.40.34" ? Dash::ISOBMFF::Mp3CodecsText(48000) : codec;
}

void WriteStreamInf(std::ostream& out, uint64_t bandwidth, const std::string& codecs, uint16_t width,
                    uint16_t height) {
  out << "#EXT-X-STREAM-INF:BANDWIDTH=" << std::max<uint64_t>(bandwidth, 1);
  if (!codecs.empty()) out << ",CODECS=\"" << codecs << "\"";
  if (width != 0 && height != 0) out << ",RESOLUTION=" << width << "x" << height;
}

std::string Prefixed(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "-" + name;
}

// One rendition per language of the track (the default one first, as
// DEFAULT); false when the track has none, so that no empty group is named.
bool WriteSubtitleGroup(std::ostream& out, const SubtitleTrack* subtitles, const char* list_name) {
  if (subtitles == nullptr || subtitles->IsEmpty()) return false;
  const Config& config = GetConfig();
  bool first = true;
  for (const std::string& code : subtitles->GetLanguages()) {
    const std::string& language = code.empty() ? config.GetVodSubtitleDefaultLanguageId() : code;
    const std::string name = code.empty() ? config.GetVodSubtitleDefaultLanguageName() : GetLanguageName(code);
    out << "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"" << name << "\",DEFAULT=" << (first ? "YES" : "NO")
        << ",AUTOSELECT=YES,FORCED=NO,LANGUAGE=\"" << language << "\",URI=\"" << code << list_name << "\"\n";
    first = false;
  }
  return true;
}

}  // namespace

void VodPlaylistStructure::WriteMasterPlaylist(std::ostream& out, const SubtitleTrack* subtitles) const {
  out << "#EXTM3U\n#EXT-X-VERSION:3\n";
  const bool group = WriteSubtitleGroup(out, subtitles, "subtitle.m3u8");
  WriteStreamInf(out, bandwidth_, Codecs(), width_, height_);
  if (group) out << ",SUBTITLES=\"subs\"";
  out << "\nchunk.m3u8\n";
}

void VodPlaylistStructure::WriteEntries(std::ostream& out, const std::string& prefix, const std::string& name_start,
                                        const std::string& suffix) const {
  for (size_t i = 0; i < chunks_.size(); ++i) {
    out << "#EXTINF:" << FormatVodSeconds(chunks_[i].duration) << ",\n"
        << Prefixed(prefix, name_start + std::to_string(i) + suffix) << "\n";
  }
}

void VodPlaylistStructure::WriteChunklist(std::ostream& out, const std::string& prefix,
                                          const std::string& key_uri) const {
  out << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" << GetTargetDuration()
      << "\n#EXT-X-MEDIA-SEQUENCE:0\n";
  if (!key_uri.empty()) out << "#EXT-X-KEY:METHOD=AES-128,URI=\"" << key_uri << "\"\n";
  if (audio_file_) {
    // Packed audio by its format's extension (RFC 8216 3.4): players that
    // check a segment's extension against its content refuse it as ".ts".
    const char* extension =
        GetConfig().GetMpegtsForAudioVod() ? ".ts" : audio_codec_ == "mp4a.40.2" ? ".aac" : ".mp3";
    WriteEntries(out, prefix, "n_", extension);
  } else if (audio_index_ < 0) {
    WriteEntries(out, prefix, "v_", "_" + std::to_string(video_index_) + ".ts");
  } else if (video_index_ < 0) {
    WriteEntries(out, prefix, "a_", "_" + std::to_string(audio_index_) + ".ts");
  } else {
    WriteEntries(out, prefix, "n_", "_" + std::to_string(video_index_) + "_" + std::to_string(audio_index_) + ".ts");
  }
  out << "#EXT-X-ENDLIST\n";
}

namespace {

const char* Fmp4SubtitleListName(bool ads_enabled) { return ads_enabled ? "subtitle_fmp4.m3u8" : "subtitle.m3u8"; }

}  // namespace

void VodPlaylistStructure::WriteFmp4MasterPlaylist(const VodPlaylistStructure& video, std::ostream& out,
                                                   const VodPlaylistStructure& audio, bool ads_enabled,
                                                   const SubtitleTrack* subtitles) {
  out << "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  out << "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",DEFAULT=YES,AUTOSELECT=YES,URI=\"audio.m3u8\"\n";
  const bool group = WriteSubtitleGroup(out, subtitles, Fmp4SubtitleListName(ads_enabled));
  std::string codecs = video.video_codec_;
  if (!audio.audio_codec_.empty()) codecs += (codecs.empty() ? "" : ",") + Fmp4AudioCodec(audio.audio_codec_);
  WriteStreamInf(out, video.bandwidth_ + audio.bandwidth_, codecs, video.width_, video.height_);
  out << ",AUDIO=\"audio\"";
  if (group) out << ",SUBTITLES=\"subs\"";
  out << "\nvideo.m3u8\n";
}

void VodPlaylistStructure::WriteFmp4VideoMasterPlaylist(const VodPlaylistStructure& video, std::ostream& out,
                                                        bool ads_enabled, const SubtitleTrack* subtitles) {
  out << "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  const bool group = WriteSubtitleGroup(out, subtitles, Fmp4SubtitleListName(ads_enabled));
  WriteStreamInf(out, video.bandwidth_, video.video_codec_, video.width_, video.height_);
  if (group) out << ",SUBTITLES=\"subs\"";
  out << "\nvideo.m3u8\n";
}

void VodPlaylistStructure::WriteFmp4AudioMasterPlaylist(const VodPlaylistStructure& audio, std::ostream& out,
                                                        bool ads_enabled, const SubtitleTrack* subtitles) {
  out << "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  const bool group = WriteSubtitleGroup(out, subtitles, Fmp4SubtitleListName(ads_enabled));
  WriteStreamInf(out, audio.bandwidth_, Fmp4AudioCodec(audio.audio_codec_), 0, 0);
  if (group) out << ",SUBTITLES=\"subs\"";
  out << "\naudio.m3u8\n";
}

namespace {

void WriteFmp4Chunklist(const VodPlaylistStructure& structure, std::ostream& out, const std::string& prefix,
                        bool cpix, const std::string& key_text, bool video) {
  const int32_t index = video ? structure.GetVideoIndex() : structure.GetAudioIndex();
  out << "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  if (!key_text.empty()) {
    if (cpix) {
      out << key_text << "\n";
    } else {
      out << "#EXT-X-KEY:METHOD=AES-128,URI=\"" << key_text << "\"\n";
    }
  }
  out << "#EXT-X-MAP:URI=\"" << Prefixed(prefix, video ? "video.mp4" : "audio.mp4");
  if (index != 0) {
    const Config& config = GetConfig();
    out << "?" << (video ? config.GetTarvexVideoIndex() : config.GetTarvexAudioIndex()) << "=" << index;
  }
  out << "\"\n#EXT-X-TARGETDURATION:" << structure.GetTargetDuration() << "\n#EXT-X-MEDIA-SEQUENCE:0\n";
  const std::string tail = "_" + std::to_string(index) + std::string(kHlsFmp4Extension);
  const auto& chunks = structure.GetChunks();
  for (size_t i = 0; i < chunks.size(); ++i) {
    out << "#EXTINF:" << FormatVodSeconds(chunks[i].duration) << ",\n"
        << Prefixed(prefix, (video ? "v_" : "a_") + std::to_string(i) + tail) << "\n";
  }
  out << "#EXT-X-ENDLIST\n";
}

}  // namespace

void VodPlaylistStructure::WriteFmp4VideoChunklist(const VodPlaylistStructure& video, std::ostream& out,
                                                   const std::string& prefix, bool cpix, const std::string& key_text) {
  WriteFmp4Chunklist(video, out, prefix, cpix, key_text, true);
}

void VodPlaylistStructure::WriteFmp4AudioChunklist(const VodPlaylistStructure& audio, std::ostream& out,
                                                   const std::string& prefix, bool cpix, const std::string& key_text) {
  WriteFmp4Chunklist(audio, out, prefix, cpix, key_text, false);
}
