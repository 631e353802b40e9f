#pragma once
// A read-only view of one stored DVB subtitles segment: the blob the DVR
// writer makes, the archive stores as a ".sub" segment and the HLS chunk
// makers turn back into MPEG-TS packets. All integers are big-endian:
//   u32 L, L bytes starting with the subtitling descriptor (tag 0x59),
//   u32 N, N entries of {u32 time high, u32 time low, u32 offset, u32 size}
// where offset counts from the start of the blob. The blob comes from disk,
// so every read is checked against its length.
#include <cstdint>
#include <memory>

class Mpeg2tsDescriptor;

inline constexpr uint8_t kDvbSubtitlingDescriptorTag = 0x59;

struct DvbSubtitlesPacket {
  uint64_t time = 0;  // presentation time, 90 kHz
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

class DvbSubtitlesSample {
 public:
  DvbSubtitlesSample(const uint8_t* blob, uint32_t length) : blob_(blob), length_(length) {}

  // The descriptor (tag, length byte and payload) at offset 4; false when the
  // blob is too short for it or the tag is not 0x59.
  bool GetSubtitlingDescriptor(std::shared_ptr<Mpeg2tsDescriptor>& out) const;
  bool GetPacketCount(uint32_t& count) const;
  // False for an index past the table, an entry the blob cuts off, or a
  // packet reaching past the end of the blob.
  bool GetPacket(DvbSubtitlesPacket& packet, uint32_t index) const;

 private:
  // Offset of the packet count, or false when the blob ends first.
  bool CountOffset(uint64_t& offset) const;
  uint32_t ReadU32(uint64_t offset) const;

  const uint8_t* blob_;
  uint32_t length_;
};
