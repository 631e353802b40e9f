#pragma once
// Annex B byte streams (NAL units behind 00 00 01 start codes) and the
// emulation-prevention bytes (the 03 of 00 00 03) inside escaped NAL unit
// payloads. Shared by the light parameter-set readers and the ingests.
#include <cstdint>

#include "core/base/socket_buffer.h"
#include "formats/nal_unit_buffer.h"

// Appends each NAL unit of an Annex B stream to units as an owned copy. The
// zero bytes before a start code (the 00 of a four-byte start code, trailing
// zeros) are not kept in the unit before it, except in the last unit, which
// runs to the end of the data. Bytes before the first start code are
// ignored; data without a start code gives no unit and true. False for empty
// data, or as soon as one more unit would pass max_units (the units appended
// before stay in the list).
bool SplitAnnexB(const uint8_t* data, uint32_t size, NalUnitList& units, uint32_t max_units);

// True when no 00 00 03 occurs (always for up to 2 bytes).
bool HasNoEmulationPrevention(const uint8_t* data, uint32_t size);

// Removes, in place, the 03 of every 00 00 03 among the held bytes. The
// scan goes on at the byte after the removed 03, so 00 00 03 00 00 03 loses
// both and 00 00 03 03 keeps the second.
void RemoveEmulationPrevention(SocketBuffer& buffer);

// An escaped payload as a parser reads it: the bytes themselves when they
// hold no emulation-prevention byte, else their unescaped copy in scratch
// (which must take size bytes). False when the copy fails.
struct RbspView {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};
bool UnescapeRbsp(const uint8_t* data, uint32_t size, SocketBuffer& scratch, RbspView& view);
