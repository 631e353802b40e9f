#include "formats/nal_forms.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "formats/bit_access.h"

namespace {

uint32_t ReadUInt32BE(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The walk of AddLengthPrefixed; unit(data, size) false stops it with false.
template <typename UnitCallback>
bool ForEachLengthPrefixedUnit(const uint8_t* data, uint32_t size, UnitCallback&& unit) {
  uint32_t position = 0;
  while (size - position > 4) {
    const uint32_t length = ReadUInt32BE(data + position);
    position += 4;
    if (length > size - position) return false;
    if (!unit(data + position, length)) return false;
    position += length;
  }
  return true;
}

// The avcC walk of AvcConfigToAnnexB, each set handed to write(data, size).
template <typename SetWriter>
bool ForEachAvcConfigSet(const uint8_t* record, uint32_t size, SetWriter&& write) {
  if (record == nullptr || size < 6) return false;
  uint32_t position = 6;
  auto one_set = [&]() {
    if (size - position < 2) return false;
    const uint32_t length = (static_cast<uint32_t>(record[position]) << 8) | record[position + 1];
    position += 2;
    if (length > size - position) return false;
    if (!write(record + position, length)) return false;
    position += length;
    return true;
  };
  const uint32_t sps_count = record[5] & 0x1F;
  for (uint32_t i = 0; i < sps_count; ++i) {
    if (!one_set()) return false;
  }
  if (size - position < 1) return false;
  const uint32_t pps_count = record[position++];
  for (uint32_t i = 0; i < pps_count; ++i) {
    if (!one_set()) return false;
  }
  return true;
}

}  // namespace

void SkipStartCode(const uint8_t*& data, uint32_t& size) {
  while (size > 2) {
    if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
      data += 3;
      size -= 3;
      return;
    }
    if (data[0] != 0) return;
    ++data;
    --size;
  }
}

bool BaseConfigRecordBuilder::AddAnnexB(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size <= 2) return false;
  return ForEachAnnexBUnit(data, size, [this](const uint8_t* unit, uint32_t length) {
    return AddNalUnit(unit, length);
  });
}

bool BaseConfigRecordBuilder::AddLengthPrefixed(const uint8_t* data, uint32_t size) {
  if (data == nullptr) return size == 0;
  return ForEachLengthPrefixedUnit(data, size, [this](const uint8_t* unit, uint32_t length) {
    return AddNalUnit(unit, length);
  });
}

bool H264ConfigRecordBuilder::AddNalUnit(const uint8_t* data, uint32_t size) {
  if (data == nullptr) return false;
  SkipStartCode(data, size);
  if (size == 0) return false;
  switch (data[0] & 0x1F) {
    case 7:
      return SetSps(data, size);
    case 8:
      return SetPps(data, size);
    default:
      return true;
  }
}

bool H264ConfigRecordBuilder::SetSps(const uint8_t* data, uint32_t size) {
  if (data == nullptr) size = 0;
  SkipStartCode(data, size);
  sps_.assign(data, data + size);
  return true;
}

bool H264ConfigRecordBuilder::SetPps(const uint8_t* data, uint32_t size) {
  if (data == nullptr) size = 0;
  SkipStartCode(data, size);
  pps_.assign(data, data + size);
  return true;
}

bool H264ConfigRecordBuilder::Build(std::vector<uint8_t>& output) const {
  output.clear();
  if (sps_.size() < 4) return false;
  // A length the 16-bit field cannot carry would give a corrupt record that
  // claims success.
  if (sps_.size() > 0xFFFF || pps_.size() > 0xFFFF) return false;
  const uint32_t s = static_cast<uint32_t>(sps_.size());
  const uint32_t p = static_cast<uint32_t>(pps_.size());
  output.reserve(11 + s + p);
  output.push_back(1);
  output.push_back(sps_[1]);
  output.push_back(sps_[2]);
  output.push_back(sps_[3]);
  output.push_back(0xFF);
  output.push_back(0xE1);
  output.push_back(static_cast<uint8_t>(s >> 8));
  output.push_back(static_cast<uint8_t>(s));
  output.insert(output.end(), sps_.begin(), sps_.end());
  output.push_back(1);
  output.push_back(static_cast<uint8_t>(p >> 8));
  output.push_back(static_cast<uint8_t>(p));
  output.insert(output.end(), pps_.begin(), pps_.end());
  return true;
}

