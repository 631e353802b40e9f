// fuzz-links: tarvex_formats
// The H.265 syntax parser behind the NAL unit stream reader: the input is
// walked as an Annex B stream and its SPS (33), PPS (34) and VCL units are
// handed to one parser, each SPS also through the coded size and the count
// of coding tree blocks; then the same bytes are read as 4-byte
// length-prefixed units.
#include <cstddef>
#include <cstdint>

#include "formats/hevc_syntax_parser.h"
#include "formats/nal_unit_stream_reader.h"

namespace {

void Feed(HevcSyntaxParser& parser, const NalUnit& nalu) {
  int32_t id = 0;
  if (nalu.type() == 33) {
    parser.ReadSeqParameterSet(nalu, &id);
    if (const HevcSeqParamSet* sps = parser.GetSps(id)) {
      int32_t w, h, pw, ph;
      GetHevcCodedSize(*sps, &w, &h, &pw, &ph);
      (void)sps->GetPicSizeInCtbsY();
    }
  } else if (nalu.type() == 34) {
    parser.ReadPicParameterSet(nalu, &id);
  } else if (nalu.is_vcl_unit()) {
    HevcSliceSegmentHeader header;
    if (parser.ReadSliceSegmentHeader(nalu, &header) == SyntaxParseStatus::Ok) {
      // The size never reaches past the unit.
      if (header.header_bit_size < 0 || static_cast<uint64_t>(header.header_bit_size) > nalu.payload_size() * 8) {
        __builtin_trap();
      }
      if (const HevcPicParamSet* pps = parser.GetPps(header.pic_parameter_set_id)) {
        if (const HevcSeqParamSet* sps = parser.GetSps(pps->seq_parameter_set_id)) {
          (void)header.GetNumPicTotalCurr(*sps);
        }
      }
    }
  }
}

void Walk(NalUnitStreamReader& reader, HevcSyntaxParser& parser) {
  NalUnit nalu;
  for (int i = 0; i < 100000 && reader.ReadNext(&nalu) == NalReadStatus::Ok; ++i) Feed(parser, nalu);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HevcSyntaxParser parser;
  NalUnitStreamReader annexb(NalUnitCodec::H265, 0, data, size);
  Walk(annexb, parser);
  NalUnitStreamReader prefixed(NalUnitCodec::H265, 4, data, size);
  Walk(prefixed, parser);
  return 0;
}
