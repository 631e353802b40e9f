// The H.265 syntax parser on crafted units, for what libx265 never writes:
// short-term reference picture sets (explicit and predicted), parameter
// sets with sub-layers, scaling lists, PCM, long-term pictures, HRD, tiles
// and the PPS range extension, and slice segment headers with every
// optional part. Each edge case is checked with the exact failure text it
// logs; the bounds the parser adds to the syntax each have a case.
#include "formats/hevc_syntax_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/hevc_syntax_bits.h"
#include "formats/rbsp_bit_reader.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test::Bits;
using test::HevcPpsDraft;
using test::HevcSpsDraft;
using test::HevcStRpsDraft;

constexpr char kFailure[] = "Failure while processing ";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The failure texts logged since the last call, in order.
class Failures {
 public:
  explicit Failures(const test::MainLog& log) : log_(log) {}
  std::vector<std::string> Next() {
    const std::string text = log_.Text();
    std::vector<std::string> found;
    for (size_t at = text.find(kFailure, seen_); at != std::string::npos; at = text.find(kFailure, at + 1)) {
      const size_t start = at + sizeof(kFailure) - 1;
      found.push_back(text.substr(start, text.find('\n', start) - start));
    }
    seen_ = text.size();
    return found;
  }

 private:
  const test::MainLog& log_;
  size_t seen_ = 0;
};

NalUnit Unit(const Bytes& bytes) {
  NalUnit nalu;
  EXPECT_TRUE(nalu.Parse(NalUnitCodec::H265, bytes.data(), bytes.size()));
  return nalu;
}

SyntaxParseStatus AddSps(HevcSyntaxParser& parser, const HevcSpsDraft& draft, int32_t* id = nullptr) {
  const Bytes unit = test::HevcSpsUnit(draft);
  int32_t stored = -2;
  const SyntaxParseStatus status = parser.ReadSeqParameterSet(Unit(unit), &stored);
  if (id != nullptr) *id = stored;
  return status;
}

SyntaxParseStatus AddPps(HevcSyntaxParser& parser, const HevcPpsDraft& draft, int32_t* id = nullptr) {
  const Bytes unit = test::HevcPpsUnit(draft);
  int32_t stored = -2;
  const SyntaxParseStatus status = parser.ReadPicParameterSet(Unit(unit), &stored);
  if (id != nullptr) *id = stored;
  return status;
}

HevcStRpsDraft Explicit(std::vector<HevcStRpsDraft::Entry> negative, std::vector<HevcStRpsDraft::Entry> positive = {}) {
  HevcStRpsDraft s;
  s.negative = std::move(negative);
  s.positive = std::move(positive);
  return s;
}

// Reads one set from bits written by the test.
SyntaxParseStatus ReadSet(const Bits& bits, int32_t count, int32_t idx, const std::vector<HevcStRefPicSet>& sets,
                          HevcStRefPicSet* out) {
  Bits padded = bits;
  padded.Put(0xFF, 8);  // never the reason a read fails
  const Bytes data = test::Escape(padded.Data(), 0);
  RbspBitReader br;
  br.Initialize(data.data(), static_cast<int64_t>(data.size()));
  return HevcSyntaxParser::ReadStRefPicSet(count, idx, sets, &br, out);
}

std::vector<int32_t> Negatives(const HevcStRefPicSet& s) {
  return std::vector<int32_t>(s.delta_poc_s0, s.delta_poc_s0 + s.num_negative_pics);
}
std::vector<int32_t> Positives(const HevcStRefPicSet& s) {
  return std::vector<int32_t>(s.delta_poc_s1, s.delta_poc_s1 + s.num_positive_pics);
}

// ---- Short-term reference picture sets ----

