// Passthrough tracks: the encoder thread copies a source live stream's ring
// items into its output stream without decoding. The output codec is set up
// from the source's sequence headers (again whenever the source publishes a
// new one) and every packet goes through the same writers as encoded output,
// so sync_stream and the output time offsets apply unchanged. Items are
// handed on by pointer into the ring item; the packager copies what it keeps.
#include "core/base/config.h"
#include "core/base/logger.h"
#include "live/live_stream_info.h"
#include "transcoder/encoder_output_codes.h"
#include "transcoder/encoder_thread.h"

using namespace encoder_output;

namespace {

// FLV video tag header before an AVC NAL unit payload: frame type and codec
// byte, packet type, 24-bit composition time.
constexpr uint32_t kAvcTagHeader = 5;
// FLV audio tag header of an AAC item: sound format byte, packet type.
constexpr uint32_t kAacTagHeader = 2;
constexpr uint8_t kSoundFormatMp3 = 2;
constexpr uint8_t kSoundFormatAac = 10;
constexpr uint8_t kSoundFormatSpeex = 11;

// The next item of a passthrough cursor: from the decoder's default place
// when the cursor is fresh, else the one after it. An overrun restarts from
// the default place and reports it through overrun.
int ReadPassthroughItem(const RtmpStreamBuffer& source, int64_t& position, RtmpBufferItemPtr& item, bool& overrun) {
  overrun = false;
  if (position == -1) return source.NextForDecoder(position, item);
  const int result = source.NextChecked(position, item);
  if (result != kRingOverrun) return result;
  overrun = true;
  position = -1;
  return source.NextForDecoder(position, item);
}

}  // namespace

bool EncoderThread::ReadPassthroughVideoConfig() {
  const RtmpStreamBuffer& source = *video_track_.passthrough_source;
  if (source.IsVideoMpeg2()) {
    if (video_output_codec_ == kVideoOutMpeg2) return true;
    SetVideoTimeBase(AVRational{1, static_cast<int>(source.GetVideoTimescale())});
    OutputClock(video_time_base_, video_clock_, video_time_factor_);
    if (!output_->SetVideoMpeg2(kVideoOutMpeg2)) return false;
    video_output_codec_ = kVideoOutMpeg2;
    return true;
  }
  RtmpBufferItemPtr metadata;
  RtmpBufferItemPtr audio_header;
  RtmpBufferItemPtr header;
  source.GetSequenceHeaders(metadata, audio_header, header);
  if (!header) return true;
  const auto sequence = static_cast<int64_t>(header->GetSequence());
  if (sequence == last_video_sequence_header_) return true;
  const uint32_t timescale = source.GetVideoTimescale();
  SetVideoTimeBase(AVRational{1, static_cast<int>(timescale)});
  OutputClock(video_time_base_, video_clock_, video_time_factor_);
  if (source.IsVideoAvc()) {
    if (header->GetSize() < kAvcTagHeader) return false;
    if (!output_->SetVideoAvc(header->GetData() + kAvcTagHeader, header->GetSize() - kAvcTagHeader, video_clock_)) {
      LogError("failed to set avc codec params for [%s/%s]", app_.c_str(), stream_.c_str());
      return false;
    }
    video_output_codec_ = kVideoOutAvc;
  } else if (source.IsVideoHevc()) {
    const HevcParameterSets* sets = header->GetCodecParameters();
    if (sets == nullptr) {
      LogError("failed to get hevc codec params from [%s/%s]", source.GetApp().c_str(), source.GetStream().c_str());
      return false;
    }
    if (!output_->SetVideoHevc(sets->vps, sets->sps, sets->pps, video_clock_)) {
      LogError("failed to set hevc codec params for [%s/%s]", app_.c_str(), stream_.c_str());
      return false;
    }
    video_output_codec_ = kVideoOutHevc;
  } else {
    LogError("unsupported video format [%s/%s]", source.GetApp().c_str(), source.GetStream().c_str());
    return false;
  }
  last_video_sequence_header_ = sequence;
  return true;
}

