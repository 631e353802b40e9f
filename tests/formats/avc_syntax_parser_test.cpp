// The H.264 syntax parser on crafted units: NAL unit headers, the RBSP bit
// reader, parameter sets, slice headers and SEI messages, each edge case
// with the exact text it logs.
#include "formats/avc_syntax_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/avc_syntax_bits.h"
#include "formats/rbsp_bit_reader.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test::AvcPpsDraft;
using test::AvcSpsDraft;
using test::Bits;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

NalUnit Unit(const Bytes& bytes) {
  NalUnit nalu;
  EXPECT_TRUE(nalu.Parse(NalUnitCodec::H264, bytes.data(), bytes.size()));
  return nalu;
}

SyntaxParseStatus AddSps(AvcSyntaxParser& parser, const AvcSpsDraft& draft, int32_t* id = nullptr) {
  const Bytes unit = test::AvcSpsUnit(draft);
  int32_t stored = 0;
  const SyntaxParseStatus status = parser.ReadSeqParameterSet(Unit(unit), &stored);
  if (id != nullptr) *id = stored;
  return status;
}

SyntaxParseStatus AddPps(AvcSyntaxParser& parser, const AvcPpsDraft& draft, int32_t* id = nullptr) {
  const Bytes unit = test::AvcPpsUnit(draft);
  int32_t stored = 0;
  const SyntaxParseStatus status = parser.ReadPicParameterSet(Unit(unit), &stored);
  if (id != nullptr) *id = stored;
  return status;
}

// ---- NAL unit headers ----

