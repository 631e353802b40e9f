// Media segments: styp, sidx, moof, mdat in one pass, by hand from the box
// classes and through WriteMediaSegment, with the exact bytes of the
// fragment boxes.
#include <gtest/gtest.h>

#include <numeric>

#include "formats/isobmff_fragment.h"
#include "formats/isobmff_segment.h"
#include "formats/mp4_box_tree.h"

namespace {

using namespace Dash::ISOBMFF;
using test::Be32;
using test::Be64;

struct Segment {
  std::vector<uint8_t> bytes;
  std::vector<test::Mp4Box> boxes;
  const test::Mp4Box& Top(const char* type) const {
    for (const auto& box : boxes) {
      if (box.type == type) return box;
    }
    static const test::Mp4Box none;
    ADD_FAILURE() << "no " << type;
    return none;
  }
};

Segment Write(const MediaSegmentParams& params, const std::vector<MediaSegmentSample>& samples) {
  Segment segment;
  const MediaSegmentLayout layout = GetMediaSegmentLayout(params, samples.data(), samples.size());
  segment.bytes.resize(layout.segment_size);
  EXPECT_EQ(WriteMediaSegment(params, samples.data(), samples.size(), segment.bytes.data(), segment.bytes.size()),
            layout.segment_size);
  segment.boxes = test::ParseBoxes(segment.bytes);
  return segment;
}

TEST(IsobmffFragment, FixedSizes) {
  EXPECT_EQ(Moof::GetFixedSize(), 88u);
  EXPECT_EQ(Traf::GetFixedSize(), 64u);
  EXPECT_EQ(Sidx::GetSize(), 52u);
  EXPECT_EQ(Mfhd::GetSize(), 16u);
  EXPECT_EQ(Tfhd::GetSize(), 16u);
  EXPECT_EQ(Tfdt::GetSize(), 20u);
  EXPECT_EQ(Trun::GetFixedSize(false), 20u);
  EXPECT_EQ(Trun::GetFixedSize(true), 24u);
  EXPECT_EQ(Trun::GetEntriesSize(true, 3), 36u);
  EXPECT_EQ(Trun::GetEntriesSize(false, 3), 24u);
}

// The steps of a segment written by hand give the same bytes as
// WriteMediaSegment.
TEST(IsobmffFragment, ClearAudioFragmentOfThreeSamples) {
  std::vector<uint8_t> sample_bytes(900);
  std::iota(sample_bytes.begin(), sample_bytes.end(), 1);
  std::vector<MediaSegmentSample> samples;
  for (int i = 0; i < 3; ++i) samples.push_back({sample_bytes.data() + 300 * i, 300, 1024, 0});
  MediaSegmentParams params;
  params.sequence_number = 7;
  params.timescale = 48000;
  params.decode_time = 96000;
  params.presentation_time = 96000;
  params.duration = 3072;
  const Segment segment = Write(params, samples);
  ASSERT_EQ(segment.bytes.size(), 1096u);

  // By hand.
  std::vector<uint8_t> out(1096);
  const uint32_t m = Moof::GetFixedSize();
  const uint32_t r = Trun::GetEntriesSize(false, 3);
  WriteSegmentStyp(out.data());
  Sidx sidx(48000, 96000, m + r + 908, 3072);
  EXPECT_EQ(sidx.Write(out.data() + 24), 52u);
  uint8_t* s = out.data() + 76;
  Moof moof;
  Mfhd mfhd(moof, 7);
  Traf traf(moof);
  Tfhd tfhd(traf, false);
  Tfdt tfdt(traf, 96000);
  Trun trun(traf, false, false, s + m, m + r + 8);
  Mdat mdat(s + m + r);
  for (const auto& sample : samples) {
    mdat.Append(sample.data, sample.size);
    trun.AddSample(sample.duration, 0, sample.size);
  }
  // The rows already count in the moof and its traf.
  EXPECT_EQ(moof.GetCurrentSize(), r);
  EXPECT_EQ(traf.GetCurrentSize(), r);
  EXPECT_EQ(moof.Write(s), 112u);
  EXPECT_EQ(mdat.Write(s + m + r), 908u);
  EXPECT_EQ(out, segment.bytes);

  EXPECT_EQ(test::TypesOf(segment.boxes), (std::vector<std::string>{"styp", "sidx", "moof", "mdat"}));
  const test::Mp4Box& moof_box = segment.Top("moof");
  EXPECT_EQ(moof_box.offset, 76u);
  EXPECT_EQ(moof_box.size, 112u);
  EXPECT_EQ(moof_box.ChildTypes(), (std::vector<std::string>{"mfhd", "traf"}));
  EXPECT_EQ(Be32(moof_box.Find("mfhd")->Body()), 7u);
  EXPECT_EQ(moof_box.Find("traf")->ChildTypes(), (std::vector<std::string>{"tfhd", "tfdt", "trun"}));
  const test::Mp4Box* tfhd_box = moof_box.Find("traf/tfhd");
  EXPECT_EQ(tfhd_box->Flags(), 0u);
  EXPECT_EQ(Be32(tfhd_box->Body()), 1u);
  const test::Mp4Box* trun_box = moof_box.Find("traf/trun");
  EXPECT_EQ(trun_box->Version(), 0);
  EXPECT_EQ(trun_box->Flags(), 0x000301u);
  EXPECT_EQ(Be32(trun_box->Body()), 3u);
  EXPECT_EQ(Be32(trun_box->Body() + 4), 120u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Be32(trun_box->Body() + 8 + 8 * i), 1024u);
    EXPECT_EQ(Be32(trun_box->Body() + 12 + 8 * i), 300u);
  }
  const test::Mp4Box& mdat_box = segment.Top("mdat");
  EXPECT_EQ(mdat_box.size, 908u);
  EXPECT_EQ(mdat_box.PayloadBytes(), sample_bytes);
  // data_offset points at the first sample byte.
  EXPECT_EQ(moof_box.offset + 120, mdat_box.offset + 8);

