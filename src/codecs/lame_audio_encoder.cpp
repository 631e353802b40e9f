#include "codecs/lame_audio_encoder.h"

#include <cstring>
#include <utility>

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "core/base/logger.h"
#include "formats/audio_frames.h"

namespace {

constexpr ParamTableEntry kVbrModes[] = {
    {"vbr_off", 0}, {"vbr_mt", 1}, {"vbr_rh", 2}, {"vbr_abr", 3}, {"vbr_mtrh", 4}, {"vbr_default", 4},
};

constexpr ParamTableEntry kPresets[] = {
    {"r3mix", 1000},  {"standard", 1001}, {"extreme", 1002}, {"insane", 1003}, {"standard_fast", 1004},
    {"extreme_fast", 1005}, {"medium", 1006}, {"medium_fast", 1007}, {"v9", 410}, {"v8", 420},
    {"v7", 430},      {"v6", 440},        {"v5", 450},       {"v4", 460},      {"v3", 470},
    {"v2", 480},      {"v1", 490},        {"v0", 500},       {"vbr_10", 410},  {"vbr_20", 420},
    {"vbr_30", 430},  {"vbr_40", 440},    {"vbr_50", 450},   {"vbr_60", 460},  {"vbr_70", 470},
    {"vbr_80", 480},  {"vbr_90", 490},    {"vbr_100", 500},
};

}  // namespace

int32_t GetParamFromTable(const ParameterMap& map, const std::string& key, const ParamTableEntry* table,
                          size_t table_size, int32_t default_value) {
  const auto found = map.find(key);
  if (found == map.end()) return default_value;
  for (size_t i = 0; i < table_size; ++i) {
    if (found->second == table[i].text) return table[i].value;
  }
  return default_value;
}

int32_t GetLameVbrModeParam(const ParameterMap& map, int32_t default_value) {
  return GetParamFromTable(map, "vbr_mode", kVbrModes, std::size(kVbrModes), default_value);
}

int32_t GetLamePresetParam(const ParameterMap& map, int32_t default_value) {
  const auto found = map.find("preset");
  if (found == map.end()) return default_value;
  const std::string& text = found->second;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    return GetParamIntInRange(map, "preset", 8, 320, default_value);
  }
  return GetParamFromTable(map, "preset", kPresets, std::size(kPresets), default_value);
}

LameAudioEncoder::LameAudioEncoder(std::shared_ptr<AudioPacketWriter> writer) : writer_(std::move(writer)) {}

LameAudioEncoder::~LameAudioEncoder() {
  if (lame_ != nullptr) Mp3LameApi().lame_close(lame_);
}

bool LameAudioEncoder::Write(const AVFrameWrapperPtr& frame) {
  if (frame == nullptr || frame->frame == nullptr) return false;
  if (!open_ && !Open(frame->frame->sample_rate, GetFrameChannelMask(frame->frame))) return false;
  return FeedFrame(frame, frame_size_, AV_SAMPLE_FMT_S16P, time_base_);
}

