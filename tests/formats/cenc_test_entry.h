#pragma once
// A stand-in for the DRM code's sample encryption entry: what the senc and
// saiz boxes read of it, behind the same view. Header-only.
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/sample_encryption_view.h"

namespace test {

struct TestEncryptionEntry {
  uint8_t iv[8] = {};
  bool iv_present = false;
  bool subsamples_present = false;
  std::vector<Dash::ISOBMFF::CencSubsample> subsamples;

  void SetIv(const uint8_t* block) {
    std::memcpy(iv, block, sizeof(iv));
    iv_present = true;
  }
  Dash::ISOBMFF::SampleEncryptionView GetEncryptionView() const {
    Dash::ISOBMFF::SampleEncryptionView view;
    view.iv = iv;
    view.iv_present = iv_present;
    view.subsamples_present = subsamples_present;
    view.subsamples = subsamples.data();
    view.subsample_count = static_cast<uint32_t>(subsamples.size());
    return view;
  }
};

}  // namespace test
