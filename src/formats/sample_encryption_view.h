#pragma once
// What the senc and saiz boxes read of a sample's encryption entry: its
// 8-byte IV, whether it has one, whether it carries subsample information,
// and the subsamples. The DRM code owns the entries (SampleEncryptionEntry,
// with its parser contexts); the boxes see them only through this view, so
// formats never depends on it.
//
// An entry type plugs in by offering
//   SampleEncryptionView GetEncryptionView() const;
// and keeping its subsamples as a contiguous CencSubsample array. A
// fragment's entries are then handed over as a SampleEncryptionList (any
// contiguous array or vector of them), read only while the boxes write.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Dash::ISOBMFF {

// clear_bytes never exceeds 65535 (written as 16 bits); the builders split
// longer clear runs.
struct CencSubsample {
  uint32_t clear_bytes = 0;
  uint32_t protected_bytes = 0;
};

struct SampleEncryptionView {
  const uint8_t* iv = nullptr;  // 8 bytes, read when iv_present
  bool iv_present = false;
  bool subsamples_present = false;
  const CencSubsample* subsamples = nullptr;
  uint32_t subsample_count = 0;  // at most 65535 (written as 16 bits)

  // The sample's auxiliary information in senc: 8 for the IV when present,
  // 2 when subsample information is present, 6 per subsample.
  uint32_t GetAuxInfoSize() const {
    return (iv_present ? 8 : 0) + (subsamples_present ? 2 : 0) + 6 * subsample_count;
  }
  SampleEncryptionView GetEncryptionView() const { return *this; }
};

// A read-only list over a caller's contiguous entries, whatever their type.
class SampleEncryptionList {
 public:
  SampleEncryptionList() = default;
  template <typename Entry>
  SampleEncryptionList(const Entry* entries, uint32_t count)
      : first_(entries), count_(count), stride_(sizeof(Entry)), view_(&ViewOf<Entry>) {}
  // A std::vector or std::array of entries.
  template <typename Range, typename = decltype(std::declval<const Range&>().data())>
  explicit SampleEncryptionList(const Range& entries)
      : SampleEncryptionList(entries.data(), static_cast<uint32_t>(entries.size())) {}

  uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  SampleEncryptionView operator[](uint32_t i) const {
    return view_(static_cast<const unsigned char*>(first_) + static_cast<size_t>(i) * stride_);
  }

  // Sum of the entries' auxiliary information sizes.
  uint64_t GetTotalAuxInfoSize() const;
  // True, with that size, when every entry has the same auxiliary size (also
  // for an empty list, with 0).
  bool GetUniformAuxInfoSize(uint32_t& size) const;

 private:
  template <typename Entry>
  static SampleEncryptionView ViewOf(const void* entry) {
    return static_cast<const Entry*>(entry)->GetEncryptionView();
  }

  const void* first_ = nullptr;
  uint32_t count_ = 0;
  size_t stride_ = 0;
  SampleEncryptionView (*view_)(const void*) = nullptr;
};

}  // namespace Dash::ISOBMFF