TEST(HevcStRefPicSet, ExplicitSetsAndTheirCounts) {
  test::MainLog log;
  Failures failures(log);
  HevcStRefPicSet set;

  // Index 0 reads no inter_ref_pic_set_prediction_flag; deltas minus 1 of
  // 0 and 2 give -1 and -4.
  Bits first;
  test::PutHevcStRps(first, Explicit({{0, true}, {2, false}}, {{1, true}}), 0, 1);
  ASSERT_EQ(ReadSet(first, 1, 0, {}, &set), SyntaxParseStatus::Ok);
  EXPECT_EQ(Negatives(set), (std::vector<int32_t>{-1, -4}));
  EXPECT_EQ(Positives(set), (std::vector<int32_t>{2}));
  EXPECT_TRUE(set.used_by_curr_pic_s0[0]);
  EXPECT_FALSE(set.used_by_curr_pic_s0[1]);
  EXPECT_EQ(set.num_delta_pocs, 3);
  // The same bits at index 1 start with the prediction flag (the leading 0
  // of num_negative_pics' code): read as explicit with other counts.
  HevcStRefPicSet shifted;
  ASSERT_EQ(ReadSet(first, 2, 1, {set}, &shifted), SyntaxParseStatus::Ok);
  EXPECT_NE(shifted.num_negative_pics, 2);

  // 16 entries are accepted; 17 fail before num_positive_pics is read.
  std::vector<HevcStRpsDraft::Entry> sixteen(16, {0, true});
  Bits full;
  test::PutHevcStRps(full, Explicit(sixteen, sixteen), 0, 1);
  ASSERT_EQ(ReadSet(full, 1, 0, {}, &set), SyntaxParseStatus::Ok);
  EXPECT_EQ(set.num_negative_pics, 16);
  EXPECT_EQ(set.delta_poc_s0[15], -16);
  EXPECT_EQ(set.delta_poc_s1[15], 16);
  EXPECT_TRUE(failures.Next().empty());
  struct Case {
    Bits bits;
    std::string text;
  };
  std::vector<Case> cases(4);
  cases[0].bits.UE(17);  // nothing after it: num_positive_pics is never reached
  cases[0].text = "out_ref_pic_set->num_negative_pics <= kMaxRefPicSetCount";
  cases[1].bits.UE(0).UE(17);
  cases[1].text = "out_ref_pic_set->num_positive_pics <= kMaxRefPicSetCount";
  // Deltas beyond H.265's 2^15 - 1 would overflow the running sums.
  test::PutHevcStRps(cases[2].bits, Explicit({{0, true}, {32768, true}}), 0, 1);
  cases[2].text = "delta_poc_s0_minus1 <= 32767";
  test::PutHevcStRps(cases[3].bits, Explicit({}, {{32768, true}}), 0, 1);
  cases[3].text = "delta_poc_s1_minus1 <= 32767";
  for (const Case& c : cases) {
    HevcStRefPicSet fresh;
    Bits cut = c.bits;
    const Bytes data = cut.Data();
    RbspBitReader br;
    br.Initialize(data.data(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(HevcSyntaxParser::ReadStRefPicSet(1, 0, {}, &br, &fresh), SyntaxParseStatus::Malformed) << c.text;
    EXPECT_EQ(failures.Next(), std::vector<std::string>{c.text});
    EXPECT_LE(fresh.num_negative_pics, HevcStRefPicSet::kMaxRefPicSetCount);
    EXPECT_LE(fresh.num_positive_pics, HevcStRefPicSet::kMaxRefPicSetCount);
  }
  // The largest delta is accepted.
  Bits largest;
  test::PutHevcStRps(largest, Explicit(std::vector<HevcStRpsDraft::Entry>(16, {32767, true})), 0, 1);
  ASSERT_EQ(ReadSet(largest, 1, 0, {}, &set), SyntaxParseStatus::Ok);
  EXPECT_EQ(set.delta_poc_s0[15], -16 * 32768);
}

TEST(HevcStRefPicSet, PredictedSets) {
  test::MainLog log;
  Failures failures(log);
  // Reference: -1, -2, no positive entries.
  HevcStRefPicSet ref;
  Bits ref_bits;
  test::PutHevcStRps(ref_bits, Explicit({{0, true}, {0, true}}), 0, 2);
  ASSERT_EQ(ReadSet(ref_bits, 2, 0, {}, &ref), SyntaxParseStatus::Ok);

  // deltaRps -1, every use_delta_flag set; the used flags of rounds 0, 1, 2
  // are 1, 0, 1 (round 1 then writes its use_delta_flag 1).
  HevcStRpsDraft predicted;
  predicted.predict = true;
  predicted.sign = true;
  predicted.abs_delta_rps_minus1 = 0;
  predicted.flags = {{true, true}, {false, true}, {true, true}};
  Bits bits;
  test::PutHevcStRps(bits, predicted, 1, 2);
  HevcStRefPicSet set;
  ASSERT_EQ(ReadSet(bits, 2, 1, {ref, HevcStRefPicSet()}, &set), SyntaxParseStatus::Ok);
  EXPECT_EQ(Negatives(set), (std::vector<int32_t>{-1, -2, -3}));
  EXPECT_EQ(set.used_by_curr_pic_s0[0], true);   // round 2
  EXPECT_EQ(set.used_by_curr_pic_s0[1], true);   // round 0
  EXPECT_EQ(set.used_by_curr_pic_s0[2], false);  // round 1
  EXPECT_EQ(set.num_positive_pics, 0);
  EXPECT_EQ(set.num_delta_pocs, 3);

  // deltaRps +2 from the same reference: -1 + 2 and -2 + 2 (zero: dropped)
  // and deltaRps itself; a use_delta_flag of 0 leaves its entry out.
  predicted.sign = false;
  predicted.abs_delta_rps_minus1 = 1;
  predicted.flags = {{true, true}, {false, false}, {false, true}};
  Bits plus;
  test::PutHevcStRps(plus, predicted, 1, 2);
  ASSERT_EQ(ReadSet(plus, 2, 1, {ref, HevcStRefPicSet()}, &set), SyntaxParseStatus::Ok);
  EXPECT_EQ(set.num_negative_pics, 0);
  EXPECT_EQ(Positives(set), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(set.used_by_curr_pic_s1[0]);
  EXPECT_FALSE(set.used_by_curr_pic_s1[1]);

  // A slice's own set (index = count) reads delta_idx_minus1: count - 1
  // refers to set 0, count fails.
  std::vector<HevcStRefPicSet> sps_sets = {ref, HevcStRefPicSet(), HevcStRefPicSet()};
  predicted = HevcStRpsDraft();
  predicted.predict = true;
  predicted.sign = true;
  predicted.delta_idx_minus1 = 2;
  predicted.flags = {{true, true}, {true, true}, {true, true}};
  Bits own;
  test::PutHevcStRps(own, predicted, 3, 3);
  ASSERT_EQ(ReadSet(own, 3, 3, sps_sets, &set), SyntaxParseStatus::Ok);
  EXPECT_EQ(Negatives(set), (std::vector<int32_t>{-1, -2, -3}));
  predicted.delta_idx_minus1 = 3;
  Bits too_far;
  test::PutHevcStRps(too_far, predicted, 3, 3);
  EXPECT_EQ(ReadSet(too_far, 3, 3, sps_sets, &set), SyntaxParseStatus::Malformed);
  EXPECT_EQ(failures.Next(), std::vector<std::string>{"delta_idx <= st_rps_idx"});

  // abs_delta_rps_minus1 is bounded like the explicit deltas.
  predicted.delta_idx_minus1 = 0;
  predicted.abs_delta_rps_minus1 = 32768;
  Bits wide;
  test::PutHevcStRps(wide, predicted, 1, 2);
  EXPECT_EQ(ReadSet(wide, 2, 1, {ref, HevcStRefPicSet()}, &set), SyntaxParseStatus::Malformed);
  EXPECT_EQ(failures.Next(), std::vector<std::string>{"abs_delta_rps_minus1 <= 32767"});
}

TEST(HevcStRefPicSet, PredictionThatDerivesMoreThanSixteenEntriesIsRefused) {
  test::MainLog log;
  Failures failures(log);
  for (bool negative : {true, false}) {
    SCOPED_TRACE(negative);
    // Sixteen entries on one side, and deltaRps on the same side with its
    // use_delta_flag set: 17 entries for a 16-entry list.
    std::vector<HevcStRpsDraft::Entry> sixteen(16, {0, true});
    HevcStRefPicSet ref;
    Bits ref_bits;
    test::PutHevcStRps(ref_bits, negative ? Explicit(sixteen) : Explicit({}, sixteen), 0, 2);
    ASSERT_EQ(ReadSet(ref_bits, 2, 0, {}, &ref), SyntaxParseStatus::Ok);
    HevcStRpsDraft predicted;
    predicted.predict = true;
    predicted.sign = negative;
    predicted.abs_delta_rps_minus1 = 0;
    predicted.flags.assign(17, {true, true});
    Bits bits;
    test::PutHevcStRps(bits, predicted, 1, 2);
    HevcStRefPicSet set;
    EXPECT_EQ(ReadSet(bits, 2, 1, {ref, HevcStRefPicSet()}, &set), SyntaxParseStatus::Malformed);
    EXPECT_EQ(failures.Next(), std::vector<std::string>{negative ? "out_ref_pic_set->num_negative_pics <= kMaxRefPicSetCount"
                                                                   : "out_ref_pic_set->num_positive_pics <= kMaxRefPicSetCount"});
    // Without deltaRps's own entry the 16 shifted entries fit.
    predicted.flags.back() = {false, false};
    Bits fits;
    test::PutHevcStRps(fits, predicted, 1, 2);
    ASSERT_EQ(ReadSet(fits, 2, 1, {ref, HevcStRefPicSet()}, &set), SyntaxParseStatus::Ok);
    EXPECT_EQ(negative ? set.num_negative_pics : set.num_positive_pics, 16);
    EXPECT_EQ(negative ? set.delta_poc_s0[15] : set.delta_poc_s1[15], negative ? -17 : 17);
  }
}

// ---- Sequence parameter sets ----

TEST(HevcSyntaxSps, FieldsReplacementAndEmptyUnit) {
  test::MainLog log;
  Failures failures(log);
  HevcSyntaxParser parser;
  const Bytes header_only = {0x42, 0x01};
  int32_t id = -2;
  EXPECT_EQ(parser.ReadSeqParameterSet(Unit(header_only), &id), SyntaxParseStatus::Malformed);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(failures.Next(), std::vector<std::string>{"br->ReadBits(4, &sps->video_parameter_set_id)"});
  EXPECT_EQ(parser.GetSps(0), nullptr);

  HevcSpsDraft draft;
  draft.id = 3;
  draft.width = 1280;
  ASSERT_EQ(AddSps(parser, draft, &id), SyntaxParseStatus::Ok);
  EXPECT_EQ(id, 3);
  const HevcSeqParamSet* sps = parser.GetSps(3);
  ASSERT_NE(sps, nullptr);
  EXPECT_EQ(sps->pic_width_in_luma_samples, 1280);
  EXPECT_EQ(sps->general_profile_tier_level_data[0], 1);     // space 0, tier 0, Main
  EXPECT_EQ(sps->general_profile_tier_level_data[1], 0x60);  // compatibility flags 1 and 2
  EXPECT_EQ(sps->general_profile_tier_level_data[5], 0x90);
  EXPECT_EQ(sps->general_profile_tier_level_data[11], 123);
  EXPECT_EQ(sps->log2_max_pic_order_cnt_lsb_minus4, 4);
  EXPECT_TRUE(sps->strong_intra_smoothing_enabled_flag);
  draft.width = 640;
  ASSERT_EQ(AddSps(parser, draft), SyntaxParseStatus::Ok);
  EXPECT_EQ(parser.GetSps(3)->pic_width_in_luma_samples, 640);  // replaced

  // Ordering info for the highest sub-layer only.
  HevcSpsDraft layered;
  layered.max_sub_layers_minus1 = 2;
  layered.ordering_info = false;
  ASSERT_EQ(AddSps(parser, layered), SyntaxParseStatus::Ok);
  sps = parser.GetSps(0);
  EXPECT_EQ(sps->max_dec_pic_buffering_minus1[2], 6);
  EXPECT_EQ(sps->max_num_reorder_pics[2], 4);
  EXPECT_EQ(sps->max_latency_increase_plus1[2], 2);
  EXPECT_EQ(sps->max_dec_pic_buffering_minus1[0], 0);
  EXPECT_EQ(sps->max_dec_pic_buffering_minus1[1], 0);

  // separate_colour_plane_flag only with 4:4:4.
  HevcSpsDraft chroma;
  chroma.id = 1;
  ASSERT_EQ(AddSps(parser, chroma), SyntaxParseStatus::Ok);
  EXPECT_EQ(parser.GetSps(1)->GetChromaArrayType(), 1);
  chroma.chroma_format_idc = 3;
  chroma.separate_colour_planes = true;
  ASSERT_EQ(AddSps(parser, chroma), SyntaxParseStatus::Ok);
  EXPECT_TRUE(parser.GetSps(1)->separate_colour_plane_flag);
  EXPECT_EQ(parser.GetSps(1)->GetChromaArrayType(), 0);
  EXPECT_EQ(parser.GetSps(1)->pic_width_in_luma_samples, 1920);
  EXPECT_TRUE(failures.Next().empty());

  EXPECT_EQ(parser.GetSps(0)->GetPicSizeInCtbsY(), 510u);  // 30 x 17
}

TEST(HevcSyntaxSps, ProfileTierLevelWithSubLayers) {
  // With one sub-layer: 96 + 2 + 14 bits, then 88 and/or 8 as the flags
  // say; the fields after it read right only when exactly those are read.
  const std::vector<std::pair<bool, bool>> flags = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& f : flags) {
    for (int layers : {1, 7}) {
      SCOPED_TRACE(std::to_string(f.first) + std::to_string(f.second) + " " + std::to_string(layers));
      test::MainLog log;
      HevcSyntaxParser parser;
      HevcSpsDraft draft;
      draft.id = 5;
      draft.max_sub_layers_minus1 = layers;
      draft.sub_layer_flags.assign(static_cast<size_t>(layers), f);
      draft.width = 352;
      draft.height = 288;
      ASSERT_EQ(AddSps(parser, draft), SyntaxParseStatus::Ok) << log.Text();
      const HevcSeqParamSet* sps = parser.GetSps(5);
      ASSERT_NE(sps, nullptr);
      EXPECT_EQ(sps->max_sub_layers_minus1, layers);
      EXPECT_EQ(sps->pic_width_in_luma_samples, 352);
      EXPECT_EQ(sps->pic_height_in_luma_samples, 288);
      EXPECT_EQ(sps->max_num_reorder_pics[layers], 2 + layers);
    }
  }
  // Without sub-layers exactly 96 bits: the draft's defaults read right.
  test::MainLog log;
  HevcSyntaxParser parser;
  HevcSpsDraft plain;
  plain.id = 7;
  ASSERT_EQ(AddSps(parser, plain), SyntaxParseStatus::Ok);
  EXPECT_EQ(parser.GetSps(7)->pic_height_in_luma_samples, 1080);
}

// A VUI with every part present, HRD for each sub-layer included.
void PutFullVui(Bits& b, int aspect_ratio_idc, int max_sub_layers_minus1) {
  b.Flag(true).Put(aspect_ratio_idc, 8);
  if (aspect_ratio_idc == 255) b.Put(0, 16).Put(11, 16);
  b.Flag(true).Flag(true);                                 // overscan
  b.Flag(true).Put(5, 3).Flag(false).Flag(true);           // video signal, colour description
  b.Put(9, 8).Put(16, 8).Put(9, 8);                        // primaries, transfer, matrix
  b.Flag(true).UE(2).UE(2);                                // chroma location
  b.Put(0b010, 3);                                         // neutral chroma, field_seq, frame_field_info
  b.Flag(true).UE(1).UE(2).UE(3).UE(4);                    // default display window
  b.Flag(true).Put(1001, 32).Put(60000, 32).Flag(true).UE(0);  // timing, poc proportional
  b.Flag(true);                                            // hrd parameters present
  b.Flag(true).Flag(true).Flag(true);                      // nal, vcl, sub_pic
  b.Put(23, 8).Put(4, 5).Flag(true).Put(4, 5);             // sub_pic fields
  b.Put(0x45, 8).Put(6, 4).Put(23, 5).Put(23, 5).Put(23, 5);
  auto sub_layer_hrd = [&b](int cpb_cnt_minus1) {
    for (int k = 0; k <= cpb_cnt_minus1; ++k) b.UE(1000 + k).UE(2000).UE(300).UE(400).Flag(k == 0);
  };
  for (int i = 0; i <= max_sub_layers_minus1; ++i) {
    if (i % 3 == 0) {
      // Rate not fixed, not low delay: a cpb count, two CPBs.
      b.Flag(false).Flag(false).Flag(false).UE(1);
      sub_layer_hrd(1);
      sub_layer_hrd(1);
    } else if (i % 3 == 1) {
      // Fixed rate (an elemental duration), a cpb count of one CPB.
      b.Flag(true).UE(0).UE(0);
      sub_layer_hrd(0);
      sub_layer_hrd(0);
    } else {
      // Rate not fixed, low delay: no cpb count.
      b.Flag(false).Flag(false).Flag(true);
      sub_layer_hrd(0);
      sub_layer_hrd(0);
    }
  }
  b.Flag(true).Put(0b101, 3).UE(7).UE(2).UE(1).UE(15).UE(15);  // bitstream restriction
}

HevcSpsDraft FullSps() {
  HevcSpsDraft draft;
  draft.id = 2;
  draft.max_sub_layers_minus1 = 2;
  draft.sub_layer_flags = {{true, true}, {false, true}};
  draft.chroma_format_idc = 2;
  draft.window = true;
  draft.window_offsets[1] = 8;
  draft.window_offsets[3] = 4;
  draft.bit_depth_luma_minus8 = 2;
  draft.bit_depth_chroma_minus8 = 2;
  draft.log2_max_poc_lsb_minus4 = 12;
  draft.scaling_list_data = test::PutHevcScalingListData;
  draft.sao = true;
  draft.pcm = true;
  draft.num_short_term_sets = 3;
  HevcStRpsDraft predicted;
  predicted.predict = true;
  predicted.sign = true;
  predicted.flags = {{true, true}, {false, true}, {true, true}};
  draft.st_sets = {Explicit({{0, true}, {0, true}}), predicted, Explicit({{3, false}}, {{0, true}})};
  draft.long_term = true;
  draft.num_long_term = 3;
  draft.lt_entries = {{5, true}, {900, false}, {65535, true}};
  draft.temporal_mvp = true;
  draft.vui = [](Bits& b) { PutFullVui(b, 255, 2); };
  return draft;
}

TEST(HevcSyntaxSps, EveryOptionalPartAndEveryTruncation) {
  test::MainLog log;
  Failures failures(log);
  HevcSyntaxParser parser;
  const HevcSpsDraft draft = FullSps();
  int32_t id = -2;
  ASSERT_EQ(AddSps(parser, draft, &id), SyntaxParseStatus::Ok) << log.Text();
  ASSERT_EQ(id, 2);
  const HevcSeqParamSet& sps = *parser.GetSps(2);
  EXPECT_EQ(sps.chroma_format_idc, 2);
  EXPECT_EQ(sps.bit_depth_luma_minus8, 2);
  EXPECT_TRUE(sps.scaling_list_enabled_flag);
  EXPECT_TRUE(sps.scaling_list_data_present_flag);
  EXPECT_TRUE(sps.sample_adaptive_offset_enabled_flag);
  EXPECT_TRUE(sps.pcm_enabled_flag);
  EXPECT_EQ(sps.pcm_sample_bit_depth_luma_minus1, 7);
  EXPECT_EQ(sps.log2_diff_max_min_pcm_luma_coding_block_size, 1);
  EXPECT_TRUE(sps.pcm_loop_filter_disabled_flag);
  ASSERT_EQ(sps.st_ref_pic_sets.size(), 3u);
  EXPECT_EQ(Negatives(sps.st_ref_pic_sets[1]), (std::vector<int32_t>{-1, -2, -3}));
  EXPECT_EQ(Negatives(sps.st_ref_pic_sets[2]), (std::vector<int32_t>{-4}));
  EXPECT_EQ(Positives(sps.st_ref_pic_sets[2]), (std::vector<int32_t>{1}));
  EXPECT_EQ(sps.lt_ref_pic_poc_lsb, (std::vector<int32_t>{5, 900, 65535}));
  EXPECT_EQ(sps.used_by_curr_pic_lt_flags, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(sps.temporal_mvp_enabled_flag);
  ASSERT_TRUE(sps.vui_parameters_present);
  EXPECT_EQ(sps.vui.aspect_ratio_idc, 255);
  EXPECT_EQ(sps.vui.sar_width, 0);
  EXPECT_EQ(sps.vui.sar_height, 11);
  EXPECT_EQ(sps.vui.transfer_characteristics, 16);
  EXPECT_TRUE(sps.vui.bitstream_restriction_flag);
  EXPECT_EQ(sps.vui.min_spatial_segmentation_idc, 7);  // read after the HRD
  int32_t sar_w = -1, sar_h = -1;
  sps.GetSampleAspectRatio(&sar_w, &sar_h);
  EXPECT_EQ(sar_w, 0);  // as read, zero included
  EXPECT_EQ(sar_h, 11);
  EXPECT_TRUE(failures.Next().empty());

  // Every shorter unit fails on a read and stores nothing (the draft ends
  // with the VUI's last element: no trailing bits).
  HevcSpsDraft bare = draft;
  bare.id = 9;
  bare.trailing = false;
  const Bytes unit = test::HevcSpsUnit(bare);
  for (size_t size = 2; size < unit.size(); ++size) {
    NalUnit nalu;
    ASSERT_TRUE(nalu.Parse(NalUnitCodec::H265, unit.data(), size));
    int32_t cut_id = -2;
    ASSERT_EQ(parser.ReadSeqParameterSet(nalu, &cut_id), SyntaxParseStatus::Malformed) << size;
    EXPECT_EQ(cut_id, -1);
    const auto logged = failures.Next();
    ASSERT_EQ(logged.size(), 1u) << size;
    EXPECT_EQ(logged[0].rfind("br->", 0), 0u) << logged[0];
  }
  EXPECT_EQ(parser.GetSps(9), nullptr);
  int32_t whole_id = -2;
  EXPECT_EQ(parser.ReadSeqParameterSet(Unit(unit), &whole_id), SyntaxParseStatus::Ok);
  EXPECT_EQ(whole_id, 9);
}

TEST(HevcSyntaxSps, BoundsOnCountsWidthsAndSizes) {
  test::MainLog log;
  Failures failures(log);
  struct Case {
    std::string name;
    std::function<void(HevcSpsDraft&)> change;
    std::string text;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"64 sets", [](HevcSpsDraft& d) {
         d.num_short_term_sets = 64;
         d.st_sets.assign(64, Explicit({{0, true}}));
       }, ""},
      {"65 sets", [](HevcSpsDraft& d) { d.num_short_term_sets = 65; }, "sps->num_short_term_ref_pic_sets <= 64"},
      {"2^31-2 sets", [](HevcSpsDraft& d) { d.num_short_term_sets = 0x7FFFFFFE; },
       "sps->num_short_term_ref_pic_sets <= 64"},
      {"32 long-term", [](HevcSpsDraft& d) {
         d.long_term = true;
         d.num_long_term = 32;
         d.lt_entries.assign(32, {1, true});
       }, ""},
      {"33 long-term", [](HevcSpsDraft& d) {
         d.long_term = true;
         d.num_long_term = 33;
       }, "sps->num_long_term_ref_pics <= 32"},
      {"lsb 16 bits", [](HevcSpsDraft& d) { d.log2_max_poc_lsb_minus4 = 12; }, ""},
      {"lsb 17 bits", [](HevcSpsDraft& d) { d.log2_max_poc_lsb_minus4 = 13; },
       "sps->log2_max_pic_order_cnt_lsb_minus4 <= 12"},
      {"ctb 16", [](HevcSpsDraft& d) {
         d.log2_min_cb_minus3 = 0;
         d.log2_diff_max_min_cb = 1;
       }, ""},
      {"ctb 8", [](HevcSpsDraft& d) { d.log2_diff_max_min_cb = 0; }, "CtbLog2SizeY >= 4 && CtbLog2SizeY <= 6"},
      {"ctb 128", [](HevcSpsDraft& d) {
         d.log2_min_cb_minus3 = 1;
         d.log2_diff_max_min_cb = 3;
       }, "CtbLog2SizeY >= 4 && CtbLog2SizeY <= 6"},
      {"ctb shift overflow", [](HevcSpsDraft& d) { d.log2_diff_max_min_cb = 0x7FFFFFFE; },
       "CtbLog2SizeY >= 4 && CtbLog2SizeY <= 6"},
      {"width 0", [](HevcSpsDraft& d) { d.width = 0; },
       "sps->pic_width_in_luma_samples > 0 && sps->pic_width_in_luma_samples <= 65535"},
      {"width 65535", [](HevcSpsDraft& d) { d.width = 65535; }, ""},
      {"width 65536", [](HevcSpsDraft& d) { d.width = 65536; },
       "sps->pic_width_in_luma_samples > 0 && sps->pic_width_in_luma_samples <= 65535"},
      {"height 0", [](HevcSpsDraft& d) { d.height = 0; },
       "sps->pic_height_in_luma_samples > 0 && sps->pic_height_in_luma_samples <= 65535"},
      {"height 2^31-2", [](HevcSpsDraft& d) { d.height = 0x7FFFFFFE; },
       "sps->pic_height_in_luma_samples > 0 && sps->pic_height_in_luma_samples <= 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HevcSyntaxParser parser;
    HevcSpsDraft draft;
    c.change(draft);
    int32_t id = -2;
    EXPECT_EQ(AddSps(parser, draft, &id), c.text.empty() ? SyntaxParseStatus::Ok : SyntaxParseStatus::Malformed);
    EXPECT_EQ(failures.Next(), c.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.text});
    EXPECT_EQ(id, c.text.empty() ? 0 : -1);
  }
  HevcSyntaxParser parser;
  HevcSpsDraft largest;
  largest.width = 65535;
  largest.height = 65535;
  largest.log2_diff_max_min_cb = 1;  // 16x16
  ASSERT_EQ(AddSps(parser, largest), SyntaxParseStatus::Ok);
  EXPECT_EQ(parser.GetSps(0)->GetPicSizeInCtbsY(), 4096u * 4096u);
}

TEST(HevcSyntaxSps, SampleAspectRatiosAndCodedSize) {
  test::MainLog log;
  HevcSeqParamSet sps;
  const std::vector<std::tuple<int, int, int>> table = {
      {0, 1, 1}, {1, 1, 1}, {2, 12, 11}, {13, 160, 99}, {14, 4, 3}, {15, 3, 2}, {16, 2, 1}, {17, 1, 1}, {254, 1, 1}};
  for (const auto& [idc, w, h] : table) {
    sps.vui.aspect_ratio_idc = idc;
    int32_t sar_w = 0, sar_h = 0;
    sps.GetSampleAspectRatio(&sar_w, &sar_h);
    EXPECT_EQ(sar_w, w) << idc;
    EXPECT_EQ(sar_h, h) << idc;
  }
  EXPECT_EQ(Count(log.Text(), "Unknown aspect_ratio_idc 17\n"), 1u) << log.Text();
  EXPECT_EQ(Count(log.Text(), "Unknown aspect_ratio_idc 254\n"), 1u);

  // 1920x1088 with a bottom offset of 4 chroma rows: 1080 in 4:2:0, 1084
  // in 4:2:2, through the reader.
  for (const auto& [chroma, height] : std::vector<std::pair<int, int>>{{1, 1080}, {2, 1084}, {3, 1084}, {0, 1084}}) {
    HevcSyntaxParser parser;
    HevcSpsDraft draft;
    draft.chroma_format_idc = chroma;
    draft.height = 1088;
    draft.window = true;
    draft.window_offsets[3] = 4;
    draft.vui = [](Bits& b) { PutFullVui(b, 14, 0); };
    ASSERT_EQ(AddSps(parser, draft), SyntaxParseStatus::Ok);
    int32_t w = 0, h = 0, pw = 0, ph = 0;
    ASSERT_TRUE(GetHevcCodedSize(*parser.GetSps(0), &w, &h, &pw, &ph));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, height) << chroma;
    EXPECT_EQ(pw, 4);
    EXPECT_EQ(ph, 3);
  }

  // Offsets as large as ue(v) gives: 64-bit sums, and a window reaching a
  // side leaves no picture.
  HevcSeqParamSet big;
  big.pic_width_in_luma_samples = 1920;
  big.pic_height_in_luma_samples = 1080;
  big.chroma_format_idc = 1;
  big.conformance_window_flag = true;
  struct Window {
    int32_t left, right, top, bottom;
    bool ok;
  };
  const std::vector<Window> windows = {{0, 0, 0, 0, true},
                                       {479, 480, 0, 0, true},
                                       {480, 480, 0, 0, false},
                                       {0, 0, 540, 0, false},
                                       {0x7FFFFFFE, 0x7FFFFFFE, 0, 0, false},
                                       {0, 0, 0x7FFFFFFE, 0x7FFFFFFE, false}};
  for (const Window& win : windows) {
    big.conf_win_left_offset = win.left;
    big.conf_win_right_offset = win.right;
    big.conf_win_top_offset = win.top;
    big.conf_win_bottom_offset = win.bottom;
    int32_t w = -1, h = -1, pw = -1, ph = -1;
    EXPECT_EQ(GetHevcCodedSize(big, &w, &h, &pw, &ph), win.ok) << win.left << " " << win.top;
    if (win.ok) {
      EXPECT_EQ(w, 1920 - 2 * (win.left + win.right));
      EXPECT_EQ(pw, 1);
    } else {
      EXPECT_EQ(w, -1);  // nothing written
    }
  }
  big.chroma_format_idc = 5;
  big.conf_win_left_offset = big.conf_win_right_offset = big.conf_win_top_offset = big.conf_win_bottom_offset = 0;
  int32_t w = -1, h = -1, pw = -1, ph = -1;
  EXPECT_FALSE(GetHevcCodedSize(big, &w, &h, &pw, &ph));
  EXPECT_EQ(w, -1);
  EXPECT_EQ(Count(log.Text(), "Unexpected chroma_format_idc 5\n"), 1u);
  big.conformance_window_flag = false;  // without a window the format is not looked at
  EXPECT_TRUE(GetHevcCodedSize(big, &w, &h, &pw, &ph));
  EXPECT_EQ(h, 1080);
}

// ---- Picture parameter sets ----

TEST(HevcSyntaxPps, TilesExtensionAndStoredWithoutSps) {
  test::MainLog log;
  Failures failures(log);
  HevcSyntaxParser parser;
  HevcPpsDraft draft;
  draft.id = 4;
  draft.sps_id = 7;  // not stored: the PPS is kept anyway
  draft.tiles = true;
  draft.uniform = false;
  draft.tile_columns_minus1 = 3;
  draft.tile_rows_minus1 = 2;
  draft.column_widths_minus1 = {4, 5, 6};
  draft.row_heights_minus1 = {7, 8};
  draft.deblocking_control = true;
  draft.deblocking_override_enabled = true;
  draft.scaling_list_data = test::PutHevcScalingListData;
  draft.cu_qp_delta = true;
  draft.cu_qp_delta_depth = 2;
  int32_t id = -2;
  ASSERT_EQ(AddPps(parser, draft, &id), SyntaxParseStatus::Ok);
  EXPECT_EQ(id, 4);
  const HevcPicParamSet& pps = *parser.GetPps(4);
  EXPECT_EQ(pps.seq_parameter_set_id, 7);
  EXPECT_EQ(pps.column_width_minus1, (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ(pps.row_height_minus1, (std::vector<int32_t>{7, 8}));
  EXPECT_FALSE(pps.uniform_spacing_flag);
  EXPECT_TRUE(pps.loop_filter_across_tiles_enabled_flag);
  EXPECT_EQ(pps.diff_cu_qp_delta_depth, 2);
  EXPECT_EQ(pps.cb_qp_offset, -1);
  EXPECT_EQ(pps.cr_qp_offset, 1);
  EXPECT_EQ(pps.beta_offset_div2, -2);
  EXPECT_EQ(pps.tc_offset_div2, 3);
  EXPECT_TRUE(pps.scaling_list_data_present_flag);
  EXPECT_FALSE(pps.chroma_qp_offset_list_enabled_flag);

  // Without pps_extension_present_flag nothing after it is read: junk
  // there and no trailing bits change nothing.
  HevcPpsDraft plain;
  plain.tail = [](Bits& b) { b.Put(0xFFFF, 16); };
  plain.trailing = false;
  ASSERT_EQ(AddPps(parser, plain), SyntaxParseStatus::Ok);
  EXPECT_TRUE(parser.GetPps(0)->uniform_spacing_flag);
  EXPECT_FALSE(parser.GetPps(0)->chroma_qp_offset_list_enabled_flag);
  EXPECT_TRUE(failures.Next().empty());
}

TEST(HevcSyntaxPps, RangeExtensionReadsExactlyTenBits) {
  test::MainLog log;
  Failures failures(log);
  // The range extension's last flag is placed as the first bit of a byte
  // (init_qp_minus26 and cu_qp_delta move it), so that cutting that byte
  // off fails exactly on it.
  for (bool transform_skip : {false, true}) {
    bool tested = false;
    for (int qp = 0; qp < 12 && !tested; ++qp) {
      for (bool cu_qp : {false, true}) {
        HevcPpsDraft draft;
        draft.init_qp_minus26 = qp;
        draft.cu_qp_delta = cu_qp;
        draft.transform_skip = transform_skip;
        draft.extension = true;
        draft.range_extension = true;
        draft.chroma_qp_offset_list = true;
        draft.trailing = false;
        size_t before = 0;
        test::HevcPpsUnit(draft, &before);
        // 1 + 7 + (transform skip: ue(1), 3 bits) + 1 bits after the flag.
        const size_t flag_at = before + 9 + (transform_skip ? 3 : 0);
        if (flag_at % 8 != 0) continue;
        SCOPED_TRACE(transform_skip);
        tested = true;
        const Bytes unit = test::HevcPpsUnit(draft);
        ASSERT_EQ(unit.size(), 2 + flag_at / 8 + 1);  // no escapes in this unit
        HevcSyntaxParser parser;
        int32_t id = -2;
        ASSERT_EQ(parser.ReadPicParameterSet(Unit(unit), &id), SyntaxParseStatus::Ok);
        EXPECT_TRUE(parser.GetPps(0)->chroma_qp_offset_list_enabled_flag);
        NalUnit cut;
        ASSERT_TRUE(cut.Parse(NalUnitCodec::H265, unit.data(), unit.size() - 1));
        EXPECT_EQ(parser.ReadPicParameterSet(cut, &id), SyntaxParseStatus::Malformed);
        EXPECT_EQ(failures.Next(), std::vector<std::string>{"br->ReadBool(&pps->chroma_qp_offset_list_enabled_flag)"});
      }
    }
    EXPECT_TRUE(tested);
  }
}

TEST(HevcSyntaxPps, BoundsOnCounts) {
  test::MainLog log;
  Failures failures(log);
  struct Case {
    std::string name;
    std::function<void(HevcPpsDraft&)> change;
    std::string text;
  };
  auto tiles = [](uint64_t columns, uint64_t rows) {
    return [columns, rows](HevcPpsDraft& d) {
      d.tiles = true;
      d.uniform = false;
      d.tile_columns_minus1 = columns;
      d.tile_rows_minus1 = rows;
      d.column_widths_minus1.assign(columns < 100 ? columns : 0, 1);
      d.row_heights_minus1.assign(rows < 100 ? rows : 0, 1);
    };
  };
  const std::vector<Case> cases = {
      {"20 x 22 tiles", tiles(19, 21), ""},
      {"21 columns", tiles(20, 0), "pps->num_tile_columns_minus1 <= 19"},
      {"23 rows", tiles(0, 22), "pps->num_tile_rows_minus1 <= 21"},
      {"2^31-2 columns", tiles(0x7FFFFFFE, 0), "pps->num_tile_columns_minus1 <= 19"},
      {"l0 14", [](HevcPpsDraft& d) { d.l0_default_minus1 = 14; }, ""},
      {"l0 15", [](HevcPpsDraft& d) { d.l0_default_minus1 = 15; }, "pps->num_ref_idx_l0_default_active_minus1 <= 14"},
      {"l1 15", [](HevcPpsDraft& d) { d.l1_default_minus1 = 15; }, "pps->num_ref_idx_l1_default_active_minus1 <= 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HevcSyntaxParser parser;
    HevcPpsDraft draft;
    c.change(draft);
    int32_t id = -2;
    EXPECT_EQ(AddPps(parser, draft, &id), c.text.empty() ? SyntaxParseStatus::Ok : SyntaxParseStatus::Malformed);
    EXPECT_EQ(failures.Next(), c.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.text});
    if (c.text.empty()) {
      EXPECT_EQ(id, 0);
    } else {
      EXPECT_EQ(parser.GetPps(0), nullptr);
    }
  }
}

// ---- Slice segment headers ----

class HevcSliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1920x1080 with 64x64 blocks, 8-bit lsb, no sets, SAO off.
    ASSERT_EQ(AddSps(parser_, HevcSpsDraft()), SyntaxParseStatus::Ok);
    ASSERT_EQ(AddPps(parser_, HevcPpsDraft()), SyntaxParseStatus::Ok);
  }
  void Store(const HevcSpsDraft& sps, const HevcPpsDraft& pps) {
    ASSERT_EQ(AddSps(parser_, sps), SyntaxParseStatus::Ok);
    ASSERT_EQ(AddPps(parser_, pps), SyntaxParseStatus::Ok);
  }
  SyntaxParseStatus Read(const Bytes& unit) {
    NalUnit nalu;
    EXPECT_TRUE(nalu.Parse(NalUnitCodec::H265, unit.data(), unit.size()));
    return parser_.ReadSliceSegmentHeader(nalu, &header_);
  }
  // Expects Ok with the header ending at bits (unescaped payload bits,
  // alignment included) plus 8 per emulation-prevention byte among those
  // bits. bits by reference: it is often set by the call that makes unit.
  void ExpectSize(const Bytes& unit, const size_t& bits) {
    ASSERT_EQ(Read(unit), SyntaxParseStatus::Ok) << log_.Text();
    size_t escapes = 0, unescaped = 0;
    int zeros = 0;
    for (size_t i = 2; i < unit.size() && unescaped < bits / 8; ++i) {
      if (zeros >= 2 && unit[i] == 3) {
        ++escapes;
        zeros = 0;
        continue;
      }
      zeros = unit[i] == 0 ? zeros + 1 : 0;
      ++unescaped;
    }
    EXPECT_EQ(header_.header_bit_size, static_cast<int64_t>(bits + 8 * escapes));
    EXPECT_TRUE(failures_.Next().empty());
  }
  void ExpectFailure(const Bytes& unit, const std::string& text) {
    EXPECT_EQ(Read(unit), SyntaxParseStatus::Malformed);
    EXPECT_EQ(header_.header_bit_size, 0);
    EXPECT_EQ(failures_.Next(), std::vector<std::string>{text});
  }

  test::MainLog log_;
  Failures failures_{log_};
  HevcSyntaxParser parser_;
  HevcSliceSegmentHeader header_;
};

TEST_F(HevcSliceTest, IdrHeaderOfEightBitsCraAndTrail) {
  Bits idr;
  idr.Flag(true).Flag(false).UE(0).UE(2).SE(0);  // 7 bits
  size_t bits = 0;
  const Bytes unit = test::HevcSliceUnit(19, idr, &bits);
  ASSERT_EQ(bits, 8u);
  ExpectSize(unit, 8);
  EXPECT_TRUE(header_.first_slice_segment_in_pic_flag);
  EXPECT_TRUE(header_.IsISlice());
  EXPECT_TRUE(header_.pic_output_flag);
  EXPECT_TRUE(header_.collocated_from_l0);

  // CRA (21) reads no_output_of_prior_pics_flag and the picture order
  // count; TRAIL_R (1) reads no such flag.
  Bits cra;
  cra.Flag(true).Flag(true).UE(0).UE(2).Put(0xA5, 8).Flag(false).UE(0).UE(0).SE(-3);
  ExpectSize(test::HevcSliceUnit(21, cra, &bits), bits);
  EXPECT_TRUE(header_.no_output_of_prior_pics_flag);
  EXPECT_EQ(header_.slice_pic_order_cnt_lsb, 0xA5);
  EXPECT_EQ(header_.slice_qp_delta, -3);
  Bits trail;
  trail.Flag(true).UE(0).UE(2).Put(0x5A, 8).Flag(false).UE(0).UE(0).SE(4);
  ExpectSize(test::HevcSliceUnit(1, trail, &bits), bits);
  EXPECT_FALSE(header_.no_output_of_prior_pics_flag);
  EXPECT_EQ(header_.slice_pic_order_cnt_lsb, 0x5A);
  EXPECT_EQ(header_.slice_qp_delta, 4);

  // An empty payload fails on the first flag.
  const Bytes empty = {0x02, 0x01};
  ExpectFailure(empty, "br->ReadBool(&slice_header->first_slice_segment_in_pic_flag)");
}

TEST_F(HevcSliceTest, ParameterSetLookups) {
  Bits missing_pps;
  missing_pps.Flag(true).Flag(false).UE(5).UE(2).SE(0);
  ExpectFailure(test::HevcSliceUnit(19, missing_pps), "pps");
  HevcPpsDraft orphan;
  orphan.id = 1;
  orphan.sps_id = 3;
  ASSERT_EQ(AddPps(parser_, orphan), SyntaxParseStatus::Ok);
  Bits missing_sps;
  missing_sps.Flag(true).Flag(false).UE(1).UE(2).SE(0);
  ExpectFailure(test::HevcSliceUnit(19, missing_sps), "sps");
  // Once the SPS arrives the same slice reads.
  HevcSpsDraft late;
  late.id = 3;
  ASSERT_EQ(AddSps(parser_, late), SyntaxParseStatus::Ok);
  size_t bits = 0;
  const Bytes unit = test::HevcSliceUnit(19, missing_sps, &bits);
  ExpectSize(unit, bits);
  EXPECT_EQ(bits, 16u);
}

TEST_F(HevcSliceTest, SegmentAddressWidthFollowsThePictureSize) {
  // 1920x1080 in 64x64 blocks: 510 blocks, 9 bits.
  Bits later;
  later.Flag(false).Flag(false).UE(0).Put(509, 9).UE(2).SE(0);
  size_t bits = 0;
  ExpectSize(test::HevcSliceUnit(19, later, &bits), bits);
  EXPECT_EQ(header_.segment_address, 509);
  EXPECT_EQ(bits, 24u);  // 16 bits of syntax, then the alignment
  // One block: no address bits at all.
  HevcSpsDraft tiny;
  tiny.id = 1;
  tiny.width = 64;
  tiny.height = 64;
  HevcPpsDraft pps;
  pps.id = 1;
  pps.sps_id = 1;
  Store(tiny, pps);
  Bits one;
  one.Flag(false).Flag(false).UE(1).UE(2).SE(0);
  ExpectSize(test::HevcSliceUnit(19, one, &bits), bits);
  EXPECT_EQ(bits, 16u);  // 9 bits of syntax
  EXPECT_EQ(header_.segment_address, 0);
}

TEST_F(HevcSliceTest, ShortTermSetIndexBySetCount) {
  struct Case {
    uint64_t sets;
    bool index_bits;
    uint64_t index;
    bool ok;
  };
  const std::vector<Case> cases = {{1, false, 0, true}, {5, true, 4, true}, {5, true, 5, false},
                                   {5, true, 6, false}, {5, true, 7, false}, {0, false, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sets) + " sets, index " + std::to_string(c.index));
    HevcSpsDraft sps;
    sps.id = 2;
    sps.num_short_term_sets = c.sets;
    for (uint64_t i = 0; i < c.sets; ++i) sps.st_sets.push_back(Explicit({{i, i % 2 == 0}, {0, true}}));
    HevcPpsDraft pps;
    pps.id = 2;
    pps.sps_id = 2;
    pps.lists_modification = true;  // NumPicTotalCurr decides whether list 0 entries follow
    Store(sps, pps);
    Bits b;
    b.Flag(true).UE(2).UE(1).Put(7, 8).Flag(true);
    if (c.index_bits) b.Put(c.index, 3);
    const int32_t used = c.ok ? (c.index % 2 == 0 ? 2 : 1) : 0;
    b.Flag(false);  // num_ref_idx_active_override_flag
    if (used > 1) b.Flag(true).Put(1, 1);  // list 0 modified, one 1-bit entry
    b.UE(0).SE(1);
    size_t bits = 0;
    const Bytes unit = test::HevcSliceUnit(1, b, &bits);
    if (!c.ok) {
      ExpectFailure(unit, "slice_header->short_term_ref_pic_set_idx < sps->num_short_term_ref_pic_sets");
      continue;
    }
    ExpectSize(unit, bits);
    EXPECT_EQ(header_.short_term_ref_pic_set_idx, static_cast<int32_t>(c.index));
    EXPECT_EQ(header_.GetNumPicTotalCurr(*parser_.GetSps(2)), used);
    EXPECT_EQ(header_.slice_qp_delta, 1);
  }
}

