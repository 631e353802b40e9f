#pragma once
// JPEG thumbnail jobs for the transcoder's thumbnail threads ("thumbtmux"):
// live packagers queue a key frame with its decoder configuration, the DVR
// writer a stored segment. The queue refuses every request until the
// transcoder has started its threads and opened it.
#include <cstdint>
#include <memory>
#include <string>

#include "core/server/requests_queue.h"

// A finished DVR thumbnail, handed back to the writer that asked for it.
struct ThumbnailResult {
  uint32_t period = 0;
  uint64_t start_time = 0;  // the video segment's, in video ticks
  std::shared_ptr<uint8_t[]> jpg;  // none when no picture could be made
  uint32_t jpg_size = 0;
};
using ThumbnailResultsQueue = RequestsQueue<std::shared_ptr<ThumbnailResult>>;

struct ThumbnailRequest {
  std::string app;
  std::string stream;
  // DVR requests: where the stored segments lie.
  uint32_t period = 0;
  uint64_t start_time = 0;
  std::string init_path;
  uint64_t init_size = 0;
  uint64_t init_offset = 0;
  std::string segment_path;
  uint64_t segment_size = 0;
  uint64_t segment_offset = 0;
  // Live requests: the MPEG-TS video stream type (0x1B H.264, 0x24 H.265;
  // 0 marks a DVR request), the decoder configuration record and the key
  // frame (length-prefixed NAL units), each a copy.
  uint8_t codec = 0;
  std::shared_ptr<uint8_t[]> config;
  uint32_t config_size = 0;
  std::shared_ptr<uint8_t[]> frame;
  uint32_t frame_size = 0;
  // Requested picture size; 0 = derived from the picture.
  uint32_t width = 0;
  uint32_t height = 0;
  // DVR requests: the writer's queue the finished picture goes to.
  std::shared_ptr<ThumbnailResultsQueue> dvr_results;
};

class ThumbnailRequestsQueue final : public GatedRequestsQueue<std::shared_ptr<ThumbnailRequest>> {
 public:
  using GatedRequestsQueue::GatedRequestsQueue;
  // Live packagers build no request while this is false.
  bool IsEnabled() const { return IsAccepting(); }
};

// thumbnail_transmuxer_threads x 200.
inline constexpr int64_t kThumbnailRequestsPerThread = 200;