TEST(NalUnitHeader, H264AndH265HeaderTable) {
  test::MainLog log;
  struct Case {
    NalUnitCodec codec;
    Bytes bytes;
    bool accepted;
    int type;
    std::string message;  // empty: none
  };
  const std::vector<Case> cases = {
      {NalUnitCodec::H264, {0x67, 1}, true, 7, ""},
      {NalUnitCodec::H264, {0x07, 1}, false, 7, "nal_ref_idc shall not be equal to 0 for nalu type 7 (header 0x7)."},
      {NalUnitCodec::H264, {0x26, 1}, false, 6, "nal_ref_idc shall be equal to 0 for nalu type 6 (header 0x26)."},
      {NalUnitCodec::H264, {0x00, 1}, true, 0, "Unspecified or reserved nal_unit_type 0 (header 0x0)."},
      {NalUnitCodec::H264, {0x85, 1}, false, 5, "forbidden_zero_bit shall be equal to 0 (header 0x85)."},
      {NalUnitCodec::H264, {0x41}, true, 1, ""},
      {NalUnitCodec::H265, {0x40, 0x01}, true, 32, ""},
      {NalUnitCodec::H265, {0x40, 0x00}, false, 32, "nul_temporal_id_plus1 shall not be equal to 0 (header 0x4000)."},
      {NalUnitCodec::H265, {0x04, 0x01}, false, 2, "TemporalId shall not be equal to 0 for nalu type 2 (header 0x401)."},
      {NalUnitCodec::H265, {0x26, 0x02}, false, 19, "TemporalId shall be equal to 0 for nalu type 19 (header 0x2602)."},
      {NalUnitCodec::H265, {0x4A, 0x09}, false, 37, "nuh_layer_id shall be equal to 0 for nalu type 37 (header 0x4a09)."},
      {NalUnitCodec::H265, {0x2C, 0x01}, true, 22, "Unspecified or reserved nal_unit_type 22 (header 0x2c01)."},
      {NalUnitCodec::H265, {0x40}, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    NalUnit nalu;
    EXPECT_EQ(nalu.Parse(c.codec, c.bytes.data(), c.bytes.size()), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(nalu.type(), c.type);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(Count(log.Text(), c.message), 1u) << log.Text();
    }
  }
  NalUnit sps;
  ASSERT_TRUE(sps.Parse(NalUnitCodec::H264, cases[0].bytes.data(), 2));
  EXPECT_EQ(sps.ref_idc(), 3);
  EXPECT_TRUE(sps.may_begin_access_unit());
  EXPECT_FALSE(sps.is_vcl_unit());
  NalUnit zero;
  ASSERT_TRUE(zero.Parse(NalUnitCodec::H264, cases[3].bytes.data(), 2));
  EXPECT_FALSE(zero.is_vcl_unit() || zero.is_coded_slice() || zero.may_begin_access_unit() ||
               zero.is_access_unit_delimiter());
  NalUnit one;
  ASSERT_TRUE(one.Parse(NalUnitCodec::H264, cases[5].bytes.data(), 1));
  EXPECT_EQ(one.payload_size(), 0u);
  EXPECT_TRUE(one.is_coded_slice());
  const std::string before = log.Text();
  EXPECT_FALSE(one.Parse(NalUnitCodec::H264, cases[5].bytes.data(), 0));
  EXPECT_EQ(log.Text(), before);  // size 0: no message
  NalUnit vps;
  ASSERT_TRUE(vps.Parse(NalUnitCodec::H265, cases[6].bytes.data(), 2));
  EXPECT_EQ(vps.layer_id(), 0);
  EXPECT_EQ(vps.temporal_id(), 0);
  EXPECT_TRUE(vps.may_begin_access_unit());
  NalUnit reserved;
  ASSERT_TRUE(reserved.Parse(NalUnitCodec::H265, cases[11].bytes.data(), 2));
  EXPECT_TRUE(reserved.is_vcl_unit() && reserved.is_coded_slice());
}

// ---- RBSP bit reader ----

TEST(RbspBitReader, EmulationPreventionAndEdges) {
  int32_t v = 0;
  RbspBitReader r;
  const Bytes a = {0, 0, 3, 1};
  r.Initialize(a.data(), 4);
  ASSERT_TRUE(r.ReadBits(16, &v));
  EXPECT_EQ(v, 0);
  ASSERT_TRUE(r.ReadBits(8, &v));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(r.NumBitsLeft(), 0);

  const Bytes b = {0, 0, 3, 3, 1};
  r.Initialize(b.data(), 5);
  ASSERT_TRUE(r.ReadBits(16, &v));
  ASSERT_TRUE(r.ReadBits(8, &v));
  EXPECT_EQ(v, 3);  // the second 03 is data
  ASSERT_TRUE(r.ReadBits(8, &v));
  EXPECT_EQ(v, 1);

  const Bytes c = {0, 0, 3};
  r.Initialize(c.data(), 3);
  ASSERT_TRUE(r.ReadBits(16, &v));
  EXPECT_FALSE(r.ReadBits(1, &v));

  // ue/se of 1, 010, 011, 00100 packed: 1010 0110 0100 (pad 1s).
  const Bytes codes = {0xA6, 0x4F};
  for (bool se : {false, true}) {
    r.Initialize(codes.data(), 2);
    const int32_t expected_ue[] = {0, 1, 2, 3};
    const int32_t expected_se[] = {0, 1, -1, 2};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(se ? r.ReadSE(&v) : r.ReadUE(&v));
      EXPECT_EQ(v, se ? expected_se[i] : expected_ue[i]) << i;
    }
  }

  // 32 leading zeros fail, and so do 31 (their values overflow the signed
  // result); 30 zeros give the largest value taken.
  for (int zeros : {32, 31, 30}) {
    Bits bits;
    bits.Put(0, zeros).Put(1, 1).Put(0x3FFFFFFF, zeros).Put(0xFF, 8);
    const Bytes data = test::Escape(bits.Data(), 0);
    r.Initialize(data.data(), static_cast<int64_t>(data.size()));
    const bool ok = r.ReadUE(&v);
    EXPECT_EQ(ok, zeros == 30) << zeros;
    if (ok) {
      EXPECT_EQ(v, (1 << 30) - 1 + 0x3FFFFFFF);
    }
  }

  // more_rbsp_data.
  const Bytes stop = {0x80}, more = {0x80, 0x01}, low = {0xC0};
  r.Initialize(stop.data(), 1);
  EXPECT_FALSE(r.MoreRbspData());
  r.Initialize(more.data(), 2);
  EXPECT_TRUE(r.MoreRbspData());
  r.Initialize(low.data(), 1);
  EXPECT_TRUE(r.MoreRbspData());

  // A 31-bit read over five bytes: 3 bits in, 31 bits out.
  const Bytes five = {0x1F, 0xED, 0xCB, 0xA9, 0x87};
  r.Initialize(five.data(), 5);
  ASSERT_TRUE(r.SkipBits(3));
  ASSERT_TRUE(r.ReadBits(31, &v));
  const uint64_t all = 0x1FEDCBA987ULL;
  EXPECT_EQ(static_cast<uint32_t>(v), static_cast<uint32_t>((all >> 6) & 0x7FFFFFFF));

  RbspBitReader empty;
  EXPECT_FALSE(empty.Initialize(five.data(), 0));
  EXPECT_EQ(empty.NumBitsLeft(), 0);
  EXPECT_FALSE(empty.ReadBits(1, &v));
  EXPECT_FALSE(empty.ReadUE(&v));
  EXPECT_FALSE(empty.MoreRbspData());
}

