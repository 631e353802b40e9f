#pragma once
// One media file played as a playlist entry: opens it through the bound
// FFmpeg tables, picks one audio and one video stream, seeks to the entry's
// start and hands out packets whose timestamps run on across passes, so the
// file can loop without a jump. Enforces the entry's Duration (per pass),
// TotalDuration (whole playback) and MaxIterations (passes).
//
// Only local regular files are opened, through the "file" protocol alone:
// a playlist document may come from a URL and must not make the server
// fetch network addresses. Used by one playlist thread only.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

class FileBlockReader {
 public:
  // Stores the entry's values; opens nothing yet.
  FileBlockReader(std::string path, int32_t requested_audio, int32_t requested_video, int64_t start_ms,
                  int64_t duration_ms, int64_t total_duration_ms, int32_t max_iterations);
  ~FileBlockReader();
  FileBlockReader(const FileBlockReader&) = delete;
  FileBlockReader& operator=(const FileBlockReader&) = delete;

  bool Open();
  // Each getter opens the file first when needed; false when that fails.
  bool HasAudio(bool& value);
  bool HasVideo(bool& value);
  bool GetAudioStreamIndex(int& value);
  bool GetVideoStreamIndex(int& value);
  // FFmpeg codec ids; 0 when that kind is not chosen.
  bool GetAudioCodecId(int& value);
  bool GetVideoCodecId(int& value);
  bool GetAudioConfig(std::vector<uint8_t>& value);
  bool GetVideoConfig(std::vector<uint8_t>& value);
  bool GetAudioTimeBase(AVRational& value);
  bool GetVideoTimeBase(AVRational& value);
  bool GetAudioSampleRate(int& value);

  bool SeekToStart();
  // True with a packet, or true with an empty one (no data) when the last
  // pass ended; false on a read or seek error. The packet is unreferenced
  // first, so the caller may pass the same one every time.
  bool ReadPacket(AVPacket* packet);

  // The end of each chosen track so far, in 90 kHz (0 when not chosen).
  int64_t GetAudioDuration90k() const;
  int64_t GetVideoDuration90k() const;
  // Where what follows this reader starts, in 90 kHz: past every decode
  // time handed out, with the tracks placed as in the first pass. Equals
  // the end of the longer track for files without B-frames; with them it
  // is earlier by the decode delay, which keeps the decode times of what
  // follows free of a gap of that delay.
  int64_t GetContinuation90k() const;
  int64_t PacketDts90k(const AVPacket* packet) const;
  int64_t PacketPts90k(const AVPacket* packet) const;
  const std::string& GetTitle() const { return title_; }
  int32_t GetIterations() const { return iterations_; }

 private:
  bool EnsureOpen() { return format_ != nullptr || Open(); }
  AVStream* Stream(int index) const;
  int64_t ToMs(int64_t value, int index) const;
  int64_t Rescale(int64_t value, AVRational from, AVRational to) const;

  std::string path_;
  int32_t requested_audio_;
  int32_t requested_video_;
  int audio_index_ = -1;
  int video_index_ = -1;
  int64_t audio_first_dts_ = 0;
  int64_t video_first_dts_ = 0;
  bool first_seen_ = false;
  int64_t audio_end_ = 0;
  int64_t video_end_ = 0;
  int64_t audio_played_ = 0;
  int64_t video_played_ = 0;
  int64_t audio_offset_ = 0;
  int64_t video_offset_ = 0;
  int32_t iterations_ = 0;
  AVFormatContext* format_ = nullptr;
  int64_t start_;
  int64_t duration_;
  int64_t total_duration_;
  bool limit_reached_ = false;
  bool end_pending_ = false;
  int32_t max_iterations_;
  std::string title_;
  // Per track: where its next packet may start (the largest decode time
  // plus duration handed out) and where its first packet sat in the first
  // pass; together they place the next pass.
  int64_t audio_cont_ = 0;
  int64_t video_cont_ = 0;
  int64_t audio_first_rel_ = 0;
  int64_t video_first_rel_ = 0;
  bool audio_rel_seen_ = false;
  bool video_rel_seen_ = false;
  // A pass that handed out nothing ends the entry: without it a file whose
  // chosen streams never yield a packet would seek and read forever.
  bool packet_in_pass_ = false;
};
