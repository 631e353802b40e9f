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