// ---- Sequence parameter sets ----

TEST(AvcSyntaxSps, FieldsChecksAndReplacement) {
  test::MainLog log;
  AvcSyntaxParser parser;
  AvcSpsDraft baseline;
  baseline.profile_idc = 66;
  int32_t id = -2;
  ASSERT_EQ(AddSps(parser, baseline, &id), SyntaxParseStatus::Ok);
  EXPECT_EQ(id, 0);
  const AvcSeqParamSet* sps = parser.GetSps(0);
  ASSERT_NE(sps, nullptr);
  EXPECT_EQ(sps->chroma_format_idc, 1);
  EXPECT_EQ(sps->chroma_array_type, 1);
  EXPECT_EQ(sps->scaling_list4x4[5][15], 16);
  EXPECT_EQ(sps->scaling_list8x8[5][63], 16);

  // seq_parameter_set_id 32: refused, the table keeps the Baseline SPS.
  AvcSpsDraft high;
  high.id = 32;
  EXPECT_EQ(AddSps(parser, high, &id), SyntaxParseStatus::Malformed);
  EXPECT_EQ(id, -1);
  EXPECT_NE(log.Text().find("Error in stream: invalid value, expected sps->seq_parameter_set_id < 32"),
            std::string::npos);

  // A second SPS of id 0 replaces the first.
  high.id = 0;
  high.poc_type = 1;
  high.offsets_for_ref_frame = {2, -1, 4};
  ASSERT_EQ(AddSps(parser, high), SyntaxParseStatus::Ok);
  ASSERT_NE(parser.GetSps(0), nullptr);
  EXPECT_EQ(parser.GetSps(0)->profile_idc, 100);
  EXPECT_EQ(parser.GetSps(0)->expected_delta_per_pic_order_cnt_cycle, 5);
  EXPECT_EQ(parser.GetSps(0)->offset_for_ref_frame[1], -1);

  // Offsets whose sum leaves 32 bits: refused with a message of their own.
  AvcSpsDraft wide;
  wide.id = 3;
  wide.poc_type = 1;
  wide.offsets_for_ref_frame.assign(3, (int64_t{1} << 30) - 1);
  EXPECT_EQ(AddSps(parser, wide), SyntaxParseStatus::Malformed);
  EXPECT_NE(log.Text().find("Error in stream: invalid value, expected sps->expected_delta_per_pic_order_cnt_cycle "
                            "to be in range [-2147483648:2147483647] found 3221225469 instead"),
            std::string::npos);
  EXPECT_EQ(parser.GetSps(3), nullptr);

  // A cut SPS: the EOS text of the field.
  Bytes cut = test::AvcSpsUnit(baseline);
  cut.resize(3);
  EXPECT_EQ(parser.ReadSeqParameterSet(Unit(cut), &id), SyntaxParseStatus::Malformed);
  EXPECT_NE(log.Text().find("Error in stream: unexpected EOS while trying to read &sps->level_idc"), std::string::npos);
}

void PutVui(Bits& b, int aspect_idc, int reorder, int dec_buffering, bool hrd) {
  b.Flag(true).Put(aspect_idc, 8);
  if (aspect_idc == 255) b.Put(4, 16).Put(3, 16);
  b.Flag(false);                                         // overscan
  b.Flag(true).Put(5, 3).Flag(false).Flag(true).Put(1, 8).Put(1, 8).Put(1, 8);  // transfer 1
  b.Flag(false);                                         // chroma location
  b.Flag(true).Put(1, 32).Put(50, 32).Flag(false);       // timing
  for (int i = 0; i < 2; ++i) {
    b.Flag(hrd);
    if (hrd) b.UE(1).Put(0x34, 8).UE(999).UE(1999).Flag(true).UE(5).UE(6).Flag(false).Put(0xABCDE, 20);
  }
  if (hrd) b.Flag(false);
  b.Flag(false).Flag(true).Flag(true).UE(2).UE(1).UE(16).UE(16).UE(reorder).UE(dec_buffering);
}

