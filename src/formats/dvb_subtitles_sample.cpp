#include "formats/dvb_subtitles_sample.h"

#include "formats/mpeg2ts_descriptor.h"

uint32_t DvbSubtitlesSample::ReadU32(uint64_t offset) const {
  const uint8_t* p = blob_ + offset;
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool DvbSubtitlesSample::CountOffset(uint64_t& offset) const {
  if (blob_ == nullptr || length_ < 4) return false;
  offset = 4 + static_cast<uint64_t>(ReadU32(0));
  return offset + 4 <= length_;
}

bool DvbSubtitlesSample::GetSubtitlingDescriptor(std::shared_ptr<Mpeg2tsDescriptor>& out) const {
  if (blob_ == nullptr || length_ < 6 || blob_[4] != kDvbSubtitlingDescriptorTag) return false;
  const uint32_t size = static_cast<uint32_t>(blob_[5]) + 2;
  if (length_ < size + 4) return false;
  out = std::make_shared<Mpeg2tsDescriptor>(blob_ + 4, size);
  return true;
}

bool DvbSubtitlesSample::GetPacketCount(uint32_t& count) const {
  uint64_t offset = 0;
  if (!CountOffset(offset)) return false;
  count = ReadU32(offset);
  return true;
}

bool DvbSubtitlesSample::GetPacket(DvbSubtitlesPacket& packet, uint32_t index) const {
  uint64_t offset = 0;
  if (!CountOffset(offset)) return false;
  const uint32_t count = ReadU32(offset);
  if (index >= count) return false;
  const uint64_t entry = offset + 4 + static_cast<uint64_t>(index) * 16;
  if (entry + 16 > length_) return false;
  const uint64_t data_offset = ReadU32(entry + 8);
  const uint32_t size = ReadU32(entry + 12);
  if (data_offset + size > length_) return false;
  packet.time = (static_cast<uint64_t>(ReadU32(entry)) << 32) | ReadU32(entry + 4);
  packet.data = blob_ + data_offset;
  packet.size = size;
  return true;
}