TEST_F(HevcSliceTest, DependentSegmentSkipsToTheEntryPoints) {
  HevcPpsDraft pps;
  pps.id = 1;
  pps.dependent_slices = true;
  pps.entropy_sync = true;
  pps.extra_slice_header_bits = 5;  // would be read by an independent segment
  ASSERT_EQ(AddPps(parser_, pps), SyntaxParseStatus::Ok);
  Bits b;
  b.Flag(false).UE(1).Flag(true).Put(300, 9).UE(2).UE(11).Put(0xABC, 12).Put(0x123, 12);
  size_t bits = 0;
  ExpectSize(test::HevcSliceUnit(1, b, &bits), bits);
  EXPECT_TRUE(header_.dependent_slice_segment_flag);
  EXPECT_EQ(header_.segment_address, 300);
  EXPECT_EQ(header_.num_entry_point_offsets, 2);
  EXPECT_EQ(header_.offset_len_minus1, 11);
  EXPECT_EQ(header_.slice_type, 0);  // never read

  // With layer_id 1 a dependent segment still reads to the end.
  const Bytes layered = test::HevcSliceUnit(1, b, &bits, 1);
  ExpectSize(layered, bits);
  EXPECT_EQ(Count(log_.Text(), "NOT IMPLEMENTED"), 0u);
}