TEST(AvcSyntaxSps, VuiAspectHrdAndBuffering) {
  test::MainLog log;
  struct Case {
    int aspect, reorder, buffering;
    SyntaxParseStatus status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {255, 1, 2, SyntaxParseStatus::Ok, ""},
      {14, 0, 1, SyntaxParseStatus::Ok, ""},
      {17, 0, 1, SyntaxParseStatus::Malformed,
       "Error in stream: invalid value, expected aspect_ratio_idc to be in range [0:16] found 17 instead"},
      {1, 0, 2, SyntaxParseStatus::Malformed,
       "Error in stream: invalid value, expected sps->max_dec_frame_buffering >= sps->max_num_ref_frames"},
      {1, 3, 4, SyntaxParseStatus::Malformed,
       "Error in stream: invalid value, expected sps->max_num_reorder_frames to be in range [0:4] found 5 instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aspect);
    AvcSyntaxParser parser;
    AvcSpsDraft draft;
    draft.max_num_ref_frames = c.message.find(">=") != std::string::npos ? 4 : 1;
    const int reorder = c.message.find("reorder") != std::string::npos ? 5 : c.reorder;
    draft.vui = [&](Bits& b) { PutVui(b, c.aspect, reorder, c.buffering, true); };
    EXPECT_EQ(AddSps(parser, draft), c.status);
    if (!c.message.empty()) {
      EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
    }
    if (c.status != SyntaxParseStatus::Ok) continue;
    const AvcSeqParamSet& sps = *parser.GetSps(0);
    EXPECT_EQ(sps.sar_width, 4);
    EXPECT_EQ(sps.sar_height, 3);
    EXPECT_EQ(sps.transfer_characteristics, 1);
    EXPECT_TRUE(sps.bitstream_restriction_flag);
    EXPECT_EQ(sps.max_num_reorder_frames, c.reorder);
    EXPECT_EQ(sps.max_dec_frame_buffering, c.buffering);
  }
  EXPECT_NE(log.Text().find("VUI parameters present"), std::string::npos);
}

// One scaling list of n entries: the given delta_scale values, then zeros
// up to n (each repeating the last entry is a 0 delta).
void PutList(Bits& b, const std::vector<int>& deltas, int n) {
  for (int i = 0; i < n && i < static_cast<int>(deltas.size()); ++i) b.SE(deltas[i]);
  for (int i = static_cast<int>(deltas.size()); i < n; ++i) b.SE(0);
}

TEST(AvcSyntaxSps, ScalingListsWithFallBackRules) {
  test::MainLog log;
  AvcSyntaxParser parser;
  AvcSpsDraft draft;
  // 4x4: list 0 default by delta -8, 1 absent (copy of 0), 2 explicit,
  // 3 absent (default inter), 4 and 5 absent (copies). 8x8: 0 explicit,
  // 1 absent (default inter).
  draft.scaling_lists = [](Bits& b) {
    b.Flag(true);
    PutList(b, {-8}, 1);
    b.Flag(false).Flag(true);
    PutList(b, {2, 3}, 16);
    b.Flag(false).Flag(false).Flag(false);
    b.Flag(true);
    PutList(b, {8}, 64);
    b.Flag(false);
  };
  ASSERT_EQ(AddSps(parser, draft), SyntaxParseStatus::Ok);
  const AvcSeqParamSet& sps = *parser.GetSps(0);
  EXPECT_NE(log.Text().find("Scaling matrix present"), std::string::npos);
  const std::vector<int32_t> intra4 = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
  const std::vector<int32_t> inter4 = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
  auto list4 = [](const int32_t (&l)[16]) { return std::vector<int32_t>(l, l + 16); };
  EXPECT_EQ(list4(sps.scaling_list4x4[0]), intra4);
  EXPECT_EQ(list4(sps.scaling_list4x4[1]), intra4);
  std::vector<int32_t> explicit2(16, 13);
  explicit2[0] = 10;
  EXPECT_EQ(list4(sps.scaling_list4x4[2]), explicit2);
  EXPECT_EQ(list4(sps.scaling_list4x4[3]), inter4);
  EXPECT_EQ(list4(sps.scaling_list4x4[5]), inter4);
  EXPECT_EQ(sps.scaling_list8x8[0][0], 16);
  EXPECT_EQ(sps.scaling_list8x8[0][63], 16);
  EXPECT_EQ(sps.scaling_list8x8[1][0], 9);   // Default_8x8_Inter
  EXPECT_EQ(sps.scaling_list8x8[1][63], 35);
  EXPECT_EQ(sps.scaling_list8x8[2][0], 0);   // 4:2:0: lists 2 to 5 unused

  // A PPS list under rule B: absent 4x4 list 0 takes the SPS's list 0, an
  // absent 8x8 list 1 the SPS's list 1; rule A (an SPS without lists) takes
  // the defaults.
  AvcPpsDraft pps;
  pps.extended = true;
  pps.transform_8x8 = true;
  pps.scaling_lists = [](Bits& b) {
    for (int i = 0; i < 8; ++i) {
      b.Flag(i == 3);
      if (i == 3) PutList(b, {4}, 16);
    }
  };
  ASSERT_EQ(AddPps(parser, pps), SyntaxParseStatus::Ok);
  const AvcPicParamSet& b_rule = *parser.GetPps(0);
  EXPECT_EQ(list4(b_rule.scaling_list4x4[0]), list4(sps.scaling_list4x4[0]));
  EXPECT_EQ(list4(b_rule.scaling_list4x4[2]), intra4);  // copy of list 1
  EXPECT_EQ(b_rule.scaling_list4x4[3][0], 12);
  EXPECT_EQ(b_rule.scaling_list4x4[5][15], 12);
  EXPECT_EQ(b_rule.scaling_list8x8[0][0], 16);
  EXPECT_EQ(b_rule.scaling_list8x8[1][0], 9);
  EXPECT_NE(log.Text().find("Picture scaling matrix present"), std::string::npos);

  AvcSpsDraft flat;
  flat.id = 1;
  ASSERT_EQ(AddSps(parser, flat), SyntaxParseStatus::Ok);
  pps.id = 1;
  pps.sps_id = 1;
  ASSERT_EQ(AddPps(parser, pps), SyntaxParseStatus::Ok);
  EXPECT_EQ(list4(parser.GetPps(1)->scaling_list4x4[0]), intra4);
  EXPECT_EQ(parser.GetPps(1)->scaling_list8x8[0][63], 42);

  // A delta_scale beyond [-128:127].
  AvcSpsDraft bad;
  bad.scaling_lists = [](Bits& b) {
    b.Flag(true);
    PutList(b, {-129}, 1);
  };
  EXPECT_EQ(AddSps(parser, bad), SyntaxParseStatus::Malformed);
  EXPECT_NE(log.Text().find("Error in stream: invalid value, expected delta_scale to be in range [-128:127] found "
                            "-129 instead"),
            std::string::npos);
}

// ---- Picture parameter sets ----

TEST(AvcSyntaxPps, ChecksSliceGroupsAndShortTail) {
  test::MainLog log;
  AvcSyntaxParser parser;
  AvcPpsDraft pps;
  EXPECT_EQ(AddPps(parser, pps), SyntaxParseStatus::Malformed);  // no SPS yet
  EXPECT_NE(log.Text().find("Error in stream: invalid value, expected sps"), std::string::npos);
  ASSERT_EQ(AddSps(parser, AvcSpsDraft()), SyntaxParseStatus::Ok);

  pps.chroma_qp_offset = -3;
  int32_t id = -2;
  ASSERT_EQ(AddPps(parser, pps, &id), SyntaxParseStatus::Ok);  // ends after redundant_pic_cnt_present_flag
  EXPECT_EQ(id, 0);
  EXPECT_FALSE(parser.GetPps(0)->transform_8x8_mode_flag);
  EXPECT_EQ(parser.GetPps(0)->second_chroma_qp_index_offset, -3);

  pps.qp_minus26 = 26;
  EXPECT_EQ(AddPps(parser, pps), SyntaxParseStatus::Malformed);
  EXPECT_NE(log.Text().find("Error in stream: invalid value, expected pps->pic_init_qp_minus26 to be in range "
                            "[-26:25] found 26 instead"),
            std::string::npos);

  pps.qp_minus26 = 0;
  pps.slice_groups_minus1 = 1;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(AddPps(parser, pps), SyntaxParseStatus::Unsupported);
  EXPECT_EQ(Count(log.Text(), "Slice groups not supported"), 1u);
}

// ---- Slice headers ----

class AvcSliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AddSps(parser_, sps_), SyntaxParseStatus::Ok);
    ASSERT_EQ(AddPps(parser_, pps_), SyntaxParseStatus::Ok);
  }
  // Stores sps_ and pps_ again after a change.
  void Store() {
    ASSERT_EQ(AddSps(parser_, sps_), SyntaxParseStatus::Ok);
    ASSERT_EQ(AddPps(parser_, pps_), SyntaxParseStatus::Ok);
  }
  SyntaxParseStatus Read(uint8_t header, const Bits& bits, AvcSliceHeader& out) {
    unit_ = test::AvcSliceUnit(header, bits);
    return parser_.ReadSliceHeader(Unit(unit_), &out);
  }

  test::MainLog log_;
  AvcSpsDraft sps_;
  AvcPpsDraft pps_;
  AvcSyntaxParser parser_;
  Bytes unit_;
};