bool HevcConfigHelper::AddNalUnit(const uint8_t* data, uint32_t size) {
  if (data == nullptr) return false;
  SkipStartCode(data, size);
  if (size == 0) return false;
  NalUnitList* list = nullptr;
  size_t limit = 0;
  switch ((data[0] >> 1) & 0x3F) {
    case 32:
      list = &vps_;
      limit = kMaxVps;
      break;
    case 33:
      list = &sps_;
      limit = kMaxSps;
      break;
    case 34:
      list = &pps_;
      limit = kMaxPps;
      break;
    default:
      return true;
  }
  if (list->size() >= limit) return false;
  list->emplace_back(data, size);
  return true;
}

bool AppendLengthPrefixedUnit(SocketBuffer& output, const uint8_t* data, uint32_t size) {
  if (!output.Reserve(static_cast<uint64_t>(output.Size()) + size + 4)) return false;
  return output.AppendUInt32BE(size) && output.Append(data, size);
}

bool AppendAnnexBAsLengthPrefixed(SocketBuffer& output, const uint8_t* data, uint32_t size) {
  if (data == nullptr || size <= 2) return false;
  // Every start code has at least 3 bytes and becomes a 4-byte length, and a
  // start code ending the buffer adds an empty unit: this bound holds the
  // whole packet, so the buffer grows at most once. When the maximum refuses
  // the bound, each unit still gets its own exact try.
  (void)output.Reserve(static_cast<uint64_t>(output.Size()) + size + size / 3 + 4);
  return ForEachAnnexBUnit(data, size, [&output](const uint8_t* unit, uint32_t length) {
    return AppendLengthPrefixedUnit(output, unit, length);
  });
}

bool AvcConfigToLengthPrefixed(SocketBuffer& output, const uint8_t* record, uint32_t size) {
  output.Clear();
  return ForEachAvcConfigSet(record, size, [&output](const uint8_t* set, uint32_t length) {
    return AppendLengthPrefixedUnit(output, set, length);
  });
}

uint32_t RemoveEmulationPrevention(uint8_t* data, uint32_t size) {
  if (data == nullptr || size < 4) return 0;
  uint32_t out = 0;
  uint32_t i = 0;
  while (i < size) {
    // 00 00 03 xx: the 03 goes only when xx exists and is <= 3.
    if (i + 3 < size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3 && data[i + 3] <= 3) {
      data[out++] = 0;
      data[out++] = 0;
      i += 3;  // on at xx
      continue;
    }
    data[out++] = data[i++];
  }
  return size - out;
}

bool AppendWithEmulationPrevention(SocketBuffer& output, const uint8_t* data, uint32_t size) {
  if (size == 0) return true;
  if (data == nullptr) return false;
  // At most one 03 per two input bytes. When the maximum refuses the bound,
  // the exact growth may still fit: every append below checks its own room.
  (void)output.Reserve(static_cast<uint64_t>(output.Size()) + size + size / 2 + 1);
  static constexpr uint8_t kEscape = 3;
  uint32_t zeros = 0;
  uint32_t run_start = 0;  // first input byte not yet appended
  for (uint32_t i = 0; i < size; ++i) {
    const uint8_t byte = data[i];
    if (zeros >= 2 && byte <= 3) {
      if (!output.Append(data + run_start, i - run_start) || !output.Append(&kEscape, 1)) return false;
      run_start = i;
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return output.Append(data + run_start, size - run_start);
}

namespace {

// pic_struct to NumClockTS (H.264 Table D-1); values from 9 on are reserved.
constexpr uint8_t kClockTimestampCount[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};

// Sums bytes up to and including the first that is not 0xFF.
bool ReadSeiValue(BitReader& reader, uint32_t& value) {
  value = 0;
  uint8_t byte = 0xFF;
  while (byte == 0xFF) {
    if (!reader.ReadByte(byte)) return false;
    value += byte;
  }
  return true;
}

// Overwrites bits [bit, bit + count) of data, most significant first, and
// keeps every other bit (BitWriter clears the rest of a byte it starts).
void OverwriteBits(uint8_t* data, uint64_t bit, uint32_t value, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k, ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit & 7));
    if ((value >> (count - 1 - k)) & 1u) {
      data[bit >> 3] |= mask;
    } else {
      data[bit >> 3] &= static_cast<uint8_t>(~mask);
    }
  }
}

struct PicTiming {
  bool has_clock_timestamp = false;
  uint32_t cpb_removal_delay = 0;
  uint32_t dpb_output_delay = 0;
  uint64_t delays_bit = 0;  // where the delay fields begin in the unescaped payload
};

constexpr uint32_t kSeiScratchSize = 1024;

