// The output side of the encoder thread: the codec set-up of the output
// stream from the first packets, output times by sync_stream mode, raw
// frames for frame pipe writers and the side items forwarded with frames.
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "codecs/codec_libraries.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "formats/audio_frames.h"
#include "formats/id3_tag.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_descriptor.h"
#include "live/live_stream_info.h"
#include "rtmp/amf0/amf0.h"
#include "transcoder/audio_decoder_thread.h"
#include "transcoder/encoder_thread.h"
#include "transcoder/encoder_output_codes.h"

using namespace encoder_output;

namespace {

constexpr AVRational kRawFrameTimeBase{1, 10000000};
constexpr AVRational kMilliseconds{1, 1000};

int64_t Rescale(int64_t value, AVRational from, AVRational to) { return AvUtilApi().av_rescale_q(value, from, to); }

// How far audio may trail a finished picture and still be waited for, and
// for how long at most: the decoder threads wake every 40 ms, and a loaded
// machine runs them later still.
constexpr int64_t kAudioWaitWindowMs = 200;
constexpr auto kAudioWaitLimit = std::chrono::milliseconds(200);
constexpr auto kAudioWaitPoll = std::chrono::milliseconds(2);

}  // namespace

void EncoderThread::SetVideoParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) {
  vps_ = vps;
  sps_ = sps;
  pps_ = pps;
}

void EncoderThread::SetVideoDecoderConfig(const uint8_t* bytes, uint32_t length) {
  video_decoder_config_.assign(bytes, bytes + length);
}

bool EncoderThread::SetupVideoOutput() {
  if (!video_track_.frame_buffer) return false;
  const std::string& codec = video_track_.output.codec;
  int codec_id = 0;
  if (video_track_.output.encoder == "FFmpeg") {
    codec_id = GetFfmpegEncoderCodecId(codec.c_str());
    if (codec_id == 0) LogError("failed to get FFmpeg encoder='%s'", codec.c_str());
  }
  OutputClock(video_time_base_, video_clock_, video_time_factor_);
  if (codec == "h264" || codec_id == AV_CODEC_ID_H264) {
    if (!SetupAvcOutput()) return false;
    video_output_codec_ = kVideoOutAvc;
  } else if (codec == "h265" || codec_id == AV_CODEC_ID_HEVC) {
    if (!SetupHevcOutput()) return false;
    video_output_codec_ = kVideoOutHevc;
  } else if (codec == "vp8" || codec == "vp9") {
    const bool ok = codec == "vp8" ? output_->SetVideoVp8(video_clock_) : output_->SetVideoVp9(video_clock_);
    if (!ok) {
      LogError("failed to set video codec params for [%s/%s]", app_.c_str(), stream_.c_str());
      return false;
    }
    video_output_codec_ = codec == "vp8" ? kVideoOutVp8 : kVideoOutVp9;
  }
  return true;
}

bool EncoderThread::SetupAvcOutput() {
  if (video_decoder_config_.empty()) {
    LogError("no avc config record for [%s/%s]", app_.c_str(), stream_.c_str());
    return false;
  }
  if (!output_->SetVideoAvc(video_decoder_config_.data(), static_cast<uint32_t>(video_decoder_config_.size()),
                            video_clock_)) {
    LogError("failed to set video codec params for [%s/%s]", app_.c_str(), stream_.c_str());
    return false;
  }
  return true;
}

bool EncoderThread::SetupHevcOutput() {
  if (!output_->SetVideoHevc(vps_, sps_, pps_, video_clock_)) {
    LogError("failed to set video codec params for [%s/%s]", app_.c_str(), stream_.c_str());
    return false;
  }
  return true;
}