bool EncoderThread::ReadPassthroughVideo(bool& idle) {
  const RtmpStreamBuffer& source = *video_track_.passthrough_source;
  RtmpBufferItemPtr item;
  bool overrun = false;
  const int result = ReadPassthroughItem(source, video_ring_position_, item, overrun);
  if (overrun) {
    LogError("failed to read video in appropriate rate [%s/%s]", source.GetApp().c_str(), source.GetStream().c_str());
    wait_for_key_frame_ = true;
  }
  if (result == kRingNothingNew) return true;
  if (result != kRingItem || !item) {
    LogError("failed to read video item [%s/%s]", source.GetApp().c_str(), source.GetStream().c_str());
    return false;
  }
  idle = false;
  switch (item->GetType()) {
    case RtmpBufferItemType::AvcKeyFrame:
      wait_for_key_frame_ = false;
      return PassAvcItem(*item);
    case RtmpBufferItemType::AvcInterFrame:
      return wait_for_key_frame_ || PassAvcItem(*item);
    case RtmpBufferItemType::HevcKeyFrame:
      wait_for_key_frame_ = false;
      return PassHevcItem(*item);
    case RtmpBufferItemType::HevcInterFrame:
      return wait_for_key_frame_ || PassHevcItem(*item);
    case RtmpBufferItemType::Mpeg2VideoKeyFrame:
      wait_for_key_frame_ = false;
      return PassMpeg2Item(*item);
    case RtmpBufferItemType::Mpeg2VideoFrame:
      return wait_for_key_frame_ || PassMpeg2Item(*item);
    default:
      return true;
  }
}

