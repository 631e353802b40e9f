#pragma once
// Decoding timestamps from presentation timestamps that arrive reordered by
// at most depth frames (B-frames): the outputs never decrease and each is a
// presentation timestamp that has already arrived. The RTP receiver and the
// Matroska chunk builder use it.
#include <cstdint>
#include <vector>

class PtsReorderWindow {
 public:
  // Stores the depth and empties the window.
  void Reset(uint32_t depth);
  // Where a timestamp sequence starts: depth + 1 copies of timestamp.
  void Fill(uint64_t timestamp);
  // The smallest timestamp after taking in this one; false (out unchanged)
  // before the first Fill.
  bool PushAndGetMin(uint64_t timestamp, uint64_t& out);

  uint32_t Depth() const { return depth_; }

 private:
  uint32_t depth_ = 0;
  std::vector<uint64_t> window_;  // ascending; empty or depth + 1 long
};