bool EncoderThread::WriteVideoPacket(const uint8_t* data, uint32_t size, int64_t decode_time,
                                     uint32_t composition_offset, uint8_t frame_type) {
  if (video_output_codec_ == 0) {
    if (!output_ || !SetupVideoOutput()) return false;
  }
  int64_t output_time = 0;
  if (!AdjustVideoTimestamp(decode_time, composition_offset, output_time)) return false;
  if (debug_traces_ && ++packet_trace_ > 1500) {
    LogError("debugWriteVideoPacket for [%s/%s]", app_.c_str(), stream_.c_str());
    packet_trace_ = 0;
  }
  const auto time = static_cast<uint64_t>(output_time * video_time_factor_);
  const auto composition = static_cast<uint32_t>(composition_offset * video_time_factor_);
  switch (video_output_codec_) {
    case kVideoOutAvc:
      return output_->PushVideoAvc(data, size, time, composition, frame_type);
    case kVideoOutHevc:
      return output_->PushVideoHevc(data, size, time, composition, frame_type);
    case kVideoOutMpeg2:
      return output_->PushVideoMpeg2(data, size, time, time, time + composition, frame_type);
    case kVideoOutVp8:
      return output_->PushVideoVp8(data, size, time, frame_type);
    case kVideoOutVp9:
      return output_->PushVideoVp9(data, size, time, frame_type);
    default:
      LogError("failed to write video pkt, invalid video codec %d [%s/%s]", static_cast<int>(video_output_codec_),
               app_.c_str(), stream_.c_str());
      return false;
  }
}

bool EncoderThread::SetupAacOutput() {
  ApplyIcecastMetadataSettings();
  if (!output_->SetAudioAac(audio_config_.data(), static_cast<uint32_t>(audio_config_.size()), audio_clock_)) {
    LogError("failed to set aac codec params for [%s/%s]", app_.c_str(), stream_.c_str());
    return false;
  }
  return true;
}

void EncoderThread::ApplyIcecastMetadataSettings() {
  bool enabled = false;
  if (GetConfig().GetIcecastForwardMetadataThroughEncoderEnabled() && !icecast_metadata_source_.empty()) {
    output_->SetFixedStreamTitle(icecast_metadata_source_);
  } else {
    enabled = (audio_track_.output.forward_flags & ForwardFlags::kMetadata) != 0;
  }
  output_->SetIcecastMetadataEnabled(enabled);
}

bool EncoderThread::WriteAudioPacket(const uint8_t* data, uint32_t size, int64_t time, uint8_t extra) {
  if (audio_output_codec_ == 0) {
    if (!audio_track_.frame_buffer || !output_) return false;
    OutputClock(audio_time_base_, audio_clock_, audio_time_factor_);
    const auto rate = static_cast<uint32_t>(sample_rate_ > 0 ? sample_rate_ : 0);
    switch (audio_format_) {
      case kAudioFormatAac:
        if (!SetupAacOutput()) return false;
        audio_output_codec_ = kAudioOutAac;
        break;
      case kAudioFormatMp3:
        ApplyIcecastMetadataSettings();
        output_->SetAudioMp3(rate, audio_clock_);
        audio_output_codec_ = kAudioOutMpeg;
        break;
      case kAudioFormatAc3: {
        uint8_t channel_code = 4;
        if (!Ac3GetChannelCode(data, size, channel_code)) channel_code = 4;
        output_->SetAudioAc3(rate, channel_code, audio_clock_);
        audio_output_codec_ = kAudioOutAc3;
        break;
      }
      case kAudioFormatEac3: {
        Eac3FrameInfo info;
        uint32_t frame_size = 0;
        uint8_t channel_code = 4;
        if (Eac3ParseSyncFrame(info, data, size, frame_size, false)) channel_code = info.channel_code;
        output_->SetAudioEac3(rate, channel_code, audio_clock_);
        audio_output_codec_ = kAudioOutEac3;
        break;
      }
      case kAudioFormatOpus:
        output_->SetAudioOpus(audio_config_.data(), static_cast<uint32_t>(audio_config_.size()), audio_clock_);
        audio_output_codec_ = kAudioOutOpus;
        break;
      case kAudioFormatMp2:
        output_->SetAudioMp3(rate, audio_clock_);
        audio_output_codec_ = kAudioOutMpeg;
        break;
      default:
        LogError("failed to write audio pkt, unknown audio_format=%d state=%d for [%s/%s]", audio_format_,
                 static_cast<int>(state_), app_.c_str(), stream_.c_str());
        return false;
    }
  }
  int64_t output_time = 0;
  if (!AdjustAudioTimestamp(time, output_time)) return false;
  const auto out = static_cast<uint64_t>(output_time * audio_time_factor_);
  switch (audio_output_codec_) {
    case kAudioOutAac:
    case kAudioOutMpeg:
      return output_->PushAudio(data, size, out);
    case kAudioOutSpeex:
      return output_->PushAudioSpeex(data, size, out);
    case kAudioOutAc3:
      return output_->PushAudioAc3(data, size, out, extra);
    case kAudioOutEac3:
      return output_->PushAudioEac3(data, size, out, extra);
    case kAudioOutOpus:
      return output_->PushAudioOpus(data, size, out);
    default:
      LogError("failed to write audio pkt, unsupported audio codec %d for [%s/%s]",
               static_cast<int>(audio_output_codec_), app_.c_str(), stream_.c_str());
      return false;
  }
}