namespace {

uint8_t FrameTypeOf(const RtmpBufferItem& item) {
  switch (item.GetType()) {
    case RtmpBufferItemType::AvcKeyFrame:
    case RtmpBufferItemType::HevcKeyFrame:
    case RtmpBufferItemType::Mpeg2VideoKeyFrame:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

bool EncoderThread::PassAvcItem(const RtmpBufferItem& item) {
  if (item.GetSize() < kAvcTagHeader) return false;
  return WriteVideoPacket(item.GetData() + kAvcTagHeader, item.GetSize() - kAvcTagHeader,
                          static_cast<int64_t>(item.GetTimestamp()), item.GetCompositionOffset(), FrameTypeOf(item));
}

bool EncoderThread::PassHevcItem(const RtmpBufferItem& item) {
  if (item.GetSize() < item.GetHeaderSize()) return false;
  return WriteVideoPacket(item.GetPayload(), item.GetPayloadSize(), static_cast<int64_t>(item.GetTimestamp()),
                          item.GetCompositionOffset(), FrameTypeOf(item));
}

bool EncoderThread::PassMpeg2Item(const RtmpBufferItem& item) {
  return WriteVideoPacket(item.GetData(), item.GetSize(), static_cast<int64_t>(item.GetTimestamp()),
                          item.GetCompositionOffset(), FrameTypeOf(item));
}

bool EncoderThread::ReadPassthroughAudioConfig() {
  const RtmpStreamBuffer& source = *audio_track_.passthrough_source;
  const uint32_t timescale = source.GetAudioTimescale();
  const auto set_time_base = [&] {
    SetAudioTimeBase(AVRational{1, static_cast<int>(timescale)});
    OutputClock(audio_time_base_, audio_clock_, audio_time_factor_);
  };
  if (source.IsAudioAac()) {
    RtmpBufferItemPtr metadata;
    RtmpBufferItemPtr header;
    RtmpBufferItemPtr video_header;
    source.GetSequenceHeaders(metadata, header, video_header);
    if (!header) return true;
    const auto sequence = static_cast<int64_t>(header->GetSequence());
    if (sequence == last_audio_sequence_header_) return true;
    set_time_base();
    if (header->GetSize() < kAacTagHeader + 2) return false;
    SetAudioConfig(header->GetData() + kAacTagHeader, header->GetSize() - kAacTagHeader);
    if (!SetupAacOutput()) return false;
    audio_output_codec_ = kAudioOutAac;
    last_audio_sequence_header_ = sequence;
  } else if (source.IsAudioMp3()) {
    if (audio_output_codec_ == kAudioOutMpeg) return true;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    source.GetAudioFormat(sample_rate, channels);
    set_time_base();
    output_->SetAudioMp3(sample_rate, audio_clock_);
    audio_output_codec_ = kAudioOutMpeg;
  } else if (source.IsAudioSpeex()) {
    if (audio_output_codec_ == kAudioOutSpeex) return true;
    set_time_base();
    output_->SetAudioSpeex(audio_clock_);
    audio_output_codec_ = kAudioOutSpeex;
  } else if (source.IsAudioAc3() || source.IsAudioEac3()) {
    const bool enhanced = source.IsAudioEac3();
    const uint8_t code = enhanced ? kAudioOutEac3 : kAudioOutAc3;
    if (audio_output_codec_ == code) return true;
    uint32_t sample_rate = 0;
    uint8_t channel_code = 0;
    source.GetAudioFormatWithChannelCode(sample_rate, channel_code);
    set_time_base();
    if (enhanced) {
      output_->SetAudioEac3(sample_rate, channel_code, audio_clock_);
    } else {
      output_->SetAudioAc3(sample_rate, channel_code, audio_clock_);
    }
    audio_output_codec_ = code;
  }
  return true;
}

bool EncoderThread::ReadPassthroughAudio(bool& idle) {
  const RtmpStreamBuffer& source = *audio_track_.passthrough_source;
  RtmpBufferItemPtr item;
  bool overrun = false;
  const int result = ReadPassthroughItem(source, audio_ring_position_, item, overrun);
  if (overrun) {
    LogError("failed to read audio in appropriate rate [%s/%s]", source.GetApp().c_str(), source.GetStream().c_str());
  }
  if (result == kRingNothingNew) return true;
  if (result != kRingItem || !item) {
    LogError("failed to read audio item [%s/%s]", source.GetApp().c_str(), source.GetStream().c_str());
    return false;
  }
  std::shared_ptr<Mpeg2tsDescriptor> descriptor;
  if (source.GetMpeg2tsDescriptorIfChanged(descriptor, descriptor_version_)) {
    last_descriptor_ = descriptor;
    output_->SetMpeg2tsDescriptor(descriptor);
  }
  idle = false;
  const uint8_t* data = item->GetData();
  const uint32_t size = item->GetSize();
  const auto time = static_cast<int64_t>(item->GetTimestamp());
  switch (item->GetType()) {
    case RtmpBufferItemType::AudioFrame: {
      if (size < 2) {
        LogError("wrong message size %d, [%s/%s]", static_cast<int>(size), source.GetApp().c_str(),
                 source.GetStream().c_str());
        return false;
      }
      const uint8_t format = data[0] >> 4;
      switch (format) {
        case kSoundFormatMp3:
          return WriteAudioPacket(data + 1, size - 1, time, 0);
        case kSoundFormatAac:
          return WriteAudioPacket(data + kAacTagHeader, size - kAacTagHeader, time, 0);
        case kSoundFormatSpeex:
          return WriteAudioPacket(data, size, time, 0);
        default:
          LogError("unsupported sound format %d [%s/%s]", static_cast<int>(format), source.GetApp().c_str(),
                   source.GetStream().c_str());
          return false;
      }
    }
    case RtmpBufferItemType::Ac3Frame:
    case RtmpBufferItemType::Eac3Frame:
      if (size < 2) {
        LogError("wrong message size %d, [%s/%s]", static_cast<int>(size), source.GetApp().c_str(),
                 source.GetStream().c_str());
        return false;
      }
      return WriteAudioPacket(data + 1, size - 1, time, data[0]);
    case RtmpBufferItemType::SpliceInfo:
      if (GetConfig().GetScte35ForwardingEnabled()) output_->ProcessScte35Section(data, size);
      return true;
    default:
      return true;
  }
}