TEST_F(HevcSliceTest, MultiLayerIndependentSegmentsAreUnsupportedEveryTime) {
  Bits b;
  b.Flag(true).UE(0).UE(2).Put(3, 8).Flag(false).UE(0).UE(0).SE(0);
  const Bytes unit = test::HevcSliceUnit(1, b, nullptr, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Read(unit), SyntaxParseStatus::Unsupported);
    EXPECT_EQ(header_.header_bit_size, 0);
  }
  EXPECT_EQ(Count(log_.Text(), "NOT IMPLEMENTEDMulti-layer streams are not supported.\n"), 3u) << log_.Text();
  EXPECT_EQ(Count(log_.Text(), "NOT IMPLEMENTED"), 3u);
  EXPECT_TRUE(failures_.Next().empty());
}

TEST_F(HevcSliceTest, LoopFilterAcrossSlicesFlagAndDeblockingOverride) {
  // Deblocking disabled without override, loop filter across slices on,
  // SAO off: the flag is not read.
  HevcPpsDraft pps;
  pps.id = 1;
  pps.loop_filter_across_slices = true;
  pps.deblocking_control = true;
  pps.deblocking_disabled = true;
  ASSERT_EQ(AddPps(parser_, pps), SyntaxParseStatus::Ok);
  Bits absent;
  absent.Flag(true).Flag(false).UE(1).UE(2).SE(0);
  size_t bits = 0;
  ExpectSize(test::HevcSliceUnit(19, absent, &bits), bits);
  EXPECT_EQ(bits, 16u);
  EXPECT_TRUE(header_.slice_deblocking_filter_disabled_flag);  // taken from the PPS
  // Deblocking on: the flag is read.
  pps.id = 2;
  pps.deblocking_disabled = false;
  ASSERT_EQ(AddPps(parser_, pps), SyntaxParseStatus::Ok);
  Bits present;
  present.Flag(true).Flag(false).UE(2).UE(2).SE(0).Flag(true);
  ExpectSize(test::HevcSliceUnit(19, present, &bits), bits);
  EXPECT_TRUE(header_.slice_loop_filter_across_slices_enabled_flag);
  // Override enabled: the slice disables deblocking itself (the flag is
  // then absent), or overrides the offsets.
  pps.id = 3;
  pps.deblocking_override_enabled = true;
  ASSERT_EQ(AddPps(parser_, pps), SyntaxParseStatus::Ok);
  Bits disabled;
  disabled.Flag(true).Flag(false).UE(3).UE(2).SE(0).Flag(true).Flag(true);
  ExpectSize(test::HevcSliceUnit(19, disabled, &bits), bits);
  EXPECT_TRUE(header_.slice_deblocking_filter_disabled_flag);
  Bits offsets;
  offsets.Flag(true).Flag(false).UE(3).UE(2).SE(0).Flag(true).Flag(false).SE(-3).SE(2).Flag(false);
  ExpectSize(test::HevcSliceUnit(19, offsets, &bits), bits);
  EXPECT_EQ(header_.slice_beta_offset_div2, -3);
  EXPECT_EQ(header_.slice_tc_offset_div2, 2);
}

