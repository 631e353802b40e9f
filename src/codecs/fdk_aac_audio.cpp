#include "codecs/fdk_aac_audio.h"

#include <algorithm>
#include <utility>

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "core/base/logger.h"

namespace {

template <typename Signature>
Signature FdkCall(CodecEntry entry) {
  return reinterpret_cast<Signature>(entry);
}

struct ProfileName {
  const char* text;
  int32_t object_type;
};
constexpr ProfileName kProfiles[] = {
    {"aac_low", 2}, {"aac_he", 5}, {"aac_he_v2", 29}, {"aac_ld", 23}, {"aac_eld", 39},
};

constexpr int32_t kObjectTypeHe = 5;
constexpr int32_t kObjectTypeHeV2 = 29;
constexpr int32_t kObjectTypeEld = 39;
constexpr uint64_t kLayout71 = 0x63F;

}  // namespace

int32_t GetFdkProfileParam(const ParameterMap& map, int32_t default_value) {
  const auto found = map.find("profile");
  if (found == map.end()) return default_value;
  for (const ProfileName& profile : kProfiles) {
    if (found->second == profile.text) return profile.object_type;
  }
  return default_value;
}

uint64_t FdkChannelLayout(const CStreamInfo& info) {
  int counts[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < info.numChannels; ++i) {
    const int type = static_cast<int>(info.pChannelType[i]);
    if (type >= ACT_FRONT && type <= ACT_LFE) ++counts[type];
  }
  struct Entry {
    int count;
    uint64_t bits;
  };
  struct TypeTable {
    int type;
    Entry entries[3];
  };
  static constexpr TypeTable kTables[] = {
      {ACT_FRONT, {{3, 0x7}, {2, 0x3}, {1, 0x4}}},
      {ACT_SIDE, {{2, 0x600}, {0, 0}, {0, 0}}},
      {ACT_BACK, {{3, 0x130}, {2, 0x30}, {1, 0x100}}},
      {ACT_LFE, {{1, 0x8}, {0, 0}, {0, 0}}},
  };
  uint64_t layout = 0;
  for (const TypeTable& table : kTables) {
    const int count = counts[table.type];
    if (count == 0) continue;
    bool known = false;
    for (const Entry& entry : table.entries) {
      if (entry.count == count) {
        layout |= entry.bits;
        known = true;
        break;
      }
    }
    if (!known) {
      LogError("unsupported channel layout, channel_type=%d, channel_count=%d", table.type, count);
      return 0;
    }
  }
  if (layout == 0 || AvUtilApi().av_get_channel_layout_nb_channels(layout) != info.numChannels) {
    LogError("unsupported channel configuration, channel_count=%d -> channel_layout=%x", info.numChannels,
             static_cast<unsigned>(layout));
    return 0;
  }
  return layout;
}

int32_t FdkChannelMode(uint64_t channel_layout, int32_t channels) {
  if (channel_layout == kLayout71) return 33;
  if (channels >= 1 && channels <= 6) return channels;
  if (channels == 8) return 34;
  return -1;
}

LibFDK_AudioDecoder::LibFDK_AudioDecoder() : output_(kOutputSamples) {}

LibFDK_AudioDecoder::~LibFDK_AudioDecoder() {
  if (handle_ != nullptr) FdkCall<FdkAacDecoderClose>(FdkApi().aacDecoder_Close)(handle_);
}

bool LibFDK_AudioDecoder::Open() {
  const FdkFunctions& api = FdkApi();
  const bool raw = !audio_config_.empty();
  handle_ = FdkCall<FdkAacDecoderOpen>(api.aacDecoder_Open)(raw ? TT_MP4_RAW : TT_MP4_ADTS, 1);
  if (handle_ == nullptr) {
    LogError("failed to open libfdk decoder");
    return false;
  }
  if (raw) {
    uint8_t* config[] = {audio_config_.data()};
    const unsigned length[] = {static_cast<unsigned>(audio_config_.size())};
    const AAC_DECODER_ERROR error = FdkCall<FdkAacDecoderConfigRaw>(api.aacDecoder_ConfigRaw)(handle_, config, length);
    if (error != AAC_DEC_OK) {
      LogError("failed to set aac config, %x", static_cast<unsigned>(error));
      // The next packet opens again: a handle kept from here would leak.
      FdkCall<FdkAacDecoderClose>(api.aacDecoder_Close)(handle_);
      handle_ = nullptr;
      return false;
    }
  }
  open_ = true;
  return true;
}

