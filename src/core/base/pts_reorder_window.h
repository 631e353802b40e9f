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
  // Where a timestamp sequence starts, with decode times that strictly
  // increase from the first frame on: the window holds timestamp and the
  // depth values below it, step apart; the smallest is the first frame's
  // decode time (returned). The caller keeps depth * step <= timestamp.
  uint64_t Start(uint64_t timestamp, uint64_t step);
  bool Started() const { return !window_.empty(); }
  // The smallest timestamp after taking in this one; false (out unchanged)
  // before the first Fill.
  bool PushAndGetMin(uint64_t timestamp, uint64_t& out);

  uint32_t Depth() const { return depth_; }

 private:
  uint32_t depth_ = 0;
  std::vector<uint64_t> window_;  // ascending; empty or depth + 1 long
};