TEST_F(HevcSliceTest, EmulationPreventionInsideTheHeaderCounts) {
  HevcSpsDraft sps;
  sps.id = 1;
  sps.log2_max_poc_lsb_minus4 = 12;  // a 16-bit lsb of 0
  HevcPpsDraft pps;
  pps.sps_id = 1;
  pps.extra_slice_header_bits = 4;
  Store(sps, pps);
  // 1, 1, 0000, 010 (P), then 16 zero lsb bits, the flag 0 and the four
  // leading zeros of num_negative_pics 16: payload bytes 2 and 3 are zero
  // and byte 4 is 02, so the stream carries an 03 before it.
  Bits b;
  b.Flag(true).UE(0).Put(0, 4).UE(1).Put(0, 16).Flag(false);
  test::PutHevcStRps(b, Explicit(std::vector<HevcStRpsDraft::Entry>(16, {0, true})), 0, 0);
  b.Flag(false).UE(0).SE(0);
  size_t bits = 0;
  const Bytes unit = test::HevcSliceUnit(1, b, &bits);
  ASSERT_EQ(unit[3], 0x00);
  ASSERT_EQ(unit[4], 0x00);
  ASSERT_EQ(unit[5], 0x03);
  ASSERT_EQ(unit[6], 0x02);
  ExpectSize(unit, bits);
  EXPECT_EQ(header_.header_bit_size, static_cast<int64_t>(bits) + 8);  // one escape, counted
}

