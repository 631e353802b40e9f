#pragma once
// AAC decoding and encoding through fdk-aac, reached through the run-time
// loaded LibFDK table (only when IsFdkAvailable). Both adapters open on
// their first packet or frame and are driven by one thread each.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "codecs/audio_encoder.h"
#include "codecs/codec_adapters.h"
#include "codecs/fdk_aac_api.h"

// "profile" by exact name: aac_low 2, aac_he 5, aac_he_v2 29, aac_ld 23,
// aac_eld 39; anything else the default.
int32_t GetFdkProfileParam(const ParameterMap& map, int32_t default_value);
// The FFmpeg channel mask of the channel types the stream information
// lists; 0, after an error line, when the combination has no mask.
uint64_t FdkChannelLayout(const CStreamInfo& info);
// fdk-aac's channel mode for a layout: 0x63F is 7.1 (33), otherwise 1..6
// channels give their count and 8 gives 34; -1 for any other count.
int32_t FdkChannelMode(uint64_t channel_layout, int32_t channels);

class LibFDK_AudioDecoder : public AudioDecoder {
 public:
  // One decoded frame of all channels interleaved must fit here.
  static constexpr int32_t kOutputSamples = 16384;

  LibFDK_AudioDecoder();
  ~LibFDK_AudioDecoder() override;
  LibFDK_AudioDecoder(const LibFDK_AudioDecoder&) = delete;
  LibFDK_AudioDecoder& operator=(const LibFDK_AudioDecoder&) = delete;

  // Decodes every frame of the packet; the packet's pts is advanced in
  // place by the duration of each frame it yields.
  bool WritePacket(const AVPacketWrapperPtr& packet) override;

  bool IsOpen() const { return open_; }

 private:
  bool Open();

  bool open_ = false;
  HANDLE_AACDECODER handle_ = nullptr;
  std::vector<int16_t> output_;
};

class LibFDK_AudioEncoder : public AudioEncoder {
 public:
  explicit LibFDK_AudioEncoder(std::shared_ptr<AudioPacketWriter> writer);
  ~LibFDK_AudioEncoder() override;

  bool Write(const AVFrameWrapperPtr& frame) override;
  bool Encode(AVFrame* frame) override;

  bool IsOpen() const { return open_; }

 private:
  bool Open(int32_t sample_rate, uint64_t channel_layout);
  bool Configure(int32_t sample_rate, uint64_t channel_layout, int32_t channels);
  void Close();

  std::shared_ptr<AudioPacketWriter> writer_;
  bool open_ = false;
  HANDLE_AACENCODER handle_ = nullptr;
  AACENC_InfoStruct info_{};
  std::deque<int64_t> pts_queue_;
  AVRational time_base_{0, 0};
};
