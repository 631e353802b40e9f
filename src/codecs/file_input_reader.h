#pragma once
// A scenario input read from a media file instead of a live stream. One
// stream of the file is handed out for ever: at the end the file starts
// again, and a single picture is handed out again and again. Every packet
// is re-timed on the reader's own clock so that the decoder sees one
// continuous timeline across the loops; the decoder thread paces its reads
// against wall time through GetPositionMs / SetPositionMs.
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/codec_frames.h"

struct AVFormatContext;
struct AVStream;

class FileInputReader {
 public:
  // media_type: AVMEDIA_TYPE_VIDEO or AVMEDIA_TYPE_AUDIO; stream_number
  // counts the file's streams of that type from 0; still_image_rate is the
  // frame rate for still images (below 1: 25).
  FileInputReader(std::string file_name, int32_t media_type, int32_t stream_number, int32_t still_image_rate);
  ~FileInputReader();
  FileInputReader(const FileInputReader&) = delete;
  FileInputReader& operator=(const FileInputReader&) = delete;

  bool Open();
  bool GetCodecId(AVCodecID& codec_id);
  bool GetExtradata(std::vector<uint8_t>& extradata);
  bool GetTimeBase(AVRational& time_base);
  // The next packet of the chosen stream, dts on the reader's clock.
  bool ReadPacket(AVPacketWrapperPtr& packet);
  int64_t GetPositionMs() const;
  void SetPositionMs(int64_t milliseconds);

  // After opening: the rate in use for a still image, -1 for anything else.
  int32_t GetStillImageRate() const { return still_image_rate_; }

 private:
  bool EnsureOpen();
  const AVStream* ChosenStream() const;

  std::string file_name_;
  int32_t media_type_;
  int32_t stream_number_;
  int32_t stream_index_ = -1;
  int32_t still_image_rate_;
  AVFormatContext* format_ = nullptr;
  int64_t clock_ = 0;
  AVPacketWrapperPtr still_packet_;
  AVRational time_base_{1, 1000};
  // A file without the wanted stream fails every later call without
  // reopening it.
  bool no_stream_ = false;
};

// MJPEG, BMP, TIFF, PNG and GIF: counted in frames of 1/rate.
bool IsStillImageCodec(AVCodecID codec_id);