// An IDR I slice: first_mb, slice_type 7, pps 0, frame_num (4 bits),
// idr_pic_id, POC lsb (6 bits), the two marking flags, slice_qp_delta.
Bits IdrSlice(int idr_pic_id) {
  Bits b;
  b.UE(0).UE(7).UE(0).Put(0, 4).UE(idr_pic_id).Put(0, 6).Flag(false).Flag(false).SE(-3);
  return b;
}

TEST_F(AvcSliceTest, IdrHeaderSizeAndEmulationPrevention) {
  AvcSliceHeader s;
  const Bits plain = IdrSlice(5);
  ASSERT_EQ(Read(0x65, plain, s), SyntaxParseStatus::Ok);
  EXPECT_EQ(s.header_bit_size, plain.Count());
  EXPECT_TRUE(s.IsISlice());
  EXPECT_EQ(s.idr_pic_id, 5);
  EXPECT_EQ(s.slice_qp_delta, -3);
  EXPECT_EQ(s.nalu_size, unit_.size());

  // first_mb 0, type 7, pps 0 ("1 0001000 1": 0x88 then 1), frame_num 0 and
  // a long zero run in idr_pic_id's code: the stored bytes hold 00 00 03.
  const Bits escaped = IdrSlice((1 << 26) - 2);  // 25 zeros, then all ones
  ASSERT_EQ(Read(0x65, escaped, s), SyntaxParseStatus::Ok);
  bool has_ep = false;
  for (size_t i = 3; i < unit_.size(); ++i) has_ep |= unit_[i] == 3 && unit_[i - 1] == 0 && unit_[i - 2] == 0;
  ASSERT_TRUE(has_ep) << ::testing::PrintToString(unit_);
  EXPECT_EQ(s.header_bit_size, escaped.Count() + 8);
  EXPECT_EQ(s.idr_pic_id, (1 << 26) - 2);
}

