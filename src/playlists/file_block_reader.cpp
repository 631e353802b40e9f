#include "playlists/file_block_reader.h"

#include <algorithm>
#include <cstring>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"

namespace {

constexpr AVRational kMilliseconds{1, 1000};
constexpr AVRational k90kHz{1, 90000};

bool IsSuitableVideo(AVCodecID id) {
  return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_AV1;
}

bool IsSuitableAudio(AVCodecID id) { return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3; }

}  // namespace

FileBlockReader::FileBlockReader(std::string path, int32_t requested_audio, int32_t requested_video,
                                 int64_t start_ms, int64_t duration_ms, int64_t total_duration_ms,
                                 int32_t max_iterations)
    : path_(std::move(path)),
      requested_audio_(requested_audio),
      requested_video_(requested_video),
      start_(start_ms),
      duration_(duration_ms),
      total_duration_(total_duration_ms),
      max_iterations_(max_iterations) {}

FileBlockReader::~FileBlockReader() {
  if (format_ != nullptr) AvFormatApi().avformat_close_input(&format_);
}

AVStream* FileBlockReader::Stream(int index) const {
  if (format_ == nullptr || index < 0 || static_cast<unsigned>(index) >= format_->nb_streams) return nullptr;
  return format_->streams[index];
}

int64_t FileBlockReader::Rescale(int64_t value, AVRational from, AVRational to) const {
  return AvUtilApi().av_rescale_q(value, from, to);
}

int64_t FileBlockReader::ToMs(int64_t value, int index) const {
  return Rescale(value, Stream(index)->time_base, kMilliseconds);
}

bool FileBlockReader::Open() {
  if (format_ != nullptr) return true;
  // "file:" keeps a path such as "http://..." a local name, and the
  // whitelist keeps demuxers that open further resources (playlists,
  // concat lists) on local files.
  AVDictionary* options = nullptr;
  AvUtilApi().av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path_;
  AVFormatContext* format = nullptr;
  const int result = AvFormatApi().avformat_open_input(&format, url.c_str(), nullptr, &options);
  AvUtilApi().av_dict_free(&options);
  if (result < 0 || format == nullptr) {
    LogError("failed to open file %s", path_.c_str());
    return false;
  }
  format_ = format;

  if (format_->metadata != nullptr) {
    std::string artist, title;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = AvUtilApi().av_dict_get(format_->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
      if (entry->key == nullptr || entry->value == nullptr) continue;
      const std::string key = entry->key;
      if (key == "artist") artist = entry->value;
      if (key == "title") title = entry->value;
    }
    if (!artist.empty() && !title.empty()) {
      title_ = artist + " - " + title;
    } else {
      title_ = artist.empty() ? title : artist;
    }
  }

  int video_count = 0;
  int audio_count = 0;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const bool video_settled = requested_video_ < -1 || video_index_ >= 0;
    const bool audio_settled = requested_audio_ < -1 || audio_index_ >= 0;
    if (video_settled && audio_settled) break;
    const AVCodecParameters* codec = format_->streams[i]->codecpar;
    if (codec == nullptr) continue;
    if (codec->codec_type == AVMEDIA_TYPE_VIDEO && !video_settled) {
      if (!IsSuitableVideo(codec->codec_id)) continue;
      if (requested_video_ == -1 || requested_video_ == video_count) {
        video_index_ = static_cast<int>(i);
      } else {
        ++video_count;
      }
    } else if (codec->codec_type == AVMEDIA_TYPE_AUDIO && !audio_settled) {
      if (!IsSuitableAudio(codec->codec_id)) continue;
      if (requested_audio_ == -1 || requested_audio_ == audio_count) {
        audio_index_ = static_cast<int>(i);
      } else {
        ++audio_count;
      }
    }
  }
  if (audio_index_ < 0 && video_index_ < 0) {
    LogError("no video/audio stream found, %s a_stream_id=%d, v_stream_id=%d\n", path_.c_str(), requested_audio_,
             requested_video_);
    return false;
  }
  if (audio_index_ < 0 && requested_audio_ >= 0) {
    LogError("no audio stream found, %s stream_id=%d\n", path_.c_str(), requested_audio_);
    return false;
  }
  if (video_index_ < 0 && requested_video_ >= 0) {
    LogError("no video stream found, %s stream_id=%d\n", path_.c_str(), requested_video_);
    return false;
  }
  // Tracks not played (other languages, timecode or cover pictures) are
  // skipped by the demuxer instead of read into packets thrown away here.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (static_cast<int>(i) != audio_index_ && static_cast<int>(i) != video_index_) {
      format_->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  // An MP4/MOV sample is one whole H.264/HEVC access unit or AAC frame,
  // its times and sync flag in the sample tables: the header parser the
  // demuxer would run over every video packet (into a buffer allocated and
  // cleared for each) adds nothing and cost a good part of the playout.
  // MP3 and AV1 samples still go through their parsers.
  const AVStream* audio = Stream(audio_index_);
  const AVStream* video = Stream(video_index_);
  const bool plain_samples = (audio == nullptr || audio->codecpar->codec_id == AV_CODEC_ID_AAC) &&
                             (video == nullptr || video->codecpar->codec_id == AV_CODEC_ID_H264 ||
                              video->codecpar->codec_id == AV_CODEC_ID_HEVC);
  if (plain_samples && format_->iformat != nullptr && format_->iformat->name != nullptr &&
      std::strncmp(format_->iformat->name, "mov,", 4) == 0) {
    format_->flags |= AVFMT_FLAG_NOPARSE;
  }
  return SeekToStart();
}

