#pragma once
// A stand-in for the live chunk store as the per-viewer lists see it:
// 2-s chunks named and numbered like the store's, stream time from 1 s.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/live/session_chunklists.h"

namespace test {

struct Chunk {
  uint64_t sequence = 0;
  uint64_t start = 0;
  DecimalSeconds duration;
  std::string name;
  std::string key_uri;
  bool discontinuity_after = false;
  ProgramDateTime date;
  SpliceCommandList commands;
  std::shared_ptr<LiveChunkAdNotes> notes;
};

// Chunks of 2 s, numbered from first, stream time from start_ms.
class FakeChunkStore final : public ISessionChunkSource {
 public:
  void Fill(uint64_t first, uint64_t count, const std::string& key_uri = std::string()) {
    chunks_.clear();
    for (uint64_t s = first; s < first + count; ++s) Add(s, key_uri);
  }
  void Add(uint64_t sequence, const std::string& key_uri = std::string()) {
    Chunk chunk;
    chunk.sequence = sequence;
    chunk.start = 1000 + sequence * 2000;
    chunk.duration.Set(2, 0);
    chunk.name = "l_" + std::to_string(chunk.start) + "_" + std::to_string(sequence) + ".ts";
    chunk.key_uri = key_uri;
    chunks_.push_back(std::move(chunk));
  }
  // The newest chunk, to give it SCTE-35 commands.
  Chunk& Newest() { return chunks_.back(); }
  void DropOldest(size_t n) { chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<long>(n)); }

  uint64_t GetMediaSequence() const override { return chunks_.empty() ? 0 : chunks_.front().sequence; }
  uint64_t GetNextSequence() const override { return chunks_.empty() ? 0 : chunks_.back().sequence + 1; }
  uint32_t GetStoreIndex() const override { return 1; }
  size_t GetSlotCount() const override { return chunks_.size(); }
  bool GetChunk(size_t i, SessionChunkView& out) override {
    Chunk& chunk = chunks_[i];
    out.sequence = chunk.sequence;
    out.start = chunk.start;
    out.duration = &chunk.duration;
    out.name = &chunk.name;
    out.key_uri = &chunk.key_uri;
    out.discontinuity_after = chunk.discontinuity_after;
    out.date = &chunk.date;
    out.commands = &chunk.commands;
    out.notes = &chunk.notes;
    return true;
  }

 private:
  std::vector<Chunk> chunks_;
};

}  // namespace test