TEST_F(AvcSliceTest, SliceTypeAndMissingSets) {
  AvcSliceHeader s;
  Bits ten;
  ten.UE(0).UE(10).UE(0);
  EXPECT_EQ(Read(0x65, ten, s), SyntaxParseStatus::Malformed);
  EXPECT_NE(log_.Text().find("Error in stream: invalid value, expected shdr->slice_type < 10"), std::string::npos);
  Bits pps5;
  pps5.UE(0).UE(7).UE(5).Put(0, 4);
  EXPECT_EQ(Read(0x65, pps5, s), SyntaxParseStatus::Malformed);
  EXPECT_NE(log_.Text().find("Error in stream: invalid value, expected pps\n"), std::string::npos);
  Bits cut;
  cut.UE(0);
  EXPECT_EQ(Read(0x65, cut, s), SyntaxParseStatus::Malformed);  // data bytes make no valid slice_type
}

TEST_F(AvcSliceTest, FieldPicturesAreNotSupported) {
  sps_.frame_mbs_only = false;
  Store();
  AvcSliceHeader s;
  Bits frame, field;
  frame.UE(0).UE(7).UE(0).Put(0, 4).Flag(false).UE(0).Put(0, 6).Flag(false).Flag(false).SE(0);
  ASSERT_EQ(Read(0x65, frame, s), SyntaxParseStatus::Ok);  // MBAFF frame
  EXPECT_EQ(s.header_bit_size, frame.Count());
  field.UE(0).UE(7).UE(0).Put(0, 4).Flag(true).Flag(false);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Read(0x65, field, s), SyntaxParseStatus::Unsupported);
  EXPECT_EQ(Count(log_.Text(), "Interlaced streams not supported"), 1u);
}

