#pragma once
// The stream registry keeps its observers for the life of the process and
// cannot drop one, so a manager registered by a test must outlive every
// test: it is held by a list that is never destroyed (and so stays
// reachable for the leak checker too).
#include <memory>
#include <vector>

#include "core/live/rtmp_stream_buffer_registry.h"
#include "transcoder/settings/transcoder_manager.h"

inline TranscoderManager* NewRegisteredManager() {
  static auto* kept = new std::vector<std::unique_ptr<TranscoderManager>>;
  kept->push_back(std::make_unique<TranscoderManager>());
  RtmpStreamBufferRegistry::Instance().AddObserver(kept->back().get());
  return kept->back().get();
}