TEST_F(HevcSliceTest, ListModificationFollowsNumPicTotalCurr) {
  HevcPpsDraft pps;
  pps.id = 1;
  pps.lists_modification = true;
  pps.l0_default_minus1 = 1;
  pps.cabac_init_present = true;
  ASSERT_EQ(AddPps(parser_, pps), SyntaxParseStatus::Ok);
  // Three negative pictures used: ceil(log2 3) = 2 bits per list 0 entry.
  Bits three;
  three.Flag(true).UE(1).UE(1).Put(9, 8).Flag(false);
  test::PutHevcStRps(three, Explicit({{0, true}, {0, true}, {0, true}}), 0, 0);
  three.Flag(false).Flag(true).Put(2, 2).Put(1, 2).Flag(true).UE(2).SE(-7);
  size_t bits = 0;
  ExpectSize(test::HevcSliceUnit(1, three, &bits), bits);
  EXPECT_EQ(header_.GetNumPicTotalCurr(*parser_.GetSps(0)), 3);
  EXPECT_TRUE(header_.cabac_init_flag);
  EXPECT_EQ(header_.five_minus_max_num_merge_cand, 2);
  EXPECT_EQ(header_.slice_qp_delta, -7);
  // One picture used: no modification syntax at all.
  Bits one;
  one.Flag(true).UE(1).UE(1).Put(9, 8).Flag(false);
  test::PutHevcStRps(one, Explicit({{0, true}, {0, false}}), 0, 0);
  one.Flag(false).Flag(true).UE(2).SE(-7);
  ExpectSize(test::HevcSliceUnit(1, one, &bits), bits);
  EXPECT_EQ(header_.GetNumPicTotalCurr(*parser_.GetSps(0)), 1);
  EXPECT_EQ(header_.slice_qp_delta, -7);
  // A B slice modifies list 1 too, with the override's counts.
  Bits both;
  both.Flag(true).UE(1).UE(0).Put(9, 8).Flag(false);
  test::PutHevcStRps(both, Explicit({{0, true}}, {{0, true}, {1, true}}), 0, 0);
  both.Flag(true).UE(0).UE(2);                             // override: l0 1 entry, l1 3 entries
  both.Flag(true).Put(3, 2).Flag(true).Put(0, 2).Put(1, 2).Put(2, 2);
  both.Flag(false).Flag(false).UE(0).SE(5);               // mvd_l1_zero, cabac_init
  ExpectSize(test::HevcSliceUnit(1, both, &bits), bits);
  EXPECT_EQ(header_.num_ref_idx_l1_active_minus1, 2);
  EXPECT_EQ(header_.slice_qp_delta, 5);
}

