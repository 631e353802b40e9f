// fuzz-links: tarvex_formats
// A stored DVB subtitles blob as the chunk makers and the archive read it:
// the packet count, the subtitling descriptor and every packet of the
// table, each packet's bytes read whole so a packet reaching past the blob
// shows under the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/dvb_subtitles_sample.h"
#include "formats/mpeg2ts_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  // A copy of exactly the input's length: a read past it is a fault.
  std::vector<uint8_t> blob(data, data + size);
  const DvbSubtitlesSample sample(blob.data(), static_cast<uint32_t>(blob.size()));
  std::shared_ptr<Mpeg2tsDescriptor> descriptor;
  (void)sample.GetSubtitlingDescriptor(descriptor);
  uint32_t count = 0;
  if (!sample.GetPacketCount(count)) return 0;
  volatile uint8_t sum = 0;
  // Entries are 16 bytes each: the table cannot list more than the blob
  // holds, and the first refused entry ends the walk.
  for (uint32_t i = 0; i < count; ++i) {
    DvbSubtitlesPacket packet;
    if (!sample.GetPacket(packet, i)) break;
    for (uint32_t b = 0; b < packet.size; ++b) sum = static_cast<uint8_t>(sum + packet.data[b]);
  }
  DvbSubtitlesPacket past;
  (void)sample.GetPacket(past, count);
  return 0;
}
