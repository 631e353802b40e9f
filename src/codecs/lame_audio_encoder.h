#pragma once
// MP3 through LAME, reached through the run-time loaded LibMp3Lame table
// (only when IsLameAvailable). Every packet is exactly one MPEG audio frame,
// time-stamped with the oldest input frame LAME has not answered yet.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "codecs/audio_encoder.h"
#include "codecs/codec_adapters.h"
#include "core/base/socket_buffer.h"

struct lame_global_struct;

// The first pair whose text equals the parameter's value exactly, else the
// default (also when the parameter is absent).
struct ParamTableEntry {
  const char* text;
  int32_t value;
};
int32_t GetParamFromTable(const ParameterMap& map, const std::string& key, const ParamTableEntry* table,
                          size_t table_size, int32_t default_value);
// "vbr_mode" by name only (a number is no name): 0..4, else the default.
int32_t GetLameVbrModeParam(const ParameterMap& map, int32_t default_value);
// "preset": digits only read as an ABR rate of 8..320 kbit/s, else one of
// LAME's preset names (case-sensitive); anything else the default.
int32_t GetLamePresetParam(const ParameterMap& map, int32_t default_value);

class LameAudioEncoder : public AudioEncoder {
 public:
  explicit LameAudioEncoder(std::shared_ptr<AudioPacketWriter> writer);
  ~LameAudioEncoder() override;

  bool Write(const AVFrameWrapperPtr& frame) override;
  bool Encode(AVFrame* frame) override;

  bool IsOpen() const { return open_; }
  // The LAME state, for checks of the settings it was opened with.
  lame_global_struct* GetHandle() const { return lame_; }

 private:
  bool Open(int32_t sample_rate, uint64_t channel_layout);

  std::shared_ptr<AudioPacketWriter> writer_;
  bool open_ = false;
  lame_global_struct* lame_ = nullptr;
  AVRational time_base_{0, 0};
  int32_t frame_size_ = 0;
  int32_t max_output_ = 0;
  SocketBuffer output_{1024, 0x100000};
  int32_t current_frame_length_ = 0;
  std::deque<int64_t> pts_queue_;
};