TEST_F(AvcSliceTest, ReferenceCountsListsAndMarking) {
  AvcSliceHeader s;
  // P slice (type 0), override with l0 16.
  Bits over;
  over.UE(0).UE(0).UE(0).Put(1, 4).Put(2, 6).Flag(true).UE(16);
  EXPECT_EQ(Read(0x41, over, s), SyntaxParseStatus::Malformed);
  EXPECT_NE(log_.Text().find("Error in stream: invalid value, expected shdr->num_ref_idx_l0_active_minus1 < 16"),
            std::string::npos);

  // An empty modification list: Malformed, no message.
  Bits empty;
  empty.UE(0).UE(0).UE(0).Put(1, 4).Put(2, 6).Flag(false).Flag(true).UE(3);
  const std::string before = log_.Text();
  EXPECT_EQ(Read(0x41, empty, s), SyntaxParseStatus::Malformed);
  EXPECT_EQ(log_.Text(), before);

  // A list of two operations, then adaptive marking with three operations.
  Bits listed;
  listed.UE(0).UE(0).UE(0).Put(1, 4).Put(2, 6).Flag(false);
  listed.Flag(true).UE(0).UE(4).UE(2).UE(1).UE(3);
  listed.Flag(true).UE(1).UE(2).UE(4).UE(3).UE(6).UE(5).UE(0);
  listed.SE(1);
  ASSERT_EQ(Read(0x41, listed, s), SyntaxParseStatus::Ok);
  EXPECT_EQ(s.header_bit_size, listed.Count());
  EXPECT_EQ(s.ref_list_l0_modifications[1].modification_of_pic_nums_idc, 2);
  EXPECT_EQ(s.ref_list_l0_modifications[1].value, 1);
  EXPECT_EQ(s.dec_ref_pic_marking[1].max_long_term_frame_idx_plus1, 3);

  // 32 marking operations without the ending 0, twice: one error line.
  Bits marks;
  marks.UE(0).UE(0).UE(0).Put(1, 4).Put(2, 6).Flag(false).Flag(false).Flag(true);
  for (int i = 0; i < 32; ++i) marks.UE(5);
  marks.UE(0).SE(0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Read(0x41, marks, s), SyntaxParseStatus::Unsupported);
  EXPECT_EQ(Count(log_.Text(), "Ran out of dec ref pic marking fields"), 1u);

  // Marking operation 7: Malformed without a message.
  Bits seven;
  seven.UE(0).UE(0).UE(0).Put(1, 4).Put(2, 6).Flag(false).Flag(false).Flag(true).UE(7);
  const std::string before_seven = log_.Text();
  EXPECT_EQ(Read(0x41, seven, s), SyntaxParseStatus::Malformed);
  EXPECT_EQ(log_.Text(), before_seven);
}

TEST_F(AvcSliceTest, WeightsAndDeblocking) {
  pps_.weighted_pred = true;
  pps_.l0_default_minus1 = 2;
  pps_.deblocking_control = true;
  Store();
  AvcSliceHeader s;
  auto p_slice = [](Bits& b) { b.UE(0).UE(5).UE(0).Put(1, 4).Put(2, 6).Flag(false).Flag(false); };
  Bits unweighted;
  p_slice(unweighted);
  unweighted.UE(5).UE(1);
  for (int i = 0; i < 3; ++i) unweighted.Flag(false).Flag(false);
  unweighted.Flag(false).SE(2).UE(1);  // no adaptive marking, qp delta, deblocking idc 1
  ASSERT_EQ(Read(0x41, unweighted, s), SyntaxParseStatus::Ok);
  EXPECT_EQ(s.header_bit_size, unweighted.Count());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.pred_weight_table_l0.luma_weight[i], 32);
    EXPECT_EQ(s.pred_weight_table_l0.luma_offset[i], 0);
    EXPECT_EQ(s.pred_weight_table_l0.chroma_weight[i][1], 2);
  }
  EXPECT_EQ(s.slice_alpha_c0_offset_div2, 0);

  Bits heavy;
  p_slice(heavy);
  heavy.UE(5).UE(1).Flag(true).SE(200);
  EXPECT_EQ(Read(0x41, heavy, s), SyntaxParseStatus::Malformed);
  EXPECT_NE(log_.Text().find("Error in stream: invalid value, expected w_facts->luma_weight[i] to be in range "
                             "[-128:127] found 200 instead"),
            std::string::npos);

  Bits alpha;
  p_slice(alpha);
  alpha.UE(5).UE(1);
  for (int i = 0; i < 3; ++i) alpha.Flag(false).Flag(false);
  alpha.Flag(false).SE(2).UE(0).SE(7);
  EXPECT_EQ(Read(0x41, alpha, s), SyntaxParseStatus::Malformed);
  EXPECT_NE(log_.Text().find("Error in stream: invalid value, expected shdr->slice_alpha_c0_offset_div2 to be in "
                             "range [-6:6] found 7 instead"),
            std::string::npos);
}

