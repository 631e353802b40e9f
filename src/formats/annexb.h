#pragma once
// Annex B byte streams (NAL units behind 00 00 01 start codes) and the
// emulation-prevention bytes (the 03 of 00 00 03) inside escaped NAL unit
// payloads. Shared by the light parameter-set readers and the ingests.
#include <cstdint>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/nal_unit_buffer.h"

// Where the first two zero bytes in a row begin, at from or after, both
// inside [0, size); size when there are none. Every start code and every
// emulation-prevention escape begins with such a pair, and elsewhere in
// coded data they are rare, so the scan passes over slice data 64 bytes at
// a time instead of stopping at every zero or 01 byte.
// The widest form the processor runs is chosen once.
uint32_t FindZeroBytePair(const uint8_t* data, uint32_t size, uint32_t from);
using ZeroBytePairScan = uint32_t (*)(const uint8_t* data, uint32_t size, uint32_t from);
namespace annexb_detail {
// Every form this processor runs, byte by byte first: for the tests.
std::vector<ZeroBytePairScan> ZeroBytePairScans();
}  // namespace annexb_detail

// Copies size bytes from src to dst (apart) and tells whether two zero
// bytes in a row occur among them, or their first byte is zero behind a
// zero (zero_before: the byte just before dst, in the same unit). Every
// start code holds such a pair, so an ingest that assembles a fragmented
// unit piece by piece this way searches it for start codes only when a
// piece showed a pair. The copy and the check are one pass; the widest form
// the processor runs is chosen once.
bool CopyFindingZeroBytePair(uint8_t* dst, const uint8_t* src, uint32_t size, bool zero_before);
using ZeroBytePairCopy = bool (*)(uint8_t* dst, const uint8_t* src, uint32_t size, bool zero_before);
namespace annexb_detail {
// Every form this processor runs, byte by byte first: for the tests.
std::vector<ZeroBytePairCopy> ZeroBytePairCopies();
}  // namespace annexb_detail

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
// both and 00 00 03 03 keeps the second. (RemoveEmulationPrevention of
// nal_forms.h is the stricter form the SEI rewriting needs: only before a
// byte <= 3, never in the last three bytes.)
void StripEmulationPrevention(SocketBuffer& buffer);

// An escaped payload as a parser reads it: the bytes themselves when they
// hold no emulation-prevention byte, else their unescaped copy in scratch
// (which must take size bytes). False when the copy fails.
struct RbspView {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};
bool UnescapeRbsp(const uint8_t* data, uint32_t size, SocketBuffer& scratch, RbspView& view);

// One unit behind 00 00 00 01; room for it is reserved first. False when
// the buffer refuses it.
bool AppendStartCodeUnit(SocketBuffer& output, const uint8_t* data, uint32_t size);

// Length-prefixed (4-byte big-endian) NAL units to Annex B, appended to
// output behind 00 00 00 01 each. Room for size more bytes is reserved
// first. False when that is refused, when a length runs past the data or an
// append fails (what was appended stays). Up to 4 trailing bytes are ignored.
bool AppendLengthPrefixedAsAnnexB(SocketBuffer& output, const uint8_t* data, uint32_t size);

// Every VPS, then SPS, then PPS behind 00 00 00 01, appended to output. A
// unit the buffer refuses is left out without a report; always true.
bool AppendParameterSetsAsAnnexB(SocketBuffer& output, const NalUnitList& vps, const NalUnitList& sps,
                                 const NalUnitList& pps);

// Clears output, then writes each SPS and each PPS of an avcC record behind
// 00 00 00 01. False for a record under 6 bytes, a count or length that
// runs past its end, or a refused append (the units written before stay).
bool AvcConfigToAnnexB(SocketBuffer& output, const uint8_t* record, uint32_t size);