bool LibFDK_AudioDecoder::WritePacket(const AVPacketWrapperPtr& packet) {
  if (!open_ && !Open()) return false;
  if (packet == nullptr) return true;
  const FdkFunctions& api = FdkApi();
  const auto fill = FdkCall<FdkAacDecoderFill>(api.aacDecoder_Fill);
  const auto decode = FdkCall<FdkAacDecoderDecodeFrame>(api.aacDecoder_DecodeFrame);
  const auto stream_info = FdkCall<FdkAacDecoderGetStreamInfo>(api.aacDecoder_GetStreamInfo);
  AVPacket* raw = packet->Get();
  if (raw->data == nullptr || raw->size <= 0) return true;
  uint8_t* input[] = {raw->data};
  const unsigned size[] = {static_cast<unsigned>(raw->size)};
  unsigned remaining = size[0];
  while (remaining > 0) {
    const unsigned before = remaining;
    const AAC_DECODER_ERROR fill_error = fill(handle_, input, size, &remaining);
    if (fill_error != AAC_DEC_OK) {
      LogError("failed to feed libfdk decoder [%s] e=%x", name_.c_str(), static_cast<unsigned>(fill_error));
      return false;
    }
    int decoded = 0;
    for (;;) {
      const AAC_DECODER_ERROR error = decode(handle_, output_.data(), kOutputSamples, 0);
      if (error == AAC_DEC_NOT_ENOUGH_BITS) break;
      if (error != AAC_DEC_OK) {
        LogError("failed to decode frame [%s] e=%x", name_.c_str(), static_cast<unsigned>(error));
        return true;
      }
      const CStreamInfo* info = stream_info(handle_);
      if (info == nullptr) {
        LogError("failed to get stream info [%s]", name_.c_str());
        return false;
      }
      if (info->frameSize <= 0 || info->numChannels <= 0 || info->sampleRate <= 0 || info->pChannelType == nullptr) {
        LogError("invalid stream info [%s], frame_size=%d channels=%d sample_rate=%d", name_.c_str(), info->frameSize,
                 info->numChannels, info->sampleRate);
        return true;
      }
      // The library was told the buffer's size, but a frame it claims is
      // larger would make the copy below read past the buffer's end.
      if (static_cast<int64_t>(info->frameSize) * info->numChannels > kOutputSamples) {
        LogError("decoded frame of %d samples x %d channels exceeds the output buffer of %d samples [%s]",
                 info->frameSize, info->numChannels, kOutputSamples, name_.c_str());
        return true;
      }
      const uint64_t layout = FdkChannelLayout(*info);
      if (layout == 0) return false;
      AVFrame* frame = AllocAudioFrame(info->frameSize, AV_SAMPLE_FMT_S16, layout, info->sampleRate);
      if (frame == nullptr) {
        LogError("failed to alloc output frame [%s]", name_.c_str());
        return false;
      }
      auto wrapper = std::make_shared<AVFrameWrapper>(frame, time_base_);
      frame->pts = raw->pts;
      uint8_t* source[] = {reinterpret_cast<uint8_t*>(output_.data())};
      const int copied = AvUtilApi().av_samples_copy(frame->extended_data, source, 0, 0, info->frameSize,
                                                     info->numChannels, AV_SAMPLE_FMT_S16);
      if (copied != 0) {
        LogError("failed to copy frame data, %d", copied);
        return false;
      }
      if (!WriteFrame(wrapper)) return false;
      raw->pts += AvUtilApi().av_rescale_q(info->frameSize, AVRational{1, info->sampleRate}, time_base_);
      ++decoded;
    }
    // A library that neither takes bytes nor gives frames would keep this
    // loop going forever on the same packet.
    if (remaining == before && decoded == 0) {
      LogError("failed to feed libfdk decoder [%s], %u bytes left", name_.c_str(), remaining);
      return true;
    }
  }
  return true;
}

LibFDK_AudioEncoder::LibFDK_AudioEncoder(std::shared_ptr<AudioPacketWriter> writer) : writer_(std::move(writer)) {}

LibFDK_AudioEncoder::~LibFDK_AudioEncoder() { Close(); }

void LibFDK_AudioEncoder::Close() {
  if (handle_ != nullptr) FdkCall<FdkAacEncClose>(FdkApi().aacEncClose)(&handle_);
  handle_ = nullptr;
}