template <typename Predicate>
bool EncoderThread::RunAudio(Predicate keep_going) {
  // Bounded by the audio buffer: each pass reads one frame or reports idle,
  // so a stalled audio source never holds video up.
  while (keep_going()) {
    bool idle = true;
    if (!EncodeAudioPart(idle)) return false;
    if (idle) break;
  }
  return true;
}

// The audio of a picture's time may still sit in the audio decoder's queue
// when the picture leaves the video encoder: the decoders run when the
// scheduler lets them, and an encoder without frame delay (one thread on a
// busy machine, most hardware encoders) finishes a picture at once. Pushed
// then, the picture goes out ahead of audio with earlier times, and the
// stream steps back across its tracks. Audio close behind is waited for,
// a little at most; audio far behind (stalled, or offset in the source)
// is not.
bool EncoderThread::WaitForAudio(int64_t presentation) {
  if (audio_output_codec_ == 0 || (!audio_track_.frame_buffer && !audio_track_.passthrough_source)) return true;
  const int64_t picture_ms = Rescale(presentation, video_time_base_, kMilliseconds);
  const auto give_up = std::chrono::steady_clock::now() + kAudioWaitLimit;
  while (state_ == EncoderThreadState_AudioBehind && !IsStopRequested()) {
    if (picture_ms - Rescale(last_audio_time_, audio_time_base_, kMilliseconds) > kAudioWaitWindowMs) break;
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(kAudioWaitPoll);
    if (!RunAudio([this] { return state_ == EncoderThreadState_AudioBehind; })) return false;
  }
  return true;
}

bool EncoderThread::AdjustVideoTimestamp(int64_t decode_time, uint32_t composition_offset, int64_t& output_time) {
  const int64_t presentation = decode_time + composition_offset;
  const int64_t gap = std::llabs(Rescale(presentation - last_video_time_, video_time_base_, kMilliseconds));
  last_video_time_ = presentation;
  switch (sync_mode_) {
    case kSyncNone:
      if (state_ != EncoderThreadStateVideoOnly && state_ != EncoderThreadState_AudioBehind &&
          state_ != EncoderThreadStateVideoAudio) {
        break;
      }
      if (state_ == EncoderThreadStateVideoAudio) state_ = EncoderThreadState_AudioBehind;
      if (!RunAudio([this] { return state_ == EncoderThreadState_AudioBehind; })) return false;
      if (!WaitForAudio(presentation)) return false;
      output_time = decode_time + video_offset_;
      return true;
    case kSyncVideoToAudio: {
      const int64_t audio_in_video = Rescale(last_audio_time_, audio_time_base_, video_time_base_);
      if (!offsets_established_ ||
          std::llabs(Rescale(last_video_time_ + video_offset_ - audio_in_video, video_time_base_, kMilliseconds)) >
              500) {
        video_offset_ = audio_in_video - last_video_time_;
        offsets_established_ = true;
      }
      if (state_ != EncoderThreadStateVideoAudio) break;
      if (Rescale(last_video_time_ + video_offset_, video_time_base_, audio_time_base_) >=
          last_audio_time_ + audio_offset_) {
        state_ = EncoderThreadState_AudioCatchUp;
        if (!RunAudio([this] { return state_ == EncoderThreadState_AudioCatchUp; })) return false;
      }
      output_time = decode_time + video_offset_;
      return true;
    }
    case kSyncAudioToVideo:
      if (state_ == EncoderThreadStateVideoOnly) {
        output_time = decode_time + video_offset_;
        return true;
      }
      if (state_ != EncoderThreadState_AudioBehind && state_ != EncoderThreadStateVideoAudio) break;
      if (!(state_ == EncoderThreadStateVideoAudio && gap < 500 && offsets_established_ &&
            Rescale(presentation + video_offset_, video_time_base_, audio_time_base_) <
                last_audio_time_ + audio_offset_)) {
        state_ = EncoderThreadState_AudioBehind;
        if (!RunAudio([this] { return state_ == EncoderThreadState_AudioBehind; })) return false;
      }
      output_time = decode_time + video_offset_;
      return true;
  }
  LogError("failed to write video pkt, wrong sync_stream=%d state=%d for [%s/%s]", static_cast<int>(sync_mode_),
           static_cast<int>(state_), app_.c_str(), stream_.c_str());
  return false;
}

