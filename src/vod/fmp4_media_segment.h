#pragma once
// The frame every VOD fMP4 media segment is written in (HLS chunks and
// DASH segments, of MP4 tracks and of MP3 files), through the box writers
// of formats/isobmff_fragment.h in their media segment layout: styp, a sidx
// of one reference, a moof of one traf (tfhd of track 1, tfdt, a trun giving
// each sample's duration and size, and its composition offset where asked,
// with first-sample flags for video), then the mdat.
#include <cstdint>

#include "formats/isobmff_fragment.h"

namespace vod_detail {

// The styp and sidx before the moof.
inline constexpr uint64_t kFmp4SegmentHeadSize = Dash::ISOBMFF::kSegmentStypSize + Dash::ISOBMFF::Sidx::GetSize();

inline Dash::ISOBMFF::MediaSegmentLayout Fmp4SegmentLayout(uint32_t sample_count, bool video, bool offsets) {
  Dash::ISOBMFF::MediaSegmentLayout::Input input;
  input.sample_count = sample_count;
  input.first_sample_flags = video;
  input.composition_offsets = offsets;
  return Dash::ISOBMFF::MediaSegmentLayout::Compute(input);
}

inline uint64_t Fmp4MoofSize(uint32_t sample_count, bool video, bool offsets) {
  const Dash::ISOBMFF::MediaSegmentLayout layout = Fmp4SegmentLayout(sample_count, video, offsets);
  return layout.moof_fixed + layout.rows;
}

// One segment being written into buffer: the caller puts each sample's
// bytes at Payload() onwards, in order, and adds its row; Close writes the
// boxes around them. The caller has checked that kFmp4SegmentHeadSize +
// moof + mdat fit. version: the trun's (1 for signed composition offsets).
class Fmp4MediaSegment {
 public:
  Fmp4MediaSegment(uint8_t* buffer, uint32_t timescale, uint64_t start_time, uint64_t duration, uint32_t number,
                   uint32_t sample_count, bool video, bool offsets, uint32_t version)
      : buffer_(buffer),
        timescale_(timescale),
        start_time_(start_time),
        duration_(duration),
        layout_(Fmp4SegmentLayout(sample_count, video, offsets)),
        mfhd_(moof_, number),
        traf_(moof_),
        tfhd_(traf_, false),
        tfdt_(traf_, start_time),
        trun_(traf_, video, offsets, buffer + layout_.row_offset, int32_t(layout_.data_offset), uint8_t(version)),
        mdat_(buffer + layout_.mdat_offset) {}

  // Where the first sample's bytes go.
  uint8_t* Payload() const { return buffer_ + layout_.mdat_offset + Dash::ISOBMFF::kBoxHeaderSize; }
  // A sample of size bytes, put after the ones before it.
  void AddSample(uint32_t duration, uint32_t composition_offset, uint32_t size) {
    mdat_.AppendSpace(size);
    trun_.AddSample(duration, composition_offset, size);
  }
  // Writes styp, sidx, moof and the mdat's header; the segment's size.
  uint32_t Close() {
    Dash::ISOBMFF::WriteSegmentStyp(buffer_);
    const uint32_t moof_size = moof_.Write(buffer_ + layout_.moof_offset);
    const uint32_t mdat_size = mdat_.Write(buffer_ + layout_.mdat_offset);
    Dash::ISOBMFF::Sidx sidx(timescale_, start_time_, moof_size + mdat_size, uint32_t(duration_));
    sidx.Write(buffer_ + Dash::ISOBMFF::kSegmentStypSize);
    return uint32_t(kFmp4SegmentHeadSize + moof_size + mdat_size);
  }

 private:
  uint8_t* buffer_;
  uint32_t timescale_;
  uint64_t start_time_;
  uint64_t duration_;
  Dash::ISOBMFF::MediaSegmentLayout layout_;
  Dash::ISOBMFF::Moof moof_;
  Dash::ISOBMFF::Mfhd mfhd_;
  Dash::ISOBMFF::Traf traf_;
  Dash::ISOBMFF::Tfhd tfhd_;
  Dash::ISOBMFF::Tfdt tfdt_;
  Dash::ISOBMFF::Trun trun_;
  Dash::ISOBMFF::Mdat mdat_;
};

}  // namespace vod_detail
