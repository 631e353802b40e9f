#pragma once
// Cuts H.264 or H.265 data into NAL units, one per call: an Annex B byte
// stream (00 00 01 or 00 00 00 01 start codes) or units behind big-endian
// length prefixes of 1, 2 or 4 bytes. Given a protected sample's subsample
// map, it looks for start codes in clear bytes only and refuses a length
// prefix that lies in protected bytes.
//
// The data must outlive the reader and every NalUnit it produced.
#include <cstdint>
#include <vector>

#include "formats/nal_unit.h"

struct SubsampleRange {
  uint16_t clear_bytes = 0;
  uint32_t cipher_bytes = 0;
};

enum class NalReadStatus : int { Ok = 0, Malformed = 1, EndOfData = 2 };

class NalUnitStreamReader {
 public:
  // nal_length_size 0: Annex B; else the length prefix size.
  NalUnitStreamReader(NalUnitCodec codec, uint8_t nal_length_size, const uint8_t* data, uint64_t size,
                      const std::vector<SubsampleRange>& subsamples = {});

  // A failure leaves the position where it was (except the bytes skipped
  // before a first start code).
  NalReadStatus ReadNext(NalUnit* nalu);

  uint64_t BytesLeft() const { return bytes_left_; }
  const std::vector<SubsampleRange>& Subsamples() const { return subsamples_; }

 private:
  bool LocateNextNalUnit(uint64_t* nalu_size, uint64_t* start_code_size);

  const uint8_t* stream_;
  uint64_t bytes_left_;
  NalUnitCodec codec_;
  uint8_t nal_length_size_;
  std::vector<SubsampleRange> subsamples_;
};

// The data begins with a start code (00 00 01, or 00 00 00 01).
bool HasLeadingStartCode(const uint8_t* data, uint64_t size);

// Building blocks, exposed for the tests.
namespace nal_stream {
// The first 00 00 01 from the start (with one preceding zero taken in as a
// 4-byte start code). Not found: offset size - 2 (0 below 2), size 0.
bool ScanForStartCode(const uint8_t* data, uint64_t size, uint64_t* offset, uint8_t* start_code_size);
// The same, inside the clear ranges of list only (and the unmapped tail).
bool ScanClearRangesForStartCode(const uint8_t* data, uint64_t size, const std::vector<SubsampleRange>& list,
                                 uint64_t* offset, uint8_t* start_code_size);
void ConsumeSubsampleBytes(uint64_t n, std::vector<SubsampleRange>& list);
bool IsLengthPrefixProtected(uint64_t prefix_size, const std::vector<SubsampleRange>& list);
}  // namespace nal_stream