bool EncoderThread::AdjustAudioTimestamp(int64_t time, int64_t& output_time) {
  bool allowed = false;
  switch (sync_mode_) {
    case kSyncNone:
      if (state_ == EncoderThreadStateAudioOnly || state_ == EncoderThreadStateVideoAudio) {
        allowed = true;
      } else if (state_ == EncoderThreadState_AudioBehind) {
        allowed = true;
        if (last_video_time_ < Rescale(time, audio_time_base_, video_time_base_)) {
          state_ = EncoderThreadStateVideoAudio;
        }
      }
      break;
    case kSyncVideoToAudio:
      if (state_ == EncoderThreadStateAudioOnly || state_ == EncoderThreadStateVideoAudio) {
        allowed = true;
      } else if (state_ == EncoderThreadState_AudioStart) {
        allowed = true;
        state_ = EncoderThreadStateVideoAudio;
      } else if (state_ == EncoderThreadState_AudioCatchUp) {
        allowed = true;
        if (std::llabs(Rescale(time - last_audio_time_, audio_time_base_, kMilliseconds)) > 500 ||
            last_video_time_ + video_offset_ < Rescale(time + audio_offset_, audio_time_base_, video_time_base_)) {
          state_ = EncoderThreadStateVideoAudio;
        }
      }
      break;
    case kSyncAudioToVideo: {
      if (state_ != EncoderThreadState_AudioBehind && state_ != EncoderThreadStateVideoAudio) break;
      allowed = true;
      const int64_t video_in_audio = Rescale(last_video_time_, video_time_base_, audio_time_base_);
      if (!offsets_established_ ||
          std::llabs(Rescale(time + audio_offset_ - video_in_audio, audio_time_base_, kMilliseconds)) > 500) {
        audio_offset_ = video_in_audio - time;
        offsets_established_ = true;
      }
      if (state_ == EncoderThreadState_AudioBehind &&
          last_video_time_ + video_offset_ < Rescale(time + audio_offset_, audio_time_base_, video_time_base_)) {
        state_ = EncoderThreadStateVideoAudio;
      }
      break;
    }
  }
  if (!allowed) {
    LogError("failed to write audio pkt, wrong sync_stream=%d state=%d for [%s/%s]", static_cast<int>(sync_mode_),
             static_cast<int>(state_), app_.c_str(), stream_.c_str());
    return false;
  }
  last_audio_time_ = time;
  output_time = time + audio_offset_;
  return true;
}

