#pragma once
// One VOD transmux job and the server's queue of them. HTTP sessions (and
// the transmuxer threads themselves) reserve the target cache item, then
// queue a request through Server::PushTransmuxRequest; a "tmux" thread fills
// or cancels that item (transmuxer_thread.h).
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/s3_credentials.h"
#include "core/server/requests_queue.h"

struct DashSmilInfo;  // the entries of a SMIL set, prepared by VOD packaging

struct TransmuxerRequest {
  // Local path, or the cache key of a remote file when file_is_cache_key.
  std::string file;
  bool file_is_cache_key = false;
  // What to make: "playlist.m3u8", "chunk.m3u8", n_0_0_0.ts, v_3_1.mp4...
  std::string chunk_name;
  // The target item, reserved by the requester.
  std::string cache_item_key;
  int32_t video_index = 0;
  int32_t audio_index = 0;
  // Written with a "-" before every chunk URI of generated lists.
  std::string chunk_prefix;
  bool origin_is_https = false;
  S3Credentials s3_credentials;
  std::shared_ptr<DashSmilInfo> smil_info;
  std::string app;
  std::string stream;
  bool ads_enabled = false;
  // Made ahead of a viewer reading on, not asked for by one: it does not
  // make further chunks ahead itself.
  bool read_ahead = false;

  bool IsEmpty() const { return file.empty() && chunk_name.empty() && cache_item_key.empty(); }
};

using TransmuxerRequestPtr = std::shared_ptr<TransmuxerRequest>;
// transmuxer_threads x 2000 requests; refuses empty requests.
using TransmuxerQueue = RequestsQueue<TransmuxerRequestPtr>;
inline constexpr int64_t kTransmuxRequestsPerThread = 2000;