// 0 not a pic_timing SEI, 1 one (timing filled), -1 unreadable.
int ReadPicTiming(const uint8_t* bytes, uint32_t size, const AvcSpsInfo& sps, PicTiming& timing) {
  BitReader reader(bytes, size);
  uint32_t type = 0;
  uint32_t payload_size = 0;
  if (!ReadSeiValue(reader, type)) return -1;
  if (type != 1) return 0;
  if (!ReadSeiValue(reader, payload_size)) return -1;
  timing.delays_bit = static_cast<uint64_t>(reader.GetBytePosition()) * 8;
  if (sps.cpb_removal_delay_length > 32 || sps.dpb_output_delay_length > 32) return -1;
  if (sps.cpb_removal_delay_length != 0 && !reader.ReadBits32(sps.cpb_removal_delay_length, timing.cpb_removal_delay)) {
    return -1;
  }
  if (sps.dpb_output_delay_length != 0 && !reader.ReadBits32(sps.dpb_output_delay_length, timing.dpb_output_delay)) {
    return -1;
  }
  uint8_t pic_struct = 0;
  if (!reader.ReadBits8(4, pic_struct) || pic_struct >= 9 || kClockTimestampCount[pic_struct] != 1) return -1;
  uint8_t flag = 0;
  if (!reader.ReadBit(flag)) return -1;
  timing.has_clock_timestamp = flag != 0;
  return 1;
}

struct UnitRef {
  const uint8_t* data;
  uint32_t size;
};

}  // namespace

bool ConvertAnnexBMergingPicTiming(SocketBuffer& output, const uint8_t* data, uint32_t size,
                                   const AvcSpsInfo& sps) {
  if (data == nullptr || size < 3) return false;
  std::vector<UnitRef> units;
  ForEachAnnexBUnit(data, size, [&units](const uint8_t* unit, uint32_t length) {
    units.push_back(UnitRef{unit, length});
    return true;
  });

  SocketBuffer payload(kSeiScratchSize, kSeiScratchSize);
  SocketBuffer rebuilt(kSeiScratchSize, kSeiScratchSize);
  bool remembered = false;
  size_t remembered_index = 0;
  PicTiming first;
  for (size_t index = 0; index < units.size(); ++index) {
    const UnitRef unit = units[index];
    if (unit.size == 0 || (unit.data[0] & 0x1F) != 6) continue;
    payload.Clear();
    if (!payload.Append(unit.data + 1, unit.size - 1)) return false;
    payload.SetSize(payload.Size() - RemoveEmulationPrevention(payload.Data(), payload.Size()));
    PicTiming timing;
    const int read = ReadPicTiming(payload.Data(), payload.Size(), sps, timing);
    if (read < 0) return false;
    if (read == 0) continue;
    if (!timing.has_clock_timestamp) {
      remembered = true;
      remembered_index = index;
      first = timing;
      continue;
    }
    if (!remembered) return false;
    // The encoder library's delays are the valid ones; the timecode SEI was
    // written with zeros in their place.
    OverwriteBits(payload.Data(), timing.delays_bit, first.cpb_removal_delay, sps.cpb_removal_delay_length);
    OverwriteBits(payload.Data(), timing.delays_bit + sps.cpb_removal_delay_length, first.dpb_output_delay,
                  sps.dpb_output_delay_length);
    if (!rebuilt.AppendUInt8(unit.data[0]) ||
        !AppendWithEmulationPrevention(rebuilt, payload.Data(), payload.Size())) {
      return false;
    }
    units[index] = UnitRef{rebuilt.Data(), rebuilt.Size()};
    units.erase(units.begin() + static_cast<std::ptrdiff_t>(remembered_index));
    break;
  }
  for (const UnitRef& unit : units) {
    if (!AppendLengthPrefixedUnit(output, unit.data, unit.size)) return false;
  }
  return true;
}

uint32_t WriteA53CaptionPayload(uint8_t* destination, const uint8_t* captions, uint32_t n) {
  static constexpr uint8_t kHeader[8] = {0xB5, 0x00, 0x31, 'G', 'A', '9', '4', 0x03};
  std::memcpy(destination, kHeader, sizeof(kHeader));
  destination[8] = static_cast<uint8_t>(0x40 | ((n / 3) & 0x1F));
  destination[9] = 0x00;
  if (n != 0) std::memcpy(destination + 10, captions, n);
  destination[10 + n] = 0xFF;
  return n + 11;
}

