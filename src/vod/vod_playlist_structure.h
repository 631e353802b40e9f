#pragma once
// The chunks of one VOD file for one (video index, audio index) pair, and
// the HLS lists written from them. An MP4 structure keeps, per chunk and
// track, the first sample, the sample count and the sample-table cursor at
// that sample, so a chunk is made by walking only its own samples; an MP3
// or AAC file keeps each chunk's byte range. Copyable: the playlist-
// structure cache hands out copies.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "vod/mp4_sample_cursor.h"

// One track's share of a chunk.
struct VodTrackSpan {
  uint32_t first_sample = 0;
  uint32_t sample_count = 0;
  uint64_t first_decode_time = 0;  // track timescale, from the track's first sample
  uint64_t duration = 0;           // track timescale: the sum of the samples' durations
  uint64_t size = 0;               // bytes of the samples
  Mp4TableCursor cursor;           // before first_sample
  // Where the samples lie in the file: the lowest offset and the highest
  // end (both 0 without samples).
  uint64_t low = 0;
  uint64_t high = 0;
};

struct VodChunk {
  // 90 kHz presentation time of the chunk's start: below 0 when an edit
  // list has the first frames decode before the presentation starts.
  int64_t start = 0;
  uint64_t duration = 0;  // 90 kHz
  VodTrackSpan video;
  VodTrackSpan audio;
  // MP3 and AAC files: the chunk's bytes.
  uint64_t offset = 0;
  uint64_t size = 0;
};

class SubtitleTrack;

class VodPlaylistStructure {
 public:
  void Clear() { *this = VodPlaylistStructure(); }

  // (chunks, target duration) of the structure.
  const std::vector<VodChunk>& GetChunks() const { return chunks_; }
  size_t GetChunkCount() const { return chunks_.size(); }
  uint32_t GetTargetDuration() const;
  int32_t GetVideoIndex() const { return video_index_; }
  int32_t GetAudioIndex() const { return audio_index_; }
  void GetVideoDimensions(uint16_t& width, uint16_t& height) const {
    width = width_;
    height = height_;
  }
  // 27 H.264, 36 H.265, 0 without video.
  uint8_t GetVideoStreamType() const { return video_stream_type_; }
  bool IsAudioFile() const { return audio_file_; }

  // MPEG-TS lists. Chunk names: n_N_V_A.ts, v_N_V.ts (no audio), a_N_A.ts
  // (no video), n_N.mp3 or n_N.aac (audio files as packed audio; n_N.ts
  // with mpegts_for_audio_vod); after prefix and "-" when the prefix is not
  // empty.
  // subtitles (may be null): the group of its languages, one list per
  // language ("<code>subtitle.m3u8").
  void WriteMasterPlaylist(std::ostream& out, const SubtitleTrack* subtitles = nullptr) const;
  void WriteChunklist(std::ostream& out, const std::string& prefix, const std::string& key_uri) const;

  // fMP4 lists. The subtitle lists are "<code>subtitle_fmp4.m3u8" with ads
  // (cut along the media chunks), "<code>subtitle.m3u8" without.
  static void WriteFmp4MasterPlaylist(const VodPlaylistStructure& video, std::ostream& out,
                                      const VodPlaylistStructure& audio, bool ads_enabled,
                                      const SubtitleTrack* subtitles = nullptr);
  static void WriteFmp4VideoMasterPlaylist(const VodPlaylistStructure& video, std::ostream& out, bool ads_enabled,
                                           const SubtitleTrack* subtitles = nullptr);
  static void WriteFmp4AudioMasterPlaylist(const VodPlaylistStructure& audio, std::ostream& out, bool ads_enabled,
                                           const SubtitleTrack* subtitles = nullptr);
  static void WriteFmp4VideoChunklist(const VodPlaylistStructure& video, std::ostream& out, const std::string& prefix,
                                      bool cpix, const std::string& key_text);
  static void WriteFmp4AudioChunklist(const VodPlaylistStructure& audio, std::ostream& out, const std::string& prefix,
                                      bool cpix, const std::string& key_text);

  // Filled by the builders.
  std::vector<VodChunk> chunks_;
  int32_t video_index_ = -1;
  int32_t audio_index_ = -1;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  uint8_t video_stream_type_ = 0;
  bool audio_file_ = false;
  std::string video_codec_;  // "avc1.64001f", "hvc1.1.6.L93.B0"
  std::string audio_codec_;  // "mp4a.40.2", "mp4a.40.34", "ac-3", "ec-3"
  uint64_t bandwidth_ = 0;   // bits per second, the highest of any chunk

 private:
  void WriteEntries(std::ostream& out, const std::string& prefix, const std::string& name_middle,
                    const std::string& suffix) const;
  std::string Codecs() const;
};

// "12.345" with three decimals, as EXTINF writes a 90 kHz duration.
std::string FormatVodSeconds(uint64_t duration_90k);
