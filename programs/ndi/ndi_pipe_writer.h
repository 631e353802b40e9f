#pragma once
// The player's end of the server's NDI frame pipe (or a capture file): NDI
// frames go out as VideoFrame and AudioFrame messages with continuous
// timestamps. The FFmpeg frame of a message only borrows the NDI buffers;
// the pipe writer copies them into the socket once.
#include <cstdint>
#include <limits>
#include <string>

#include "programs/ndi/ndi_runtime.h"
#include "workers/named_pipe_writer.h"

class NDIPipeWriter : public NamedPipeWriter {
 public:
  // The NDI frame pipe of the worker id.
  explicit NDIPipeWriter(int32_t id);
  // A pipe name or, with OpenFile, a capture file path, used unchanged.
  explicit NDIPipeWriter(std::string name);
  virtual ~NDIPipeWriter();

  // False for an unsupported FourCC (logged), a failed allocation or write.
  bool WriteVideoFrame(const NdiVideoFrame& video);
  bool WriteAudioFrame(const NdiAudioFrameReceived& audio);
  bool WriteNoneFrame();

 private:
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  int64_t last_second_ = -1;
  int32_t last_sample_rate_ = -1;
  int32_t last_sample_count_ = 0;
  int64_t last_audio_source_time_ = kUnset;
  int64_t audio_pts_ = kUnset;
  AVRational last_frame_duration_{0, 0};
  int64_t last_video_source_time_ = kUnset;
  int64_t video_pts_ = kUnset;
};
