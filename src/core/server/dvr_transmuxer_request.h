#pragma once
// One item of DVR content to make (a media list, manifest, chunk, encrypted
// segment or preview) and the server's queue of them. An HTTP session
// reserves the target cache item and queues the request through
// Server::PushDvrRequest; a "dvrtmux" thread fills or cancels the item.
#include <cstdint>
#include <memory>
#include <string>

#include "core/server/requests_queue.h"

struct DvrTransmuxerRequest {
  // "app/stream" of the archive; the stream part may itself hold "/".
  std::string app_stream;
  // The requested file name; empty: the last segment of cache_item_key.
  std::string chunk_name;
  // The reserved item to fill.
  std::string cache_item_key;

  bool IsEmpty() const { return app_stream.empty() && chunk_name.empty() && cache_item_key.empty(); }
};

using DvrTransmuxerRequestPtr = std::shared_ptr<DvrTransmuxerRequest>;
// dvr_transmuxer_threads x 2000 requests.
using DvrTransmuxerQueue = RequestsQueue<DvrTransmuxerRequestPtr>;
inline constexpr int64_t kDvrRequestsPerThread = 2000;