  const test::Mp4Box& sidx_box = segment.Top("sidx");
  EXPECT_EQ(sidx_box.Version(), 1);
  const uint8_t* body = sidx_box.Body();
  EXPECT_EQ(Be32(body), 1u);            // reference_ID
  EXPECT_EQ(Be32(body + 4), 48000u);    // timescale
  EXPECT_EQ(Be64(body + 8), 96000u);    // earliest_presentation_time
  EXPECT_EQ(Be64(body + 16), 0u);       // first_offset
  EXPECT_EQ(Be32(body + 24), 1u);       // reserved, reference_count
  EXPECT_EQ(Be32(body + 28), 1020u);    // reference_type 0, referenced_size
  EXPECT_EQ(Be32(body + 32), 3072u);    // subsegment_duration
  EXPECT_EQ(Be32(body + 36), 0x90000000u);
}

TEST(IsobmffFragment, VideoFragmentWithCompositionOffsets) {
  const std::vector<uint8_t> key(500, 0xAA), inter(120, 0xBB);
  const std::vector<MediaSegmentSample> samples = {{key.data(), 500, 40, 80}, {inter.data(), 120, 40, 0}};
  MediaSegmentParams params;
  params.first_sample_flags = true;
  params.composition_offsets = true;
  params.duration = 80;
  const Segment segment = Write(params, samples);
  const test::Mp4Box* trun = segment.Top("moof").Find("traf/trun");
  ASSERT_NE(trun, nullptr);
  EXPECT_EQ(trun->Flags(), 0x000B05u);
  EXPECT_EQ(trun->size, 24u + 24u);
  const uint8_t* body = trun->Body();
  EXPECT_EQ(Be32(body), 2u);
  EXPECT_EQ(Be32(body + 4), 92u + 24u + 8u);
  EXPECT_EQ(Be32(body + 8), 0u);  // first_sample_flags
  const uint32_t rows[] = {40, 500, 80, 40, 120, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Be32(body + 12 + 4 * i), rows[i]);
  EXPECT_EQ(segment.Top("moof").size, 92u + 24u);
  EXPECT_EQ(segment.bytes.size(), 24u + 52u + 116u + 628u);
}