bool LibFDK_AudioEncoder::Write(const AVFrameWrapperPtr& frame) {
  if (frame == nullptr || frame->frame == nullptr) return false;
  if (!open_ && !Open(frame->frame->sample_rate, GetFrameChannelMask(frame->frame))) return false;
  return FeedFrame(frame, static_cast<int32_t>(info_.frameLength), AV_SAMPLE_FMT_S16, time_base_);
}

bool LibFDK_AudioEncoder::Open(int32_t sample_rate, uint64_t channel_layout) {
  const int32_t channels = AvUtilApi().av_get_channel_layout_nb_channels(channel_layout);
  if (sample_rate <= 0 || channels <= 0) {
    LogError("failed to open libfdk audio encoder, sample_rate=%d channels=%d", sample_rate, channels);
    return false;
  }
  const AACENC_ERROR status =
      FdkCall<FdkAacEncOpen>(FdkApi().aacEncOpen)(&handle_, 0, static_cast<unsigned>(channels));
  if (status != AACENC_OK) {
    LogError("failed to open libfdk audio encoder, status=%d", status);
    handle_ = nullptr;
    return false;
  }
  // Every failure below is retried with the next frame from a fresh
  // handle, so the one opened here must not outlive the attempt.
  if (!Configure(sample_rate, channel_layout, channels)) {
    Close();
    return false;
  }
  open_ = true;
  return true;
}

bool LibFDK_AudioEncoder::Configure(int32_t sample_rate, uint64_t channel_layout, int32_t channels) {
  const FdkFunctions& api = FdkApi();
  const auto set = FdkCall<FdkAacEncoderSetParam>(api.aacEncoder_SetParam);
  AACENC_ERROR status = set(handle_, AACENC_TRANSMUX, TT_MP4_RAW);
  if (status != AACENC_OK) {
    LogError("failed to set transport type, status=%d", status);
    return false;
  }
  const int32_t object_type = GetFdkProfileParam(parameters_, 2);
  status = set(handle_, AACENC_AOT, static_cast<unsigned>(object_type));
  if (status != AACENC_OK) {
    LogError("failed to set audio object type, status=%d", status);
    return false;
  }
  const int32_t eld_sbr = GetParamIntInRange(parameters_, "eld_sbr", 0, 1, 0);
  if (object_type == kObjectTypeEld && eld_sbr == 1) {
    status = set(handle_, AACENC_SBR_MODE, 1);
    if (status != AACENC_OK) {
      LogError("failed to set sbr mode, status=%d", status);
      return false;
    }
  }
  const int32_t vbr = GetParamIntInRange(parameters_, "vbr", 1, 5, 0);
  if (vbr >= 1 && vbr <= 5) {
    status = set(handle_, AACENC_BITRATEMODE, static_cast<unsigned>(vbr));
    if (status != AACENC_OK) {
      LogError("failed to set vbr=%d, status=%d", vbr, status);
      return false;
    }
  } else {
    int32_t bit_rate = GetBitrateParam(parameters_, 0, 2147483647, -1);
    if (bit_rate < 1) {
      bit_rate = static_cast<int32_t>(static_cast<int64_t>(channels) * 96 * sample_rate / 44);
      if (object_type == kObjectTypeHe || object_type == kObjectTypeHeV2 || eld_sbr == 1) bit_rate /= 2;
    }
    status = set(handle_, AACENC_BITRATE, static_cast<unsigned>(bit_rate));
    if (status != AACENC_OK) {
      LogError("failed to set bitrate=%d, status=%d", bit_rate, status);
      return false;
    }
  }
  status = set(handle_, AACENC_SAMPLERATE, static_cast<unsigned>(sample_rate));
  if (status != AACENC_OK) {
    LogError("failed to set sample_rate=%d, status=%d", sample_rate, status);
    return false;
  }
  const int32_t mode = FdkChannelMode(channel_layout, channels);
  if (mode < 0) {
    LogError("unsupported channel_layout=%x", static_cast<unsigned>(channel_layout));
    return false;
  }
  status = set(handle_, AACENC_CHANNELMODE, static_cast<unsigned>(mode));
  if (status != AACENC_OK) {
    LogError("failed to set channel_mode=%d, status=%d", mode, status);
    return false;
  }
  status = set(handle_, AACENC_CHANNELORDER, 1);
  if (status != AACENC_OK) {
    LogError("failed to set wav channel order, status=%d", status);
    return false;
  }
  const int32_t afterburner = GetParamIntInRange(parameters_, "afterburner", 0, 1, 0);
  status = set(handle_, AACENC_AFTERBURNER, static_cast<unsigned>(afterburner));
  if (status != AACENC_OK) {
    LogError("failed to set afterburner=%d, status=%d", afterburner, status);
    return false;
  }
  const int32_t bandwidth = GetParamIntInRange(parameters_, "bw", 1, sample_rate / 2, 0);
  status = set(handle_, AACENC_BANDWIDTH, static_cast<unsigned>(bandwidth));
  if (status != AACENC_OK) {
    LogError("failed to set bandwidth=%d, status=%d", bandwidth, status);
    return false;
  }
  const int32_t signaling = GetParamIntInRange(parameters_, "signaling", 0, 2, 0);
  status = set(handle_, AACENC_SIGNALING_MODE, static_cast<unsigned>(signaling));
  if (status != AACENC_OK) {
    LogError("failed to set signaling_mode=%d, status=%d", signaling, status);
    return false;
  }
  status = FdkCall<FdkAacEncEncode>(api.aacEncEncode)(handle_, nullptr, nullptr, nullptr, nullptr);
  if (status != AACENC_OK) {
    LogError("failed to init the encoder, status=%d", status);
    return false;
  }
  info_ = AACENC_InfoStruct{};
  status = FdkCall<FdkAacEncInfo>(api.aacEncInfo)(handle_, &info_);
  if (status != AACENC_OK) {
    LogError("failed to get aac config, status=%d", status);
    return false;
  }
  if (info_.frameLength == 0 || info_.confSize > sizeof(info_.confBuf)) {
    LogError("failed to get aac config, frame_length=%u config_size=%u", info_.frameLength, info_.confSize);
    return false;
  }
  time_base_ = AVRational{1, sample_rate};
  writer_->SetTimeBase(time_base_);
  if (!writer_->SetAudioConfig(info_.confBuf, info_.confSize)) return false;
  writer_->SetAudioFormat(kAudioFormatAac);
  return true;
}