// ---- SEI ----

TEST(AvcSyntaxSei, RecoveryPointAndOthers) {
  test::MainLog log;
  AvcSyntaxParser parser;
  AvcSeiMessage m;
  Bits recovery;
  recovery.Put(0x06, 8).Put(6, 8).Put(2, 8).UE(9).Flag(true).Flag(false).Put(2, 2).Trailing();
  const Bytes unit = recovery.Data();
  ASSERT_EQ(parser.ReadSeiMessage(Unit(unit), &m), SyntaxParseStatus::Ok);
  EXPECT_EQ(m.payload_type, 6);
  EXPECT_EQ(m.recovery_frame_cnt, 9);
  EXPECT_TRUE(m.exact_match_flag);
  EXPECT_FALSE(m.broken_link_flag);
  EXPECT_EQ(m.changing_slice_group_idc, 2);
  EXPECT_NE(log.Text().find("Found SEI message type: 6 payload size: 2"), std::string::npos);

  const Bytes other = {0x06, 0xFF, 0xFF, 0x05, 0x01, 0x00, 0x80};
  ASSERT_EQ(parser.ReadSeiMessage(Unit(other), &m), SyntaxParseStatus::Ok);
  EXPECT_EQ(m.payload_type, 515);
  EXPECT_EQ(m.payload_size, 1);
  EXPECT_NE(log.Text().find("Unsupported SEI message"), std::string::npos);

  const Bytes cut = {0x06, 0xFF};
  EXPECT_EQ(parser.ReadSeiMessage(Unit(cut), &m), SyntaxParseStatus::Malformed);
  EXPECT_NE(log.Text().find("Error in stream: unexpected EOS while trying to read &byte"), std::string::npos);
}

// ---- Coded size ----

TEST(AvcCodedSize, CropsAspectAndBounds) {
  AvcSeqParamSet sps;
  sps.chroma_format_idc = 1;
  sps.frame_mbs_only_flag = true;
  sps.pic_width_in_mbs_minus1 = 119;
  sps.pic_height_in_map_units_minus1 = 67;
  sps.frame_cropping_flag = true;
  sps.frame_crop_bottom_offset = 4;
  int32_t w = 0, h = 0, pw = 0, ph = 0;
  ASSERT_TRUE(GetAvcCodedSize(sps, &w, &h, &pw, &ph));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(pw, 1);
  EXPECT_EQ(ph, 1);

  // Interlaced 4:2:2 with a SAR: the vertical crop unit 1 doubles to 2.
  sps.chroma_format_idc = 2;
  sps.frame_mbs_only_flag = false;
  sps.pic_height_in_map_units_minus1 = 33;
  sps.frame_crop_bottom_offset = 2;
  sps.sar_width = 4;
  sps.sar_height = 3;
  ASSERT_TRUE(GetAvcCodedSize(sps, &w, &h, &pw, &ph));
  EXPECT_EQ(h, 1088 - 4);
  EXPECT_EQ(pw, 4);

  // Sizes and crops off any real picture: no overflow, refused.
  AvcSeqParamSet huge = sps;
  huge.pic_width_in_mbs_minus1 = INT32_MAX - 1;
  EXPECT_FALSE(GetAvcCodedSize(huge, &w, &h, &pw, &ph));
  AvcSeqParamSet emptied = sps;
  emptied.frame_crop_left_offset = INT32_MAX - 1;
  emptied.frame_crop_right_offset = INT32_MAX - 1;
  EXPECT_FALSE(GetAvcCodedSize(emptied, &w, &h, &pw, &ph));
  AvcSeqParamSet whole = sps;
  whole.frame_crop_left_offset = 960;  // 4:2:2: 2 pixels per unit, 1920 wide
  EXPECT_FALSE(GetAvcCodedSize(whole, &w, &h, &pw, &ph));
  AvcSeqParamSet odd = sps;
  odd.chroma_format_idc = 4;
  EXPECT_FALSE(GetAvcCodedSize(odd, &w, &h, &pw, &ph));
}

}  // namespace
