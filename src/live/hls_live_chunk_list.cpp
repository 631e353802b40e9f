#include "live/hls_live_chunk_list.h"

#include "core/base/config.h"

HlsLiveChunkList::HlsLiveChunkList(uint64_t chunk_count, uint32_t chunk_duration, uint32_t part_duration)
    : store_(chunk_count, GetConfig().GetLiveChunksFastCleanupEnabled(), 0),
      chunk_duration_(chunk_duration),
      part_duration_(part_duration) {}

void HlsLiveChunkList::SetAudioCodec(const std::string& codec) {
  audio_codec_ = codec;
  text_valid_ = false;
}

void HlsLiveChunkList::SetVideoCodec(const std::string& codec) {
  video_codec_ = codec;
  text_valid_ = false;
}

void HlsLiveChunkList::SetAttribute(const std::string& name, const std::string& value) {
  attributes_[name] = value;
  text_valid_ = false;
}

std::string HlsLiveChunkList::GetAttribute(const std::string& name) const {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? std::string() : it->second;
}

void HlsLiveChunkList::SetInitialSequence(uint64_t sequence) {
  sequence_ = sequence;
  store_.SetInitialSequence(sequence);
}

int HlsLiveChunkList::WriteChunklist(std::ostream&, uint64_t&, bool) const { return 2; }

int HlsLiveChunkList::WriteLowLatencyChunklist(std::ostream&, const std::string&) const { return 2; }
