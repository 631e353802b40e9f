#pragma once
// One media segment (styp, sidx, moof, mdat) of track 1, clear or with
// common encryption, written in one pass: the layout is computed from the
// static box sizes first, then the rows and sample bytes go straight to
// their final place. The packagers (live fragmenter, DVR, on-demand DASH)
// decide what goes in; this decides where it goes.
#include <cstdint>

#include "formats/isobmff_fragment.h"
#include "formats/sample_encryption_view.h"

namespace Dash::ISOBMFF {

// One sample, in decode order. data null: the sample writer produces it.
struct MediaSegmentSample {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t duration = 0;
  uint32_t composition_offset = 0;  // written only with composition offsets
};

// Produces the bytes of samples given without data (an encryptor writing
// straight into the mdat).
class MediaSegmentSampleWriter {
 public:
  // Writes sample index's size bytes at out; false abandons the segment.
  virtual bool WriteSample(uint32_t index, const MediaSegmentSample& sample, uint8_t* out) = 0;

 protected:
  ~MediaSegmentSampleWriter() = default;
};

// What a protected fragment carries.
struct MediaSegmentProtection {
  uint32_t scheme = 0;  // kSchemeCenc or kSchemeCbcs
  bool pattern = false;  // 'cbcs' 1:9 pattern (video)
  // sbgp + sgpd: the fragment signals its key in a 'seig' sample group.
  bool sample_group = false;
  const uint8_t* key_id = nullptr;       // 16 bytes; null: isProtected 0
  const uint8_t* constant_iv = nullptr;  // 16 bytes ('cbcs'); null: zeros
  // One entry per sample (or none): senc, and saiz + saio pointing at it
  // while every entry's auxiliary size fits saiz's byte.
  SampleEncryptionList entries;
  bool subsamples = false;  // senc flag 0x2: must match every entry
  // Prepared pssh boxes for the moof; dropped when invalid.
  const uint8_t* pssh = nullptr;
  uint32_t pssh_length = 0;
};

struct MediaSegmentParams {
  uint32_t sequence_number = 0;
  uint32_t timescale = 1000;
  uint64_t decode_time = 0;          // tfdt
  uint64_t presentation_time = 0;    // sidx earliest presentation time
  uint32_t duration = 0;             // sidx subsegment duration
  bool first_sample_flags = false;   // video: the first sample is a sync sample
  bool composition_offsets = false;
  const MediaSegmentProtection* protection = nullptr;
};

// The layout the write below will use.
MediaSegmentLayout GetMediaSegmentLayout(const MediaSegmentParams& params, const MediaSegmentSample* samples,
                                         uint32_t count);

// Writes the segment at out and returns its size. Returns 0 and leaves the
// segment unusable when it does not fit capacity or the boxes' 32-bit
// fields, when the protection's entries are neither empty nor one per
// sample, or when the sample writer fails (or is needed and absent).
// Allocates nothing.
uint32_t WriteMediaSegment(const MediaSegmentParams& params, const MediaSegmentSample* samples, uint32_t count,
                           uint8_t* out, uint64_t capacity, MediaSegmentSampleWriter* writer = nullptr);

}  // namespace Dash::ISOBMFF
