#pragma once
// Owned NAL units and the parameter sets of an H.265 stream.
#include <cstdint>
#include <memory>
#include <vector>

// One NAL unit (without start code or length prefix) in a reference-counted
// array; copies of the record share the bytes.
struct NalUnitBuffer {
  NalUnitBuffer() = default;
  // Copies the bytes.
  NalUnitBuffer(const uint8_t* bytes, uint32_t length);

  const uint8_t* Data() const { return data.get(); }
  uint32_t Size() const { return size; }

  std::shared_ptr<uint8_t[]> data;
  uint32_t size = 0;
};

using NalUnitList = std::vector<NalUnitBuffer>;

// The VPS, SPS and PPS NAL units of an H.265 stream, as attached to the
// stream's sequence-header ring item.
struct HevcParameterSets {
  NalUnitList vps;
  NalUnitList sps;
  NalUnitList pps;
};
