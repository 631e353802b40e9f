#pragma once
// One MPEG-TS descriptor (tag, length and body) held as bytes. Always held by
// a shared pointer and never changed after construction, so readers on other
// threads may keep it as long as they like.
#include <cstdint>
#include <memory>

class Mpeg2tsDescriptor {
 public:
  // Copies the bytes; no storage when size is 0.
  Mpeg2tsDescriptor(const uint8_t* bytes, uint32_t size);

  const uint8_t* Data() const { return data_.get(); }
  uint32_t Size() const { return size_; }

  // True when it holds exactly these bytes (length included).
  bool Equals(const uint8_t* bytes, uint32_t size) const;
  bool Differs(const Mpeg2tsDescriptor& other) const { return !Equals(other.Data(), other.Size()); }

 private:
  std::shared_ptr<uint8_t[]> data_;
  uint32_t size_ = 0;
};

// The Opus extension descriptor of a PMT (7F 02 80 and a channel
// configuration code) from an OpusHead: the channel count for mapping family
// 0 with up to 2 channels (or a head too short to name its family), 0xFF
// otherwise and for a missing or cut head.
std::shared_ptr<Mpeg2tsDescriptor> MakeOpusMpeg2tsDescriptor(const uint8_t* head, uint32_t size);