bool FileBlockReader::SeekToStart() {
  if (format_ == nullptr) return false;
  if (start_ == 0) return true;
  const int index = video_index_ >= 0 ? video_index_ : audio_index_;
  if (index < 0) return false;
  const int64_t target = Rescale(start_, kMilliseconds, Stream(index)->time_base);
  return AvFormatApi().av_seek_frame(format_, index, target, 0) >= 0;
}

bool FileBlockReader::HasAudio(bool& value) {
  if (!EnsureOpen()) return false;
  value = audio_index_ >= 0;
  return true;
}

bool FileBlockReader::HasVideo(bool& value) {
  if (!EnsureOpen()) return false;
  value = video_index_ >= 0;
  return true;
}

bool FileBlockReader::GetAudioStreamIndex(int& value) {
  if (!EnsureOpen()) return false;
  value = audio_index_;
  return true;
}

bool FileBlockReader::GetVideoStreamIndex(int& value) {
  if (!EnsureOpen()) return false;
  value = video_index_;
  return true;
}

bool FileBlockReader::GetAudioCodecId(int& value) {
  if (!EnsureOpen()) return false;
  const AVStream* stream = Stream(audio_index_);
  value = stream != nullptr ? static_cast<int>(stream->codecpar->codec_id) : 0;
  return true;
}

bool FileBlockReader::GetVideoCodecId(int& value) {
  if (!EnsureOpen()) return false;
  const AVStream* stream = Stream(video_index_);
  value = stream != nullptr ? static_cast<int>(stream->codecpar->codec_id) : 0;
  return true;
}

bool FileBlockReader::GetAudioConfig(std::vector<uint8_t>& value) {
  if (!EnsureOpen()) return false;
  const AVStream* stream = Stream(audio_index_);
  if (stream == nullptr) return false;
  const AVCodecParameters* codec = stream->codecpar;
  value.assign(codec->extradata, codec->extradata + std::max(codec->extradata_size, 0));
  return true;
}

bool FileBlockReader::GetVideoConfig(std::vector<uint8_t>& value) {
  if (!EnsureOpen()) return false;
  const AVStream* stream = Stream(video_index_);
  if (stream == nullptr) return false;
  const AVCodecParameters* codec = stream->codecpar;
  value.assign(codec->extradata, codec->extradata + std::max(codec->extradata_size, 0));
  return true;
}

bool FileBlockReader::GetAudioTimeBase(AVRational& value) {
  if (!EnsureOpen()) return false;
  const AVStream* stream = Stream(audio_index_);
  if (stream == nullptr) return false;
  value = stream->time_base;
  return true;
}

bool FileBlockReader::GetVideoTimeBase(AVRational& value) {
  if (!EnsureOpen()) return false;
  const AVStream* stream = Stream(video_index_);
  if (stream == nullptr) return false;
  value = stream->time_base;
  return true;
}

bool FileBlockReader::GetAudioSampleRate(int& value) {
  if (!EnsureOpen()) return false;
  const AVStream* stream = Stream(audio_index_);
  if (stream == nullptr) return false;
  value = stream->codecpar->sample_rate;
  return true;
}

int64_t FileBlockReader::GetAudioDuration90k() const {
  const AVStream* stream = Stream(audio_index_);
  return stream != nullptr ? Rescale(audio_end_, stream->time_base, k90kHz) : 0;
}

int64_t FileBlockReader::GetVideoDuration90k() const {
  const AVStream* stream = Stream(video_index_);
  return stream != nullptr ? Rescale(video_end_, stream->time_base, k90kHz) : 0;
}

int64_t FileBlockReader::GetContinuation90k() const {
  int64_t next90k = 0;
  if (const AVStream* video = Stream(video_index_)) {
    next90k = std::max(next90k, Rescale(video_cont_ - video_first_rel_, video->time_base, k90kHz));
  }
  if (const AVStream* audio = Stream(audio_index_)) {
    next90k = std::max(next90k, Rescale(audio_cont_ - audio_first_rel_, audio->time_base, k90kHz));
  }
  return next90k;
}

int64_t FileBlockReader::PacketDts90k(const AVPacket* packet) const {
  const AVStream* stream = Stream(packet->stream_index);
  return stream != nullptr ? Rescale(packet->dts, stream->time_base, k90kHz) : 0;
}

int64_t FileBlockReader::PacketPts90k(const AVPacket* packet) const {
  const AVStream* stream = Stream(packet->stream_index);
  return stream != nullptr ? Rescale(packet->pts, stream->time_base, k90kHz) : 0;
}

