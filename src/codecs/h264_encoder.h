#pragma once
// H.264 with x264, in process. Opens on the first frame with the settings of
// the output's parameters and of that frame, writes the time base and an
// avcC record, then one packet of 4-byte length-prefixed units per picture.
// CEA-708 captions from the frames' A53 side data and a pic_timing
// timecode from their SEI timecode item go into the pictures as extra SEI.
#include <stdint.h>
#include <x264.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_adapters.h"
#include "formats/avc_config.h"

class H264Encoder : public VideoEncoder {
 public:
  explicit H264Encoder(std::shared_ptr<AvcPacketWriter> writer);
  ~H264Encoder() override;

  void SetParameters(const ParameterMap& parameters) override;
  bool Encode(const AVFrameWrapperPtr& frame, bool force_key_frame, int64_t pts) override;
  void EnableCea708() override { cea708_ = true; }
  void EnableSeiTimecodes() override { sei_timecodes_ = true; }
  bool AcceptsFrame(const AVFrameWrapperPtr& frame) override;
  bool Flush() override;
  int32_t GetWidth() override { return open_width_; }
  int32_t GetHeight() override { return open_height_; }

  bool Open(int32_t width, int32_t height, AVRational frame_duration, int32_t pixel_format, const int32_t colour[3]);
  bool FillParams(x264_param_t& param, int32_t width, int32_t height, AVRational frame_duration,
                  int32_t pixel_format, const int32_t colour[3]);
  bool EncodePicture(x264_picture_t* picture);
  void FreeExtraSei();

  bool IsOpen() const { return open_; }
  AVRational GetTimeBase() const { return time_base_; }
  // The preset, tune and x264 parameters as the last opening handed them to
  // the library (keys in order), for checks of what reached x264.
  const std::vector<std::string>& GetAppliedParameters() const { return applied_; }
  // Test seam: every opening fails right after the library instance exists.
  void FailOpeningAfterLibraryOpenForTesting(bool fail) { fail_after_library_open_ = fail; }

 private:
  bool AddCaptions(const AVFrame* frame);
  bool AddTimecode(int64_t timecode, AVRational frame_duration);
  // Leaves one pic_timing SEI in a packet that carries ours: ours, with
  // x264's delays. Points data/size at the reused buffer when it changed.
  bool MergePicTiming(const uint8_t*& data, uint32_t& size);

  x264_picture_t picture_{};
  x264_picture_t output_picture_{};
  x264_t* encoder_ = nullptr;
  std::shared_ptr<AvcPacketWriter> writer_;
  bool open_ = false;
  AVRational time_base_{1, 90000};
  std::string preset_;
  std::string tune_;
  std::string profile_;
  AVPacketWrapperPtr packet_;
  ParameterMap x264_parameters_;
  bool cea708_ = false;
  bool sei_timecodes_ = false;
  int32_t open_width_ = 0;
  int32_t open_height_ = 0;
  int32_t open_colour_[3] = {2, 2, 2};

  AvcSpsInfo sps_info_;
  std::vector<uint8_t> merged_;
  std::vector<uint8_t> scratch_;
  std::vector<std::string> applied_;
  bool fail_after_library_open_ = false;
};

// Threads for x264 when the parameters name none: 3/2 per processor (1 with
// sliced threads), at most one per two macroblock rows (four when sliced),
// at least 1 and at most limit. The second form takes the processor count.
int32_t ComputeX264Threads(const x264_param_t& param, int32_t limit);
int32_t ComputeX264Threads(const x264_param_t& param, int32_t limit, int32_t cpu_count);
