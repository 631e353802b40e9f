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

void RemoveEmulationPrevention(SocketBuffer& buffer) {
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
  RemoveEmulationPrevention(scratch);
  view = {scratch.Data(), scratch.Size()};
  return true;
}