WallClockTimecode SplitWallClockTimecode(int64_t time, FrameDuration frame_duration) {
  constexpr int64_t kSecond = 10000000;  // 100-nanosecond units
  constexpr int64_t kDay = 86400 * kSecond;
  int64_t of_day = time % kDay;
  if (of_day < 0) of_day += kDay;  // floored, also before 1970
  WallClockTimecode timecode;
  timecode.hours = static_cast<int32_t>(of_day / (3600 * kSecond));
  of_day %= 3600 * kSecond;
  timecode.minutes = static_cast<int32_t>(of_day / (60 * kSecond));
  of_day %= 60 * kSecond;
  timecode.seconds = static_cast<int32_t>(of_day / kSecond);
  const int64_t ms = (of_day % kSecond) / 10000;
  if (frame_duration.num > 0 && frame_duration.den > 0 && frame_duration.num <= INT32_MAX &&
      frame_duration.den <= INT32_MAX) {
    // av_rescale_q(ms, 1/1000, duration) with rounding to nearest; the
    // operands stay below 2^41.
    const int64_t divisor = frame_duration.num * 1000;
    timecode.frames = static_cast<int32_t>((ms * frame_duration.den + divisor / 2) / divisor);
  }
  return timecode;
}

bool WritePicTimingTimecode(uint8_t* destination, uint32_t capacity, int64_t time, FrameDuration frame_duration,
                            const AvcSpsInfo* sps) {
  if (destination == nullptr) return false;
  std::memset(destination, 0, capacity);
  const WallClockTimecode tc = SplitWallClockTimecode(time, frame_duration);
  BitWriter writer(destination, capacity);
  bool ok = true;
  if (sps != nullptr) {
    if (sps->cpb_removal_delay_length > 32 || sps->dpb_output_delay_length > 32 || sps->time_offset_length > 32) {
      return false;
    }
    if (sps->cpb_removal_delay_length != 0) ok = ok && writer.WriteBits(0, sps->cpb_removal_delay_length);
    if (sps->dpb_output_delay_length != 0) ok = ok && writer.WriteBits(0, sps->dpb_output_delay_length);
  }
  ok = ok && writer.WriteBits(0, 4);  // pic_struct
  ok = ok && writer.WriteBits(1, 1);  // clock_timestamp_flag
  ok = ok && writer.WriteBits(0, 2);  // ct_type
  ok = ok && writer.WriteBits(0, 1);  // nuit_field_based_flag
  ok = ok && writer.WriteBits(0, 5);  // counting_type
  ok = ok && writer.WriteBits(1, 1);  // full_timestamp_flag
  ok = ok && writer.WriteBits(0, 1);  // discontinuity_flag
  ok = ok && writer.WriteBits(0, 1);  // cnt_dropped_flag
  ok = ok && writer.WriteBits(static_cast<uint32_t>(tc.frames), 8);
  ok = ok && writer.WriteBits(static_cast<uint32_t>(tc.seconds), 6);
  ok = ok && writer.WriteBits(static_cast<uint32_t>(tc.minutes), 6);
  ok = ok && writer.WriteBits(static_cast<uint32_t>(tc.hours), 5);
  if (sps != nullptr && sps->time_offset_length != 0) ok = ok && writer.WriteBits(0, sps->time_offset_length);
  return ok;
}

bool WriteHevcTimeCode(uint8_t* destination, uint32_t capacity, int64_t time, FrameDuration frame_duration) {
  if (destination == nullptr) return false;
  std::memset(destination, 0, capacity);
  const WallClockTimecode tc = SplitWallClockTimecode(time, frame_duration);
  BitWriter writer(destination, capacity);
  bool ok = writer.WriteBits(1, 2);   // num_clock_ts
  ok = ok && writer.WriteBits(1, 1);  // clock_timestamp_flag
  ok = ok && writer.WriteBits(1, 1);  // units_field_based_flag
  ok = ok && writer.WriteBits(0, 5);  // counting_type
  ok = ok && writer.WriteBits(1, 1);  // full_timestamp_flag
  ok = ok && writer.WriteBits(0, 1);  // discontinuity_flag
  ok = ok && writer.WriteBits(0, 1);  // cnt_dropped_flag
  ok = ok && writer.WriteBits(static_cast<uint32_t>(tc.frames), 9);
  ok = ok && writer.WriteBits(static_cast<uint32_t>(tc.seconds), 6);
  ok = ok && writer.WriteBits(static_cast<uint32_t>(tc.minutes), 6);
  ok = ok && writer.WriteBits(static_cast<uint32_t>(tc.hours), 5);
  // time_offset_length: a field of the payload like the others, so a
  // destination that cuts it is too small.
  ok = ok && writer.WriteBits(0, 5);
  return ok;
}
