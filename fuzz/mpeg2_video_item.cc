// fuzz-links: tarvex_transcoder
// An MPEG-2 video ring item as MPEG-TS ingest stores it (any bytes): cut
// into pictures and handed to a decoder that only counts what it gets, once
// with the item's time and the caption scan, once without either.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/codec_libraries.h"
#include "transcoder/mpeg2_item_cutter.h"

namespace {

class CountingDecoder final : public VideoDecoder {
 public:
  uint64_t bytes = 0;
  uint64_t packets = 0;
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    const AVPacket* p = packet->Get();
    if (p->size > 0) bytes += p->data[0] + p->data[p->size - 1];
    ++packets;
    return packets < 1000;
  }
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  int64_t GetFrameDuration() override { return 3600; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = InitTranscoding();
  if (!loaded || size > (1u << 20)) return 0;
  auto packet = std::make_shared<AVPacketWrapper>();
  CountingDecoder decoder;
  int64_t next_dts = 0;
  SendMpeg2Pictures(decoder, packet, data, static_cast<uint32_t>(size), Mpeg2ItemTiming{true, 90000, 93600},
                    next_dts, true, "fuzz/item");
  SendMpeg2Pictures(decoder, packet, data, static_cast<uint32_t>(size), Mpeg2ItemTiming{}, next_dts, false,
                    "fuzz/item");
  // The packet never owned the item's bytes.
  packet->Get()->data = nullptr;
  packet->Get()->size = 0;
  return static_cast<int>(decoder.bytes & 0);
}