bool LameAudioEncoder::Open(int32_t sample_rate, uint64_t channel_layout) {
  const Mp3LameFunctions& api = Mp3LameApi();
  // A failed attempt leaves nothing behind; the next frame starts afresh.
  if (lame_ != nullptr) {
    api.lame_close(lame_);
    lame_ = nullptr;
  }
  lame_ = api.lame_init();
  if (lame_ == nullptr) {
    LogError("failed to init lame audio encoder");
    return false;
  }
  const int channels = AvUtilApi().av_get_channel_layout_nb_channels(channel_layout);
  int status = api.lame_set_num_channels(lame_, channels);
  if (status != 0) {
    LogError("failed to set num channels=%d, status=%d", channels, status);
    return false;
  }
  MPEG_mode mode = MONO;
  if (channels > 1) mode = GetParamInt(parameters_, "joint_stereo", 0) != 0 ? JOINT_STEREO : STEREO;
  status = api.lame_set_mode(lame_, mode);
  if (status != 0) {
    LogError("failed to set mode, status=%d", status);
    return false;
  }
  status = api.lame_set_in_samplerate(lame_, sample_rate);
  if (status != 0) {
    LogError("failed to set input sample_rate=%d, status=%d", sample_rate, status);
    return false;
  }
  // Same rate out as in: LAME never resamples here.
  status = api.lame_set_out_samplerate(lame_, sample_rate);
  if (status != 0) {
    LogError("failed to set output sample_rate=%d, status=%d", sample_rate, status);
    return false;
  }
  const int32_t preset = GetLamePresetParam(parameters_, -1);
  if (preset != -1) {
    status = api.lame_set_preset(lame_, preset);
    // LAME answers some valid presets with their own code; only -1 is a refusal.
    if (status == -1) {
      LogError("failed to set preset=%d, status=%d", preset, status);
      return false;
    }
  }
  const int32_t quality = GetParamIntInRange(parameters_, "quality", 0, 9, -1);
  if (quality != -1) {
    status = api.lame_set_quality(lame_, quality);
    if (status != 0) {
      LogError("failed to set quality=%d, status=%d", quality, status);
      return false;
    }
  }
  const int32_t bit_rate = GetBitrateParam(parameters_, 0, 2147483647, 0);
  if (bit_rate > 0) {
    status = api.lame_set_brate(lame_, bit_rate / 1000);
    if (status != 0) {
      LogError("failed to set bitrate=%d, status=%d", bit_rate, status);
      return false;
    }
  }
  const int32_t vbr_mode = GetLameVbrModeParam(parameters_, 0);
  if (vbr_mode != 0) {
    status = api.lame_set_VBR(lame_, static_cast<vbr_mode_e>(vbr_mode));
    if (status != 0) {
      LogError("failed to set vbr_mode=%d, status=%d", vbr_mode, status);
      return false;
    }
  }
  const int32_t vbr_quality = GetParamIntInRange(parameters_, "vbr_quality", 0, 10, -1);
  if (vbr_quality != -1) {
    status = api.lame_set_VBR_quality(lame_, static_cast<float>(vbr_quality));
    if (status != 0) {
      LogError("failed to set vbr_quality=%d, status=%d", vbr_quality, status);
      return false;
    }
  }
  struct RateSetting {
    const char* key;
    int (*set)(lame_global_flags*, int);
    const char* message;
  };
  const RateSetting rate_settings[] = {
      {"vbr_mean_bitrate_kbps", api.lame_set_VBR_mean_bitrate_kbps, "failed to set vbr_mean_bitrate_kbps=%d, status=%d"},
      {"vbr_min_bitrate_kbps", api.lame_set_VBR_min_bitrate_kbps, "failed to set vbr_min_bitrate_kbps=%d, status=%d"},
      {"vbr_max_bitrate_kbps", api.lame_set_VBR_max_bitrate_kbps, "failed to set vbr_max_bitrate_kbps=%d, status=%d"},
      {"vbr_hard_min", api.lame_set_VBR_hard_min, "failed to set vbr_hard_min=%d, status=%d"},
  };
  for (const RateSetting& setting : rate_settings) {
    const int32_t value = GetParamIntInRange(parameters_, setting.key, 0, 2147483647, 0);
    if (value <= 0) continue;
    status = setting.set(lame_, value);
    if (status != 0) {
      LogError(setting.message, value, status);
      return false;
    }
  }
  // The bit reservoir lets a frame borrow bytes from earlier ones, which a
  // player joining mid-stream cannot decode; it stays off unless asked for.
  const int32_t reservoir = GetParamIntInRange(parameters_, "reservoir", 0, 1, 0);
  status = api.lame_set_disable_reservoir(lame_, 1 - reservoir);
  if (status != 0) {
    LogError("failed to set reservoir=%d, status=%d", reservoir, status);
    return false;
  }
  status = api.lame_init_params(lame_);
  if (status != 0) {
    LogError("failed to set lame init params, status=%d", status);
    return false;
  }
  frame_size_ = api.lame_get_framesize(lame_);
  max_output_ = frame_size_ * 2 + frame_size_ / 4 + 8200;
  time_base_ = AVRational{1, sample_rate};
  writer_->SetTimeBase(time_base_);
  writer_->SetSampleRate(sample_rate);
  writer_->SetAudioFormat(kAudioFormatMp3);
  open_ = true;
  return true;
}

bool LameAudioEncoder::Encode(AVFrame* frame) {
  // LAME is not drained: the frames inside it at the end are dropped.
  if (frame == nullptr || !open_) return true;
  const uint64_t needed = static_cast<uint64_t>(output_.Size()) + static_cast<uint64_t>(max_output_);
  if (!output_.Reserve(needed)) {
    LogError("failed to alloc encode buffer, size=%d", static_cast<int>(needed));
    return false;
  }
  pts_queue_.push_back(frame->pts);
  const auto* left = reinterpret_cast<const short*>(frame->extended_data[0]);
  // A mono frame has one plane; LAME reads only the left one then.
  const auto* right = GetFrameChannels(frame) > 1 ? reinterpret_cast<const short*>(frame->extended_data[1]) : left;
  const uint32_t free_space = output_.Capacity() - output_.Size();
  const int n = Mp3LameApi().lame_encode_buffer(lame_, left, right, frame->nb_samples, output_.Data() + output_.Size(),
                                                static_cast<int>(free_space));
  if (n < 0) {
    LogError("failed to encode audio, status=%d", n);
    return false;
  }
  output_.SetSize(output_.Size() + static_cast<uint32_t>(n));

  if (current_frame_length_ == 0) {
    if (output_.Size() < 3) return true;
    uint32_t frame_bytes = 0;
    uint32_t duration = 0;
    if (!MpegAudioParseFrame(output_.Data(), output_.Size(), frame_bytes, duration) || frame_bytes == 0) {
      LogError("failed to parse mpa frame");
      return false;
    }
    const int64_t samples = AvUtilApi().av_rescale_q(duration, AVRational{1, 90000}, time_base_);
    if (samples != frame_size_) {
      LogError("failed to get pts, frame_size=%d mpa_sample_count=%d", frame_size_, static_cast<int>(samples));
      return false;
    }
    current_frame_length_ = static_cast<int32_t>(frame_bytes);
  }
  if (output_.Size() < static_cast<uint32_t>(current_frame_length_)) return true;

  auto packet = std::make_shared<AVPacketWrapper>();
  if (pts_queue_.empty()) {
    LogError("failed to get pts: pts queue is empty");
    return false;
  }
  AVPacket* raw = packet->Get();
  raw->pts = raw->dts = pts_queue_.front();
  pts_queue_.pop_front();
  // Points into the buffer: the writer copies what it keeps during the call.
  raw->data = output_.Data();
  raw->size = current_frame_length_;
  const bool written = writer_->WritePacket(packet);
  raw->data = nullptr;
  raw->size = 0;
  if (!written) return false;
  output_.Consume(static_cast<uint64_t>(current_frame_length_));
  current_frame_length_ = 0;
  return true;
}
