#include "formats/id3_timestamp.h"

#include <cstring>

namespace {

// "ID3" 2.4.0, no flags, tag size 63 (syncsafe); "PRIV", frame size 53, no
// frame flags; the owner with its terminating zero; the upper three bytes of
// the 8-byte timestamp.
constexpr uint8_t kTemplate[kId3TimestampTemplateSize] = {
    'I', 'D', '3', 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 'P', 'R', 'I', 'V', 0x00, 0x00, 0x00, 0x35,
    0x00, 0x00, 'c', 'o', 'm', '.', 'a', 'p', 'p', 'l', 'e', '.', 's', 't', 'r', 'e', 'a', 'm',
    'i', 'n', 'g', '.', 't', 'r', 'a', 'n', 's', 'p', 'o', 'r', 't', 'S', 't', 'r', 'e', 'a',
    'm', 'T', 'i', 'm', 'e', 's', 't', 'a', 'm', 'p', 0x00, 0x00, 0x00, 0x00};

}  // namespace

uint32_t WriteId3TimestampTag(uint8_t* destination) {
  std::memcpy(destination, kTemplate, sizeof(kTemplate));
  return kId3TimestampTemplateSize;
}

uint32_t WriteId3TransportStreamTimestamp(uint8_t* destination, uint64_t timestamp_90khz) {
  destination[0] = static_cast<uint8_t>((timestamp_90khz >> 32) & 1);
  destination[1] = static_cast<uint8_t>(timestamp_90khz >> 24);
  destination[2] = static_cast<uint8_t>(timestamp_90khz >> 16);
  destination[3] = static_cast<uint8_t>(timestamp_90khz >> 8);
  destination[4] = static_cast<uint8_t>(timestamp_90khz);
  return 5;
}

int ReadId3TransportStreamTimestamp(const uint8_t* data, uint32_t size, uint64_t& timestamp_90khz) {
  if (data == nullptr || size < 5) return -1;
  timestamp_90khz = (static_cast<uint64_t>(data[0] & 1) << 32) | (static_cast<uint64_t>(data[1]) << 24) |
                    (static_cast<uint64_t>(data[2]) << 16) | (static_cast<uint64_t>(data[3]) << 8) | data[4];
  return 5;
}

void ParseIcyMetadataField(std::string_view metadata, std::string_view key, std::string& value) {
  const size_t at = metadata.find(key);
  if (at == std::string_view::npos) return;
  const std::string_view rest = metadata.substr(at + key.size());
  const size_t end = rest.find("';");
  if (end == std::string_view::npos) return;
  value.assign(rest.data(), end);
}

void BuildOpusHead(std::vector<uint8_t>& head, uint8_t channels) {
  head.assign(19, 0);
  std::memcpy(head.data(), "OpusHead", 8);
  head[8] = 1;
  if (channels > 0) {
    head[9] = channels;
    head[18] = channels > 2 ? 1 : 0;
  } else {
    head[9] = 2;
    head[18] = 255;
  }
}

uint32_t ReadId3SynchsafeSize(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0] & 0x7F) << 21) | (static_cast<uint32_t>(bytes[1] & 0x7F) << 14) |
         (static_cast<uint32_t>(bytes[2] & 0x7F) << 7) | (bytes[3] & 0x7F);
}

void WriteId3SynchsafeSize(uint32_t value, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>((value >> 21) & 0x7F);
  bytes[1] = static_cast<uint8_t>((value >> 14) & 0x7F);
  bytes[2] = static_cast<uint8_t>((value >> 7) & 0x7F);
  bytes[3] = static_cast<uint8_t>(value & 0x7F);
}
