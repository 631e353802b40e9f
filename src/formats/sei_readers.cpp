#include "formats/sei_readers.h"

#include <cstring>
#include <vector>

#include "core/base/config.h"
#include "formats/annexb.h"
#include "formats/nal_forms.h"

namespace {

constexpr uint8_t kGa94[4] = {0x47, 0x41, 0x39, 0x34};
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint32_t kH264SeiType = 6;
constexpr uint32_t kHevcPrefixSeiType = 39;
constexpr uint32_t kPicTimingPayload = 1;
constexpr uint32_t kUserDataRegisteredPayload = 4;
constexpr uint32_t kHevcTimeCodePayload = 136;

uint32_t ReadLength(const uint8_t* data) {
  return (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
         (static_cast<uint32_t>(data[2]) << 8) | data[3];
}

// The ff-coded payloadType or payloadSize at position: the sum of the bytes
// up to and including the first one that is not 0xFF. False when the data
// ends first. The sum stays far below 2^32 for any 32-bit sized input.
bool ReadSeiNumber(const uint8_t* data, uint32_t size, uint32_t& position, uint32_t& value) {
  value = 0;
  while (position < size) {
    const uint8_t byte = data[position++];
    value += byte;
    if (byte != 0xFF) return true;
  }
  return false;
}

// The triplets go into the slot's payload, which the first ones create.
bool AppendTriplets(const uint8_t* bytes, uint32_t count, CaptionSlot* captions) {
  if (*captions == nullptr) *captions = std::make_shared<SocketBuffer>(kCaptionPayloadMax, kCaptionPayloadMax);
  return (*captions)->Append(bytes, static_cast<uint64_t>(count) * 3);
}

bool ReadField(BitReader& reader, uint32_t bits, uint32_t& value) { return reader.ReadBits32(bits, value); }

}  // namespace

bool DirectvCaptionsEnabled() {
  static const bool enabled = GetConfig().GetParseUsDirectvCc();
  return enabled;
}

bool AppendCcData(const uint8_t* bytes, uint32_t size, CaptionSlot* captions) {
  if (captions == nullptr || size <= 2) return false;
  if (bytes[0] != 3 || (bytes[1] & 0x40) == 0) return true;
  const uint32_t count = bytes[1] & 0x1F;
  if (size - 3 < count * 3) return false;
  return AppendTriplets(bytes + 3, count, captions);
}

bool AppendCcDataBlock(const uint8_t* bytes, uint32_t size, CaptionSlot* captions) {
  if (captions == nullptr || size <= 1) return false;
  if ((bytes[0] & 0x40) == 0) return true;
  const uint32_t count = bytes[0] & 0x1F;
  if (size - 2 < count * 3) return false;
  return AppendTriplets(bytes + 2, count, captions);
}

bool ParseA53Captions(const uint8_t* payload, uint32_t size, CaptionSlot* captions) {
  if (size < 9) return false;
  // country code (0xFF extends it by one byte), then the provider code
  uint32_t position = payload[0] == 0xFF ? 2 : 1;
  position += 2;
  if (size - position >= 4 && std::memcmp(payload + position, kGa94, 4) == 0) {
    position += 4;
    AppendCcData(payload + position, size - position, captions);
  }
  return true;
}

bool ParseDirectvCaptions(const uint8_t* payload, uint32_t size, CaptionSlot* captions) {
  if (size < 5) return false;
  uint32_t position = 3;  // country 0xB5, provider 0x00 0x2F
  while (size - position > 2) {
    const uint8_t type = payload[position];
    const uint32_t length = payload[position + 1];
    if (length > size - position - 2) return false;
    if (type == 3 && !AppendCcDataBlock(payload + position + 2, length, captions)) return false;
    position += 2 + length;
  }
  return true;
}

bool ParsePicTimingTimecode(const uint8_t* payload, uint32_t size, TimecodeSlot* timecode, const AvcSpsInfo& sps) {
  // H.264 Table D-1: clock timestamps per pic_struct value.
  static constexpr uint32_t kNumClockTs[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
  BitReader reader(payload, size);
  if (sps.cpb_removal_delay_length != 0 || sps.dpb_output_delay_length != 0) {
    if (!reader.SkipBits(uint64_t{sps.cpb_removal_delay_length} + sps.dpb_output_delay_length)) return false;
  }
  if (!sps.pic_struct_present_flag) return true;
  uint32_t pic_struct = 0;
  if (!ReadField(reader, 4, pic_struct)) return false;
  if (pic_struct >= 9 || kNumClockTs[pic_struct] != 1) return false;
  bool clock_timestamp = false;
  if (!reader.ReadBool(clock_timestamp)) return false;
  if (!clock_timestamp) return true;
  bool full_timestamp = false;
  bool dropped = false;
  uint32_t frames = 0;
  // ct_type, nuit_field_based_flag, counting_type; then the flags and n_frames
  if (!reader.SkipBits(2 + 1 + 5) || !reader.ReadBool(full_timestamp) || !reader.SkipBits(1) ||
      !reader.ReadBool(dropped) || !ReadField(reader, 8, frames)) {
    return false;
  }
  if (!full_timestamp) return false;
  uint32_t seconds = 0, minutes = 0, hours = 0;
  if (!ReadField(reader, 6, seconds) || !ReadField(reader, 6, minutes) || !ReadField(reader, 5, hours)) return false;
  if (sps.time_offset_length != 0 && !reader.SkipBits(sps.time_offset_length)) return false;
  if (timecode != nullptr) {
    *timecode = std::make_shared<SeiTimecode>(static_cast<int32_t>(hours), static_cast<int32_t>(minutes),
                                              static_cast<int32_t>(seconds), static_cast<int32_t>(frames));
  }
  return true;
}

bool ParseSeiMessages(const uint8_t* payload, uint32_t size, CaptionSlot* captions, TimecodeSlot* timecode,
                      const AvcSpsInfo& sps, bool parse_directv) {
  uint32_t position = 0;
  // The last byte or two are the rbsp trailing bits.
  while (size - position > 2) {
    uint32_t type = 0;
    uint32_t length = 0;
    if (!ReadSeiNumber(payload, size, position, type) || !ReadSeiNumber(payload, size, position, length)) {
      return false;
    }
    if (length == 0 || length > size - position) return false;
    const uint8_t* message = payload + position;
    if (timecode != nullptr && type == kPicTimingPayload) {
      ParsePicTimingTimecode(message, length, timecode, sps);
    } else if (captions != nullptr && type == kUserDataRegisteredPayload) {
      static constexpr uint8_t kDirectv[4] = {0xB5, 0x00, 0x2F, 0x03};
      if (parse_directv && length > 5 && std::memcmp(message, kDirectv, 4) == 0) {
        ParseDirectvCaptions(message, length, captions);
      } else {
        ParseA53Captions(message, length, captions);
      }
    }
    position += length;
  }
  return true;
}

namespace {

// The SEI of one H.264 unit, unescaped into scratch (reused per packet).
void ReadH264SeiUnit(const uint8_t* unit, uint32_t length, std::vector<uint8_t>& scratch, CaptionSlot* captions,
                     TimecodeSlot* timecode, const AvcSpsInfo& sps, bool parse_directv) {
  if (length < 2 || (unit[0] & 0x1F) != kH264SeiType) return;
  scratch.assign(unit + 1, unit + length);
  const uint32_t size = static_cast<uint32_t>(scratch.size());
  const uint32_t unescaped = size - RemoveEmulationPrevention(scratch.data(), size);
  ParseSeiMessages(scratch.data(), unescaped, captions, timecode, sps, parse_directv);
}

}  // namespace

bool ParseH264SeiUnits(const uint8_t* data, uint32_t size, CaptionSlot* captions, TimecodeSlot* timecode,
                       const AvcSpsInfo& sps, bool parse_directv) {
  std::vector<uint8_t> scratch;
  uint32_t position = 0;
  while (size - position > 4) {
    const uint32_t length = ReadLength(data + position);
    position += 4;
    if (length > size - position) return false;
    ReadH264SeiUnit(data + position, length, scratch, captions, timecode, sps, parse_directv);
    position += length;
  }
  return true;
}

bool AppendLengthPrefixedAsAnnexBWithSei(SocketBuffer& output, const uint8_t* data, uint32_t size,
                                         CaptionSlot* captions, TimecodeSlot* timecode, const AvcSpsInfo& sps,
                                         bool parse_directv) {
  if (!output.Reserve(static_cast<uint64_t>(output.Size()) + size)) return false;
  std::vector<uint8_t> scratch;
  uint32_t position = 0;
  while (size - position > 4) {
    const uint32_t length = ReadLength(data + position);
    position += 4;
    if (length > size - position) return false;
    ReadH264SeiUnit(data + position, length, scratch, captions, timecode, sps, parse_directv);
    if (!output.Append(kStartCode, 4) || !output.Append(data + position, length)) return false;
    position += length;
  }
  return true;
}

bool ParseMpeg2UserDataCaptions(const uint8_t* unit, uint32_t size, CaptionSlot* captions) {
  if (size < 8 || std::memcmp(unit + 4, kGa94, 4) != 0) return false;
  return AppendCcData(unit + 8, size - 8, captions);
}

bool ReadHevcNalType(const uint8_t* unit, uint32_t size, uint32_t& type) {
  BitReader reader(unit, size);
  bool forbidden = true;
  if (!reader.ReadBool(forbidden) || forbidden) return false;
  if (!reader.ReadBits32(6, type)) return false;
  // nuh_layer_id and nuh_temporal_id_plus1 complete the header
  return reader.SkipBits(9);
}

bool ParseHevcTimeCode(BitReader& reader, TimecodeSlot* timecode) {
  uint32_t num_clock_ts = 0;
  if (!ReadField(reader, 2, num_clock_ts) || num_clock_ts != 1) return false;
  bool clock_timestamp = false;
  if (!reader.ReadBool(clock_timestamp)) return false;
  if (!clock_timestamp) return true;
  bool full_timestamp = false;
  uint32_t frames = 0;
  // units_field_based_flag, counting_type; then discontinuity and
  // cnt_dropped, which a plain time of day does not need
  if (!reader.SkipBits(1 + 5) || !reader.ReadBool(full_timestamp) || !reader.SkipBits(2) ||
      !ReadField(reader, 9, frames)) {
    return false;
  }
  if (!full_timestamp) return false;
  uint32_t seconds = 0, minutes = 0, hours = 0, offset_length = 0;
  if (!ReadField(reader, 6, seconds) || !ReadField(reader, 6, minutes) || !ReadField(reader, 5, hours) ||
      !ReadField(reader, 5, offset_length)) {
    return false;
  }
  if (offset_length > 64) return false;
  if (offset_length != 0 && !reader.SkipBits(offset_length)) return false;
  if (timecode != nullptr) {
    *timecode = std::make_shared<SeiTimecode>(static_cast<int32_t>(hours), static_cast<int32_t>(minutes),
                                              static_cast<int32_t>(seconds), static_cast<int32_t>(frames));
  }
  return true;
}

bool ParseHevcTimecodeSei(const uint8_t* data, uint32_t size, TimecodeSlot* timecode) {
  uint32_t position = 0;
  while (size - position > 4) {
    const uint32_t length = ReadLength(data + position);
    position += 4;
    if (length > size - position) return false;
    const uint8_t* unit = data + position;
    position += length;
    uint32_t type = 0;
    if (!ReadHevcNalType(unit, length, type)) return false;
    if (type != kHevcPrefixSeiType) continue;
    const uint8_t* body = unit + 2;
    uint32_t body_size = length - 2;
    SocketBuffer scratch(length, length);
    if (!HasNoEmulationPrevention(body, body_size)) {
      if (!scratch.Append(body, body_size)) return false;
      StripEmulationPrevention(scratch);
      body = scratch.Data();
      body_size = scratch.Size();
    }
    if (body_size == 0) continue;
    uint32_t offset = 0;
    uint32_t payload_type = 0;
    uint32_t payload_size = 0;
    if (!ReadSeiNumber(body, body_size, offset, payload_type) ||
        !ReadSeiNumber(body, body_size, offset, payload_size)) {
      return false;
    }
    if (payload_type != kHevcTimeCodePayload) continue;
    if (payload_size > body_size - offset) return false;
    BitReader reader(body + offset, payload_size);
    return ParseHevcTimeCode(reader, timecode);
  }
  return true;
}