bool EncoderThread::WriteVideoFrameToPipe(const AVFrameWrapperPtr& frame, int64_t time) {
  if (video_output_codec_ == 0) {
    video_time_base_ = kRawFrameTimeBase;
    video_output_codec_ = kVideoOutRaw;
  }
  if (time == AV_NOPTS_VALUE) time = frame->frame->pts;
  if (av_cmp_q(frame->time_base, video_time_base_) != 0) time = Rescale(time, frame->time_base, video_time_base_);
  int64_t output_time = 0;
  if (!AdjustVideoTimestamp(time, 0, output_time)) return false;
  const int32_t delay = video_track_.output.ndi_sei_timecode_delay;
  if (delay != 0) {
    const int64_t timecode = FindSeiTimecodeItem(*frame);
    if (timecode != kNoSeiTimecode) {
      frame_pipe_writer_->WriteSeiTimecode(static_cast<uint64_t>(timecode + static_cast<int64_t>(delay) * 10000));
    }
  }
  return frame_pipe_writer_->WriteVideoFrame(frame, output_time);
}

bool EncoderThread::WriteAudioFrameToPipe(const AVFrameWrapperPtr& frame) {
  if (audio_output_codec_ == 0) {
    audio_time_base_ = kRawFrameTimeBase;
    audio_output_codec_ = kAudioOutRaw;
  }
  int64_t time = frame->frame->pts;
  if (av_cmp_q(frame->time_base, audio_time_base_) != 0) time = Rescale(time, frame->time_base, audio_time_base_);
  int64_t output_time = 0;
  if (!AdjustAudioTimestamp(time, output_time)) return false;
  return frame_pipe_writer_->WriteAudioFrame(frame, output_time);
}

void EncoderThread::ForwardSideItems(const AVFrameWrapperPtr& frame, uint8_t flags) {
  if (!output_) return;
  for (const BaseForwardItemPtr& base : frame->forward_items) {
    if (!base) continue;
    if (base->kind == kForwardItemBuffer) {
      const auto& item = static_cast<const ForwardItem&>(*base).item;
      if (!item) continue;
      const uint8_t* data = item->GetData();
      const uint32_t size = item->GetSize();
      switch (item->GetType()) {
        case RtmpBufferItemType::Metadata:
          if ((flags & ForwardFlags::kMetadata) != 0) ForwardMetadataItem(*item);
          break;
        case RtmpBufferItemType::SpliceInfo:
          if ((flags & ForwardFlags::kScte35) != 0) output_->ProcessScte35Section(data, size);
          break;
        case RtmpBufferItemType::Subtitle: {
          if ((flags & ForwardFlags::kDvbSubtitles) == 0 || size <= 1 || data[0] != 0x59) break;
          const uint32_t descriptor_size = static_cast<uint32_t>(data[1]) + 2;
          if (size < descriptor_size) break;
          auto descriptor = std::make_shared<Mpeg2tsDescriptor>(data, descriptor_size);
          const uint64_t timestamp = item->GetTimestamp();
          output_->OnDvbSubtitle(descriptor, data + descriptor_size, size - descriptor_size,
                                 timestamp + item->GetCompositionOffset(), timestamp);
          break;
        }
        case RtmpBufferItemType::IcyMetadata:
          if ((flags & ForwardFlags::kMetadata) != 0) ForwardIcyMetadataItem(*item);
          break;
        default:
          break;
      }
    } else if (base->kind == kForwardItemScte35) {
      const auto& descriptor = static_cast<const DescriptorForwardItem&>(*base).descriptor;
      if (descriptor && descriptor != last_descriptor_) {
        output_->SetMpeg2tsDescriptor(descriptor);
        last_descriptor_ = descriptor;
      }
    }
  }
}

void EncoderThread::ForwardMetadataItem(const RtmpBufferItem& item) {
  output_->SetIcecastMetadata(item.GetData(), item.GetSize());
  std::string title;
  std::string url;
  if (rtmp_read_stream_title(item.GetData(), item.GetSize(), title, url)) {
    Id3Tag tag;
    tag.SetTitle(title);
    tag.SetArtworkUrl640(url);
    output_->SetId3Metadata(tag);
  }
}

void EncoderThread::ForwardIcyMetadataItem(const RtmpBufferItem& item) {
  output_->SetIcyMetadata(item.GetData(), item.GetSize());
  std::string title;
  ParseIcyMetadataField(std::string_view(reinterpret_cast<const char*>(item.GetData()), item.GetSize()),
                        "StreamTitle='", title);
  Id3Tag tag;
  tag.SetTitle(title);
  output_->SetId3Metadata(tag);
}
