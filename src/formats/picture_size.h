#pragma once
// The picture size of a parameter set after cropping. Coded sizes and crop
// offsets come from unbounded Exp-Golomb values, so the arithmetic is 64-bit
// and the result must fit the 16-bit fields of sample entries.
#include <cstdint>

inline constexpr uint64_t kMaxPictureDimension = 65535;

// False when the crop reaches or exceeds the coded size or the result is
// above kMaxPictureDimension.
inline bool CroppedPictureSize(uint64_t coded, uint64_t crop, uint32_t& result) {
  if (crop >= coded || coded - crop > kMaxPictureDimension) return false;
  result = static_cast<uint32_t>(coded - crop);
  return true;
}
