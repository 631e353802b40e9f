#include "formats/annexb.h"

namespace {

bool IsStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

bool AppendUnit(const uint8_t* begin, const uint8_t* end, NalUnitList& units, uint32_t max_units) {
  if (units.size() >= max_units) return false;
  units.emplace_back(begin, static_cast<uint32_t>(end - begin));
  return true;
}

}  // namespace

bool SplitAnnexB(const uint8_t* data, uint32_t size, NalUnitList& units, uint32_t max_units) {
  if (data == nullptr || size == 0) return false;
  const uint8_t* unit = nullptr;  // first byte of the open unit
  uint32_t i = 0;
  while (size >= 3 && i < size - 2) {
    if (!IsStartCode(data + i)) {
      ++i;
      continue;
    }
    if (unit != nullptr) {
      const uint8_t* end = data + i;
      while (end > unit && end[-1] == 0) --end;
      if (end > unit && !AppendUnit(unit, end, units, max_units)) return false;
    }
    unit = nullptr;
    if (i + 3 >= size) return true;  // the start code ends the data
    unit = data + i + 3;
    // The unit's first byte is its NAL header: never taken as a start code.
    i += 4;
  }
  if (unit != nullptr && !AppendUnit(unit, data + size, units, max_units)) return false;
  return true;
}

bool HasNoEmulationPrevention(const uint8_t* data, uint32_t size) {
  for (uint32_t i = 0; i + 2 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3) return false;
  }
  return true;
}

void StripEmulationPrevention(SocketBuffer& buffer) {
  uint8_t* bytes = buffer.Data();
  const uint32_t size = buffer.Size();
  uint32_t out = 0;
  uint32_t i = 0;
  while (i < size) {
    if (i + 2 < size && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 3) {
      bytes[out++] = 0;
      bytes[out++] = 0;
      i += 3;  // drop the 03; the byte after it is looked at afresh
      continue;
    }
    bytes[out++] = bytes[i++];
  }
  buffer.SetSize(out);
}

bool UnescapeRbsp(const uint8_t* data, uint32_t size, SocketBuffer& scratch, RbspView& view) {
  if (HasNoEmulationPrevention(data, size)) {
    view = {data, size};
    return true;
  }
  scratch.Clear();
  if (!scratch.Append(data, size)) return false;
  StripEmulationPrevention(scratch);
  view = {scratch.Data(), scratch.Size()};
  return true;
}

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

bool AppendStartCodeUnit(SocketBuffer& output, const uint8_t* data, uint32_t size) {
  if (!output.Reserve(static_cast<uint64_t>(output.Size()) + size + 4)) return false;
  return output.Append(kStartCode, 4) && output.Append(data, size);
}

bool AppendLengthPrefixedAsAnnexB(SocketBuffer& output, const uint8_t* data, uint32_t size) {
  if (!output.Reserve(static_cast<uint64_t>(output.Size()) + size)) return false;
  uint32_t position = 0;
  while (size - position > 4) {
    const uint32_t length = (static_cast<uint32_t>(data[position]) << 24) |
                            (static_cast<uint32_t>(data[position + 1]) << 16) |
                            (static_cast<uint32_t>(data[position + 2]) << 8) | data[position + 3];
    position += 4;
    if (length > size - position) return false;
    if (!output.Append(kStartCode, 4) || !output.Append(data + position, length)) return false;
    position += length;
  }
  return true;
}

bool AppendParameterSetsAsAnnexB(SocketBuffer& output, const NalUnitList& vps, const NalUnitList& sps,
                                 const NalUnitList& pps) {
  for (const NalUnitList* list : {&vps, &sps, &pps}) {
    for (const NalUnitBuffer& unit : *list) AppendStartCodeUnit(output, unit.Data(), unit.Size());
  }
  return true;
}

bool AvcConfigToAnnexB(SocketBuffer& output, const uint8_t* record, uint32_t size) {
  output.Clear();
  if (size < 6) return false;
  uint32_t position = 6;
  // One parameter set: a 16-bit length, then its bytes.
  auto write_set = [&]() {
    if (position + 2 > size) return false;
    const uint32_t length = (static_cast<uint32_t>(record[position]) << 8) | record[position + 1];
    position += 2;
    if (length > size - position) return false;
    if (!AppendStartCodeUnit(output, record + position, length)) return false;
    position += length;
    return true;
  };
  const uint32_t sps_count = record[5] & 0x1F;
  for (uint32_t i = 0; i < sps_count; ++i) {
    if (!write_set()) return false;
  }
  if (position + 1 > size) return false;
  const uint32_t pps_count = record[position++];
  for (uint32_t i = 0; i < pps_count; ++i) {
    if (!write_set()) return false;
  }
  return true;
}