bool LibFDK_AudioEncoder::Encode(AVFrame* frame) {
  // Not drained: what the encoder still holds at the end is dropped.
  if (frame == nullptr || !open_) return true;
  const int32_t channels = GetFrameChannels(frame);
  pts_queue_.push_back(frame->pts);

  void* in_buffers[] = {frame->extended_data[0]};
  int in_ids[] = {IN_AUDIO_DATA};
  int in_sizes[] = {channels * frame->nb_samples * 2};
  int in_element_sizes[] = {2};
  const AACENC_BufDesc in{1, in_buffers, in_ids, in_sizes, in_element_sizes};
  AACENC_InArgs in_args{channels * frame->nb_samples, 0};

  auto packet = std::make_shared<AVPacketWrapper>();
  AVPacket* raw = packet->Get();
  InitPacket(raw, std::max(8192, channels * 768));
  if (raw->data == nullptr) {
    LogError("failed to alloc aac packet [%s]", name_.c_str());
    return false;
  }
  void* out_buffers[] = {raw->data};
  int out_ids[] = {OUT_BITSTREAM_DATA};
  int out_sizes[] = {raw->size};
  int out_element_sizes[] = {1};
  const AACENC_BufDesc out{1, out_buffers, out_ids, out_sizes, out_element_sizes};
  AACENC_OutArgs out_args{};

  const AACENC_ERROR status = FdkCall<FdkAacEncEncode>(FdkApi().aacEncEncode)(handle_, &in, &out, &in_args, &out_args);
  if (status != AACENC_OK) {
    LogError("failed to encoder frame, status=%d", status);
    return false;
  }
  if (out_args.numOutBytes <= 0) return true;
  if (out_args.numOutBytes > raw->size) {
    LogError("failed to encoder frame, %d bytes out of a %d-byte buffer", out_args.numOutBytes, raw->size);
    return false;
  }
  if (pts_queue_.empty()) {
    LogError("failed to get pts: pts queue is empty");
    return false;
  }
  raw->pts = raw->dts = pts_queue_.front();
  pts_queue_.pop_front();
  raw->size = out_args.numOutBytes;
  return writer_->WritePacket(packet);
}
