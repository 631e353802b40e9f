#pragma once
// The bytes a live stream writes in front of every MPEG-TS video key frame
// (an access unit delimiter and the parameter sets, in Annex B form), with
// the version the codec setup gave it. Immutable and shared: a frame that
// waits in an interleaving queue keeps the header of its own time.
#include <cstdint>
#include <cstring>
#include <memory>

// An access unit delimiter (primary_pic_type 7) and the start code of the
// next NAL unit: what an H.264 key frame opens with when the stream has no
// usable parameter sets.
inline constexpr uint8_t kDefaultMpeg2tsAvcHeader[10] = {0x00, 0x00, 0x00, 0x01, 0x09,
                                                         0xF0, 0x00, 0x00, 0x00, 0x01};
inline constexpr uint8_t kAnnexBStartCode[4] = {0x00, 0x00, 0x00, 0x01};

class Mpeg2tsVideoHeader {
 public:
  // nal_length_size: of the access units coded with these parameter sets.
  Mpeg2tsVideoHeader(const uint8_t* bytes, uint32_t size, uint32_t version, uint8_t nal_length_size = 4)
      : data_(size > 0 ? new uint8_t[size] : nullptr), size_(size), version_(version),
        nal_length_size_(nal_length_size) {
    if (size > 0) std::memcpy(data_.get(), bytes, size);
  }
  Mpeg2tsVideoHeader(const Mpeg2tsVideoHeader&) = delete;
  Mpeg2tsVideoHeader& operator=(const Mpeg2tsVideoHeader&) = delete;

  const uint8_t* Data() const { return data_.get(); }
  uint32_t Size() const { return size_; }
  uint32_t Version() const { return version_; }
  uint8_t NalLengthSize() const { return nal_length_size_; }
  bool Equals(const uint8_t* bytes, uint32_t size, uint8_t nal_length_size) const {
    return size == size_ && nal_length_size == nal_length_size_ &&
           (size == 0 || std::memcmp(bytes, data_.get(), size) == 0);
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint32_t size_;
  uint32_t version_;
  uint8_t nal_length_size_;
};

using Mpeg2tsVideoHeaderPtr = std::shared_ptr<const Mpeg2tsVideoHeader>;