TEST(IsobmffFragment, EmptyTrun) {
  for (const bool video : {false, true}) {
    MediaSegmentParams params;
    params.first_sample_flags = video;
    params.composition_offsets = video;
    const Segment segment = Write(params, {});
    const uint32_t m = video ? 92 : 88;
    ASSERT_EQ(segment.bytes.size(), 76u + m + 8u);
    const test::Mp4Box* trun = segment.Top("moof").Find("traf/trun");
    ASSERT_NE(trun, nullptr);
    EXPECT_EQ(Be32(trun->Body()), 0u);
    EXPECT_EQ(Be32(trun->Body() + 4), m + 8);
    EXPECT_EQ(segment.Top("mdat").size, 8u);
  }
}

TEST(IsobmffFragment, TimesAboveThirtyTwoBits) {
  const uint8_t byte = 1;
  MediaSegmentParams params;
  params.decode_time = 0x123456789ABull;
  params.presentation_time = 0x1000000005ull;
  params.timescale = 90000;
  const Segment segment = Write(params, {{&byte, 1, 3600, 0}});
  const test::Mp4Box* tfdt = segment.Top("moof").Find("traf/tfdt");
  EXPECT_EQ(tfdt->Version(), 1);
  EXPECT_EQ(Be64(tfdt->Body()), 0x123456789ABull);
  EXPECT_EQ(Be64(segment.Top("sidx").Body() + 8), 0x1000000005ull);
}

// Samples without data come from the sample writer, straight into the mdat.
TEST(IsobmffFragment, SampleWriterFillsTheMdat) {
  struct Writer : MediaSegmentSampleWriter {
    bool fail_second = false;
    bool WriteSample(uint32_t index, const MediaSegmentSample& sample, uint8_t* out) override {
      if (fail_second && index == 1) return false;
      std::memset(out, 0x40 + index, sample.size);
      return true;
    }
  } writer;
  const uint8_t given[3] = {9, 9, 9};
  const std::vector<MediaSegmentSample> samples = {{nullptr, 4, 10, 0}, {given, 3, 10, 0}, {nullptr, 2, 10, 0}};
  MediaSegmentParams params;
  const MediaSegmentLayout layout = GetMediaSegmentLayout(params, samples.data(), 3);
  std::vector<uint8_t> out(layout.segment_size);
  ASSERT_EQ(WriteMediaSegment(params, samples.data(), 3, out.data(), out.size(), &writer), out.size());
  const auto boxes = test::ParseBoxes(out);
  EXPECT_EQ(boxes.back().PayloadBytes(), test::Bytes({0x40, 0x40, 0x40, 0x40, 9, 9, 9, 0x42, 0x42}));

  // Refusals: no writer for a sample without data, a failing writer, a
  // buffer one byte short.
  EXPECT_EQ(WriteMediaSegment(params, samples.data(), 3, out.data(), out.size()), 0u);
  writer.fail_second = true;
  const std::vector<MediaSegmentSample> two_missing = {{nullptr, 4, 10, 0}, {nullptr, 3, 10, 0}};
  EXPECT_EQ(WriteMediaSegment(params, two_missing.data(), 2, out.data(), out.size(), &writer), 0u);
  EXPECT_EQ(WriteMediaSegment(params, samples.data(), 3, out.data(), out.size() - 1, &writer), 0u);
}

TEST(IsobmffFragment, LayoutLimits) {
  MediaSegmentLayout::Input input;
  input.sample_count = 2;
  input.sample_bytes = 0x7FFFFFFFull - 88 - 16 - 8;
  EXPECT_TRUE(MediaSegmentLayout::Compute(input).Fits());
  input.sample_bytes += 1;
  EXPECT_FALSE(MediaSegmentLayout::Compute(input).Fits());
  input.sample_bytes = 1ull << 40;
  EXPECT_FALSE(MediaSegmentLayout::Compute(input).Fits());

  // A segment that cannot be described is not written, whatever the
  // capacity says.
  const uint8_t byte = 0;
  std::vector<MediaSegmentSample> huge = {{&byte, 0xFFFFFFFFu, 1, 0}, {&byte, 0xFFFFFFFFu, 1, 0}};
  MediaSegmentParams params;
  uint8_t out[256];
  EXPECT_EQ(WriteMediaSegment(params, huge.data(), 2, out, UINT64_MAX), 0u);
}

}  // namespace
