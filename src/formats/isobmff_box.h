#pragma once
// The writing model of every ISO BMFF (ISO/IEC 14496-12) box the server
// produces: init segments, media segments, thumbnails and the ftyp of MP4
// exports all go through the classes of Dash::ISOBMFF.
//
// How a tree is written:
// - The caller builds a small tree of box objects, usually on its own stack:
//   a root (a box written straight into the output) and children that name
//   their parent. Pointers between boxes are not owning.
// - Every Put* adds its bytes at once to the box that writes them and to all
//   its ancestors, and a box stores its own size field last, so no size is
//   computed twice and the output is written in one pass.
// - Every class has a static size function (plain arithmetic) that tells how
//   many bytes the box will take; callers add them up to size the output and
//   to place track-run rows and sample data before anything is written.
// - The boxes check nothing: no output bound, no missing mandatory child, no
//   overflow. The caller sizes the buffer from the static sizes and refuses
//   to write when it is too small. Sizes are 32-bit: the 64-bit form and
//   'uuid' boxes are never written.
// - A tree is written exactly once. Writing a box twice, or adding bytes to a
//   box after its parent stored its size, leaves wrong size fields.
// - Boxes are not shared between threads; nothing here is global except the
//   two cached fragment sizes (isobmff_fragment.h).
#include <cstdint>
#include <cstring>

namespace Dash::ISOBMFF {

// A four-character code as a number, first character in the high byte.
constexpr uint32_t FourCC(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) | static_cast<uint8_t>(code[3]);
}

inline constexpr uint32_t kBoxHeaderSize = 8;
inline constexpr uint32_t kFullBoxHeaderSize = 12;

class Box {
 public:
  // A root box (no parent) of the given type.
  explicit Box(uint32_t type) : type_(type) {}
  // A child; its bytes count in every ancestor.
  Box(uint32_t type, Box* parent) : parent_(parent), type_(type) {}
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Writes the whole box at out; returns its size.
  virtual uint32_t Write(uint8_t* out);
  // Writes the body at out; returns the bytes of the body.
  virtual uint32_t WritePayload(uint8_t* out) = 0;

  // Store 1, 2, 4 or 8 bytes big-endian at out, then count them.
  void Put8(uint8_t* out, uint8_t value) {
    out[0] = value;
    AddSize(1);
  }
  void Put16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
    AddSize(2);
  }
  void Put32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
    AddSize(4);
  }
  void Put64(uint8_t* out, uint64_t value) {
    Store32(out, static_cast<uint32_t>(value >> 32));
    Store32(out + 4, static_cast<uint32_t>(value));
    AddSize(8);
  }
  // Copies length bytes (the areas may overlap), then counts them.
  void PutBytes(uint8_t* out, const void* data, uint32_t length) {
    if (length != 0) std::memmove(out, data, length);
    AddSize(length);
  }

  // Adds n to this box and every ancestor; returns the root. The only way a
  // size grows.
  Box* AddSize(uint32_t n) {
    Box* box = this;
    for (;;) {
      box->size_ += n;
      if (box->parent_ == nullptr) return box;
      box = box->parent_;
    }
  }

  // The running count of the bytes written so far for this box; after Write
  // it equals the size field written.
  uint32_t GetCurrentSize() const { return size_; }
  uint32_t GetType() const { return type_; }
  Box* GetParent() const { return parent_; }

 protected:
  // Never destroyed through a base pointer.
  ~Box() = default;

  static void Store32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
  }

 private:
  Box* parent_ = nullptr;
  uint32_t size_ = 0;
  uint32_t type_;
};

class FullBox : public Box {
 public:
  // flags: the low 24 bits, written most significant byte first.
  FullBox(uint32_t type, uint8_t version, uint32_t flags, Box* parent)
      : Box(type, parent),
        version_(version),
        flags_{static_cast<uint8_t>(flags >> 16), static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)} {}

  uint32_t Write(uint8_t* out) override;

  uint8_t GetVersion() const { return version_; }
  uint32_t GetFlags() const { return (uint32_t(flags_[0]) << 16) | (uint32_t(flags_[1]) << 8) | flags_[2]; }

 protected:
  ~FullBox() = default;

 private:
  uint8_t version_;
  uint8_t flags_[3];
};

// The shared body of ftyp and styp: major brand, minor version 0 and up to
// 10 compatible brands (more are cut to 10).
class BaseType : public Box {
 public:
  static constexpr uint32_t kMaxBrands = 10;

  BaseType(uint32_t type, uint32_t major_brand, const uint32_t* brands, uint32_t count);
  uint32_t WritePayload(uint8_t* out) override;

  static uint32_t GetSize(uint32_t brand_count) {
    return 16 + 4 * (brand_count < kMaxBrands ? brand_count : kMaxBrands);
  }

 protected:
  ~BaseType() = default;

 private:
  uint32_t major_brand_;
  uint32_t brands_[kMaxBrands] = {};
  uint32_t count_;
};

class Ftyp final : public BaseType {
 public:
  Ftyp(uint32_t major_brand, const uint32_t* brands, uint32_t count)
      : BaseType(FourCC("ftyp"), major_brand, brands, count) {}
};

class Styp final : public BaseType {
 public:
  Styp(uint32_t major_brand, const uint32_t* brands, uint32_t count)
      : BaseType(FourCC("styp"), major_brand, brands, count) {}
};

// A root mdat written in place: construct it where it will begin, Append the
// samples straight into their final place, then Write it at the same address
// once the boxes before it are written (the header fills the 8-byte gap).
class Mdat final : public Box {
 public:
  explicit Mdat(uint8_t* out) : Box(FourCC("mdat")), out_(out) {}

  void Append(const void* data, uint32_t length) {
    PutBytes(out_ + offset_, data, length);
    offset_ += length;
  }
  // Counts length more bytes and returns where they go, for a caller that
  // produces a sample in place (an encryptor writing its output there).
  uint8_t* AppendSpace(uint32_t length) {
    uint8_t* place = out_ + offset_;
    AddSize(length);
    offset_ += length;
    return place;
  }
  // Where the next appended byte goes.
  uint8_t* GetWritePosition() const { return out_ + offset_; }
  uint32_t WritePayload(uint8_t* out) override;

  static uint32_t GetSize(uint32_t data_bytes) { return 8 + data_bytes; }

 private:
  uint8_t* out_;
  uint32_t offset_ = 8;
};

}  // namespace Dash::ISOBMFF