TEST_F(HevcSliceTest, WeightTablesTemporalMvpAndChromaOffsets) {
  HevcSpsDraft sps;
  sps.id = 1;
  sps.sao = true;
  sps.temporal_mvp = true;
  HevcPpsDraft pps;
  pps.id = 1;
  pps.sps_id = 1;
  pps.weighted_pred = true;
  pps.weighted_bipred = true;
  pps.loop_filter_across_slices = true;
  pps.slice_chroma_qp_offsets = true;
  pps.output_flag_present = true;
  pps.extra_slice_header_bits = 2;
  pps.l1_default_minus1 = 1;
  pps.extension = true;
  pps.range_extension = true;
  pps.chroma_qp_offset_list = true;
  Store(sps, pps);
  for (bool monochrome : {false, true}) {
    SCOPED_TRACE(monochrome);
    if (monochrome) {
      sps.chroma_format_idc = 0;
      ASSERT_EQ(AddSps(parser_, sps), SyntaxParseStatus::Ok);
    }
    // A B slice: list 0 of 1 entry, list 1 of 2 (the PPS default).
    Bits b;
    b.Flag(true).UE(1).Put(2, 2).UE(0).Flag(false).Put(4, 8).Flag(false);
    test::PutHevcStRps(b, Explicit({{0, true}}, {{0, true}}), 0, 0);
    b.Flag(true);                                   // slice_temporal_mvp_enabled_flag
    b.Flag(true);                                   // SAO luma
    if (!monochrome) b.Flag(false);                 // SAO chroma
    b.Flag(false).Flag(true).Flag(false).UE(1);    // no override, mvd_l1_zero, collocated from l1, ref idx 1
    b.UE(6);                                        // luma_log2_weight_denom
    if (!monochrome) b.SE(-1);
    b.Flag(true);                                   // list 0 luma flags
    if (!monochrome) b.Flag(true);                  // list 0 chroma flags
    b.SE(3).SE(-4);
    if (!monochrome) b.SE(1).SE(2).SE(3).SE(4);
    b.Flag(false).Flag(true);                       // list 1 luma flags
    if (!monochrome) b.Flag(true).Flag(false);      // list 1 chroma flags
    if (!monochrome) b.SE(-1).SE(-2).SE(-3).SE(-4);  // entry 0 chroma
    b.SE(5).SE(6);                                  // entry 1 luma
    b.UE(3).SE(-2).SE(1).SE(-1).Flag(true);         // merge, qp, cb, cr, cu chroma qp offset
    b.Flag(true);                                   // loop filter across slices (SAO luma on)
    size_t bits = 0;
    ExpectSize(test::HevcSliceUnit(1, b, &bits), bits);
    EXPECT_FALSE(header_.pic_output_flag);
    EXPECT_TRUE(header_.slice_temporal_mvp_enabled_flag);
    EXPECT_TRUE(header_.mvd_l1_zero_flag);
    EXPECT_FALSE(header_.collocated_from_l0);
    EXPECT_EQ(header_.collocated_ref_idx, 1);
    EXPECT_EQ(header_.five_minus_max_num_merge_cand, 3);
    EXPECT_EQ(header_.slice_qp_delta, -2);
    EXPECT_EQ(header_.slice_cb_qp_offset, 1);
    EXPECT_EQ(header_.slice_cr_qp_offset, -1);
    EXPECT_TRUE(header_.cu_chroma_qp_offset_enabled_flag);
    EXPECT_TRUE(header_.slice_loop_filter_across_slices_enabled_flag);
  }
}

