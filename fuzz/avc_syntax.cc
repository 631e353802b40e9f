// fuzz-links: tarvex_formats
// The H.264 syntax parser behind the NAL unit stream reader: the input is
// walked as an Annex B stream, each unit handed to one parser by its type
// (SPS, PPS, slices, SEI); then the same bytes are read as 4-byte
// length-prefixed units under a subsample map made from the first bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/avc_syntax_parser.h"
#include "formats/nal_unit_stream_reader.h"

namespace {

void Feed(AvcSyntaxParser& parser, const NalUnit& nalu) {
  int32_t id = 0;
  switch (nalu.type()) {
    case 7:
      parser.ReadSeqParameterSet(nalu, &id);
      if (const AvcSeqParamSet* sps = parser.GetSps(id)) {
        int32_t w, h, pw, ph;
        GetAvcCodedSize(*sps, &w, &h, &pw, &ph);
      }
      break;
    case 8:
      parser.ReadPicParameterSet(nalu, &id);
      break;
    case 1:
    case 5: {
      AvcSliceHeader header;
      parser.ReadSliceHeader(nalu, &header);
      break;
    }
    case 6: {
      AvcSeiMessage message;
      parser.ReadSeiMessage(nalu, &message);
      break;
    }
    default:
      break;
  }
}

void Walk(NalUnitStreamReader& reader, AvcSyntaxParser& parser) {
  NalUnit nalu;
  for (int i = 0; i < 100000 && reader.ReadNext(&nalu) == NalReadStatus::Ok; ++i) Feed(parser, nalu);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AvcSyntaxParser parser;
  NalUnitStreamReader annexb(NalUnitCodec::H264, 0, data, size);
  Walk(annexb, parser);

  // Up to four subsample entries from the first 12 bytes (2 clear, 1
  // cipher each), over the whole input.
  std::vector<SubsampleRange> subsamples;
  for (size_t i = 0; i + 3 <= size && i < 12; i += 3) {
    subsamples.push_back({static_cast<uint16_t>((data[i] << 8) | data[i + 1]), data[i + 2]});
  }
  NalUnitStreamReader prefixed(NalUnitCodec::H264, 4, data, size, subsamples);
  Walk(prefixed, parser);
  NalUnitStreamReader protected_annexb(NalUnitCodec::H264, 0, data, size, subsamples);
  Walk(protected_annexb, parser);
  return 0;
}
