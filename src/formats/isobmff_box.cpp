#include "formats/isobmff_box.h"

namespace Dash::ISOBMFF {

uint32_t Box::Write(uint8_t* out) {
  Put32(out + 4, type_);
  WritePayload(out + kBoxHeaderSize);
  // The payload has counted itself already; + 4 for this size field, which
  // the same Put32 then counts.
  Put32(out, size_ + 4);
  return size_;
}

uint32_t FullBox::Write(uint8_t* out) {
  Put32(out + 4, GetType());
  out[8] = version_;
  out[9] = flags_[0];
  out[10] = flags_[1];
  out[11] = flags_[2];
  AddSize(4);
  WritePayload(out + kFullBoxHeaderSize);
  Put32(out, GetCurrentSize() + 4);
  return GetCurrentSize();
}

BaseType::BaseType(uint32_t type, uint32_t major_brand, const uint32_t* brands, uint32_t count)
    : Box(type), major_brand_(major_brand), count_(count < kMaxBrands ? count : kMaxBrands) {
  for (uint32_t i = 0; i < count_; ++i) brands_[i] = brands[i];
}

uint32_t BaseType::WritePayload(uint8_t* out) {
  Put32(out, major_brand_);
  Put32(out + 4, 0);
  for (uint32_t i = 0; i < count_; ++i) Put32(out + 8 + 4 * i, brands_[i]);
  return 8 + 4 * count_;
}

uint32_t Mdat::WritePayload(uint8_t*) { return offset_ - 8; }

}  // namespace Dash::ISOBMFF