TEST_F(HevcSliceTest, LongTermPictures) {
  HevcSpsDraft sps;
  sps.id = 1;
  sps.long_term = true;
  sps.num_long_term = 3;
  sps.lt_entries = {{5, true}, {9, false}, {12, true}};
  HevcPpsDraft pps;
  pps.id = 1;
  pps.sps_id = 1;
  pps.lists_modification = true;
  Store(sps, pps);
  auto slice = [](uint64_t sps_entries, uint64_t pictures, std::vector<uint64_t> indexes) {
    Bits b;
    b.Flag(true).UE(1).UE(1).Put(20, 8).Flag(false);
    test::PutHevcStRps(b, Explicit({{0, false}}), 0, 0);
    b.UE(sps_entries).UE(pictures);
    for (size_t i = 0; i < indexes.size(); ++i) {
      b.Put(indexes[i], 2).Flag(i == 1);
      if (i == 1) b.UE(3);
    }
    for (uint64_t i = 0; i < pictures && i < 40; ++i) b.Put(17, 8).Flag(true).Flag(false);
    return b;
  };
  // lt_idx_sps 0 and 2 (both used), one picture of its own (used): three
  // current pictures, two list 0 bits.
  Bits ok = slice(2, 1, {0, 2});
  ok.Flag(false).Flag(true).Put(3, 2).UE(0).SE(0);
  size_t bits = 0;
  ExpectSize(test::HevcSliceUnit(1, ok, &bits), bits);
  EXPECT_EQ(header_.used_by_curr_pic_lt_count, 3);
  EXPECT_EQ(header_.GetNumPicTotalCurr(*parser_.GetSps(1)), 3);
  EXPECT_EQ(header_.num_long_term_sps, 2);
  EXPECT_EQ(header_.num_long_term_pics, 1);
  EXPECT_TRUE(header_.long_term_pics_info[1].delta_poc_msb_present_flag);
  EXPECT_EQ(header_.long_term_pics_info[1].delta_poc_msb_cycle_lt, 3);
  EXPECT_FALSE(header_.long_term_pics_info[2].delta_poc_msb_present_flag);

  // An index the SPS's three-entry list does not have (2 bits allow 3).
  Bits beyond = slice(1, 0, {3});
  ExpectFailure(test::HevcSliceUnit(1, beyond), "lt_idx_sps < sps->num_long_term_ref_pics");
  // At most 32 entries in all.
  Bits full = slice(2, 30, {0, 1});
  full.Flag(false).Flag(true).Put(0, 5).UE(0).SE(0);
  ASSERT_EQ(Read(test::HevcSliceUnit(1, full)), SyntaxParseStatus::Ok) << log_.Text();
  EXPECT_EQ(header_.used_by_curr_pic_lt_count, 31);
  Bits over = slice(2, 31, {0, 1});
  ExpectFailure(test::HevcSliceUnit(1, over), "slice_header->num_long_term_sps + slice_header->num_long_term_pics <= 32");
  Bits huge = slice(0x7FFFFFFE, 0x7FFFFFFE, {});
  ExpectFailure(test::HevcSliceUnit(1, huge), "slice_header->num_long_term_sps + slice_header->num_long_term_pics <= 32");
}

TEST_F(HevcSliceTest, EntryPointsAndHeaderExtension) {
  HevcPpsDraft pps;
  pps.id = 1;
  pps.tiles = true;
  pps.tile_columns_minus1 = 2;
  pps.header_extension = true;
  ASSERT_EQ(AddPps(parser_, pps), SyntaxParseStatus::Ok);
  auto slice = [](uint64_t count, uint64_t len_minus1, uint64_t extension) {
    Bits b;
    b.Flag(true).Flag(false).UE(1).UE(2).SE(0).UE(count);
    if (count > 0) b.UE(len_minus1);
    for (uint64_t i = 0; i < count && i < 8; ++i) b.Put(0xFFFFFFFFull >> (31 - (len_minus1 & 31)), static_cast<int>(len_minus1 + 1 > 32 ? 32 : len_minus1 + 1));
    b.UE(extension);
    for (uint64_t i = 0; i < extension && i < 8; ++i) b.Put(0xEE, 8);
    return b;
  };
  // 32-bit entry point offsets are consumed whole.
  size_t bits = 0;
  ExpectSize(test::HevcSliceUnit(19, slice(2, 31, 3), &bits), bits);
  EXPECT_EQ(header_.num_entry_point_offsets, 2);
  EXPECT_EQ(header_.offset_len_minus1, 31);
  ExpectSize(test::HevcSliceUnit(19, slice(0, 0, 0), &bits), bits);
  ExpectFailure(test::HevcSliceUnit(19, slice(2, 32, 0)), "slice_header->offset_len_minus1 <= 31");
  // A count whose offsets cannot fit in what is left of the unit.
  ExpectFailure(test::HevcSliceUnit(19, slice(1000000, 31, 0)),
                "slice_header->num_entry_point_offsets * (slice_header->offset_len_minus1 + 1) <= br->NumBitsLeft()");
  ExpectFailure(test::HevcSliceUnit(19, slice(0x7FFFFFFE, 31, 0)),
                "slice_header->num_entry_point_offsets * (slice_header->offset_len_minus1 + 1) <= br->NumBitsLeft()");
  // An extension longer than the unit.
  ExpectFailure(test::HevcSliceUnit(19, slice(0, 0, 0x7FFFFFFE)), "br->SkipBits(extension_length * 8)");
}

TEST_F(HevcSliceTest, ReferenceIndexCountsAreBounded) {
  HevcPpsDraft pps;
  pps.id = 1;
  pps.weighted_pred = true;
  ASSERT_EQ(AddPps(parser_, pps), SyntaxParseStatus::Ok);
  for (uint64_t count : {14, 15, 1000000}) {
    SCOPED_TRACE(count);
    Bits b;
    b.Flag(true).UE(1).UE(1).Put(1, 8).Flag(false);
    test::PutHevcStRps(b, Explicit({{0, true}}), 0, 0);
    b.Flag(true).UE(count).UE(0).SE(0);  // override; P: no l1
    for (uint64_t i = 0; i <= count && i < 20; ++i) b.Flag(false).Flag(false);
    b.UE(0).SE(0);
    if (count == 14) {
      Bits weights;
      weights.Flag(true).UE(1).UE(1).Put(1, 8).Flag(false);
      test::PutHevcStRps(weights, Explicit({{0, true}}), 0, 0);
      weights.Flag(true).UE(14).UE(0).SE(0);
      for (int i = 0; i < 30; ++i) weights.Flag(false);  // 15 luma, 15 chroma flags
      weights.UE(0).SE(0);
      size_t bits = 0;
      ExpectSize(test::HevcSliceUnit(1, weights, &bits), bits);
      EXPECT_EQ(header_.num_ref_idx_l0_active_minus1, 14);
      continue;
    }
    ExpectFailure(test::HevcSliceUnit(1, b), "slice_header->num_ref_idx_l0_active_minus1 <= 14");
  }
}

TEST_F(HevcSliceTest, EveryTruncationOfAFullHeaderFails) {
  HevcSpsDraft sps = FullSps();
  sps.id = 1;
  HevcPpsDraft pps;
  pps.id = 1;
  pps.sps_id = 1;
  pps.weighted_pred = true;
  pps.lists_modification = true;
  pps.entropy_sync = true;
  pps.header_extension = true;
  pps.deblocking_control = true;
  pps.deblocking_override_enabled = true;
  pps.loop_filter_across_slices = true;
  Store(sps, pps);
  Bits b;
  b.Flag(false).UE(1).Put(100, 9).UE(1).Put(0x1234, 16).Flag(true).Put(2, 2);  // SPS set 2
  b.UE(1).UE(1).Put(2, 2).Flag(false).Put(0x3FFF, 16).Flag(true).Flag(false);  // long-term
  b.Flag(true).Flag(true).Flag(false);                                         // mvp, SAO
  b.Flag(true).UE(2);                                                          // l0: 3 entries
  b.Flag(true).Put(1, 2).Put(0, 2).Put(2, 2);                                  // NumPicTotalCurr 3
  b.UE(0);                                                                     // collocated_ref_idx
  b.UE(3).SE(1);
  for (int i = 0; i < 6; ++i) b.Flag(i % 2 == 0);  // luma 1 0 1, chroma 0 1 0
  b.SE(1).SE(-1).SE(2).SE(3).SE(4).SE(5).SE(0).SE(1);
  b.UE(1).SE(2).Flag(true).Flag(false).SE(1).SE(1).Flag(true);
  b.UE(3).UE(15).Put(1, 16).Put(2, 16).Put(3, 16).UE(1).Put(0x55, 8);
  size_t bits = 0;
  const Bytes unit = test::HevcSliceUnit(1, b, &bits);
  ExpectSize(unit, bits);
  EXPECT_EQ(header_.GetNumPicTotalCurr(*parser_.GetSps(1)), 3);
  EXPECT_EQ(header_.used_by_curr_pic_lt_count, 2);
  EXPECT_EQ(header_.num_entry_point_offsets, 3);
  const size_t header_bytes = 2 + bits / 8;
  for (size_t size = 2; size < header_bytes; ++size) {
    const Bytes cut(unit.begin(), unit.begin() + size);
    EXPECT_EQ(Read(cut), SyntaxParseStatus::Malformed) << size;
    const auto logged = failures_.Next();
    ASSERT_EQ(logged.size(), 1u) << size;
  }
}

}  // namespace