bool FileBlockReader::ReadPacket(AVPacket* packet) {
  if (!EnsureOpen()) return false;
  for (;;) {
    UnrefPacket(packet);
    InitEmptyPacket(packet);
    int ret = end_pending_ ? AVERROR_EOF : AvFormatApi().av_read_frame(format_, packet);
    if (ret == AVERROR_EOF) {
      UnrefPacket(packet);
      InitEmptyPacket(packet);
      ++iterations_;
      if (max_iterations_ > 0 && iterations_ >= max_iterations_) return true;
      if (!packet_in_pass_) return true;
      end_pending_ = false;
      packet_in_pass_ = false;
      audio_played_ = video_played_ = 0;
      const int seek = AvFormatApi().av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BACKWARD);
      if (seek != 0) {
        LogError("failed to seek to begin of %s, error=%d", path_.c_str(), seek);
        return false;
      }
      if (!SeekToStart()) return false;
      // Both tracks go on from where the longer one ended.
      const AVStream* audio = Stream(audio_index_);
      const AVStream* video = Stream(video_index_);
      if (audio != nullptr && video != nullptr) {
        const int64_t audio90k = Rescale(audio_end_, audio->time_base, k90kHz);
        const int64_t video90k = Rescale(video_end_, video->time_base, k90kHz);
        if (audio90k < video90k) {
          audio_end_ = Rescale(video_end_, video->time_base, audio->time_base);
        } else if (video90k < audio90k) {
          video_end_ = Rescale(audio_end_, audio->time_base, video->time_base);
        }
      }
      // The next pass starts where every track can go on: no decode time
      // at or before one already handed out, and both tracks placed as in
      // the first pass. On a file without B-frames and with tracks of equal
      // length this is where the longer track ended.
      const int64_t next90k = GetContinuation90k();
      if (audio != nullptr) audio_offset_ = audio_first_dts_ - Rescale(next90k, k90kHz, audio->time_base);
      if (video != nullptr) video_offset_ = video_first_dts_ - Rescale(next90k, k90kHz, video->time_base);
      continue;
    }
    if (ret != 0) {
      LogError("failed to read pkt from %s, error=%d", path_.c_str(), ret);
      return false;
    }
    const int index = packet->stream_index;
    const bool is_video = index == video_index_ && video_index_ >= 0;
    const bool is_audio = index == audio_index_ && audio_index_ >= 0;
    if (!is_video && !is_audio) continue;
    packet_in_pass_ = true;
    // Demuxers may leave either time unset; the other stands in.
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = is_video ? video_end_ + video_offset_ : audio_end_ + audio_offset_;
    const int64_t cts = packet->pts != AV_NOPTS_VALUE ? packet->pts - packet->dts : 0;
    const int64_t duration = std::max<int64_t>(packet->duration, 0);

    if (!first_seen_) {
      first_seen_ = true;
      if (is_video) {
        video_first_dts_ = video_offset_ = packet->dts;
        if (const AVStream* audio = Stream(audio_index_)) {
          audio_first_dts_ = audio_offset_ = Rescale(packet->dts, Stream(index)->time_base, audio->time_base);
        }
      } else {
        audio_first_dts_ = audio_offset_ = packet->dts;
        if (const AVStream* video = Stream(video_index_)) {
          video_first_dts_ = video_offset_ = Rescale(packet->dts, Stream(index)->time_base, video->time_base);
        }
      }
    }

    if (is_video) {
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      if (limit_reached_ && key) {
        // The pass ends on this key frame.
        end_pending_ = true;
        limit_reached_ = false;
        continue;
      }
      packet->dts -= video_offset_;
      packet->pts = packet->dts + cts;
      video_cont_ = std::max(video_cont_, packet->dts + std::max<int64_t>(duration, 1));
      if (!video_rel_seen_) {
        video_rel_seen_ = true;
        video_first_rel_ = packet->dts;
      }
      video_end_ = std::max(video_end_, packet->pts + duration);
      video_played_ += duration;
      if (duration_ > 0 && !limit_reached_ && ToMs(video_played_, video_index_) >= duration_) limit_reached_ = true;
      if (limit_reached_ || total_duration_ <= 0) return true;
      if (ToMs(video_end_, video_index_) >= total_duration_) {
        limit_reached_ = true;
        max_iterations_ = iterations_ + 1;
      }
      return true;
    }

    packet->dts -= audio_offset_;
    packet->pts = packet->dts + cts;
    audio_cont_ = std::max(audio_cont_, packet->dts + std::max<int64_t>(duration, 1));
    if (!audio_rel_seen_) {
      audio_rel_seen_ = true;
      audio_first_rel_ = packet->dts;
    }
    audio_end_ = std::max(audio_end_, packet->pts + duration);
    audio_played_ += duration;
    const bool with_video = video_index_ >= 0;
    if (duration_ > 0 && !limit_reached_ && ToMs(audio_played_, audio_index_) >= duration_) {
      (with_video ? limit_reached_ : end_pending_) = true;
    }
    if (limit_reached_ || end_pending_) return true;
    if (total_duration_ <= 0 || ToMs(audio_end_, audio_index_) < total_duration_) return true;
    (with_video ? limit_reached_ : end_pending_) = true;
    max_iterations_ = iterations_ + 1;
    return true;
  }
}
