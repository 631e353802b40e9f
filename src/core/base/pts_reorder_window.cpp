#include "core/base/pts_reorder_window.h"

#include <cstddef>
#include <utility>

void PtsReorderWindow::Reset(uint32_t depth) {
  depth_ = depth;
  window_.clear();
}

void PtsReorderWindow::Fill(uint64_t timestamp) {
  window_.assign(static_cast<size_t>(depth_) + 1, timestamp);
}

uint64_t PtsReorderWindow::Start(uint64_t timestamp, uint64_t step) {
  window_.resize(static_cast<size_t>(depth_) + 1);
  for (size_t i = 0; i <= depth_; ++i) window_[i] = timestamp - (depth_ - i) * step;
  return window_[0];
}

bool PtsReorderWindow::PushAndGetMin(uint64_t timestamp, uint64_t& out) {
  if (window_.empty()) return false;
  // The smallest entry leaves; one bubbling pass puts the new one in place
  // because the rest is sorted.
  window_[0] = timestamp;
  for (size_t i = 0; i + 1 < window_.size(); ++i) {
    if (window_[i + 1] < window_[i]) std::swap(window_[i], window_[i + 1]);
  }
  out = window_[0];
  return true;
}
