// fuzz-links: tarvex_vod
// The DVR chunk makers over stored data. The input is a flags byte, then up
// to six blocks, each a 32-bit big-endian length and its bytes (a length
// past the input takes what is left): video init, video segment, audio
// init, two audio segments and a DVB subtitles blob. Flags: bits 0-1 the
// audio codec, bit 2 a period subtitling descriptor, bits 4-7 the stored
// counters. Every maker runs into a SocketBuffer of at most 4 MiB; each block
// lies in a heap block of its own size, so a read past a block is a fault.
// Only a first audio segment that does not load may throw (the loader's
// family); anything else escapes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/mp4_box_header.h"
#include "formats/mpeg2ts_descriptor.h"
#include "vod/dvr_ts_chunks.h"

namespace {

constexpr uint32_t kStep = 1 << 20;
constexpr uint32_t kMaximum = 4 << 20;
constexpr int kBlocks = 6;

struct Block {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

const uint8_t kDescriptor[10] = {0x59, 8, 'e', 'n', 'g', 0x10, 0, 1, 0, 1};

template <class Make>
void Run(SocketBuffer& output, Make make) {
  output.Clear();
  try {
    make();
  } catch (const BaseMP4LoaderException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  size_t at = 1;
  Block blocks[kBlocks];
  for (Block& block : blocks) {
    if (size - at < 4) break;
    size_t length =
        (size_t(data[at]) << 24) | (size_t(data[at + 1]) << 16) | (size_t(data[at + 2]) << 8) | data[at + 3];
    at += 4;
    if (length > size - at) length = size - at;
    block.data.reset(new uint8_t[length == 0 ? 1 : length]);
    if (length > 0) std::memcpy(block.data.get(), data + at, length);
    block.size = length;
    at += length;
  }
  const uint32_t codec = flags & 3;
  const uint8_t counter = flags >> 4;

  VideoSegmentRef video;
  video.init_data = blocks[0].size ? blocks[0].data.get() : nullptr;
  video.init_size = blocks[0].size;
  video.segment_data = blocks[1].size ? blocks[1].data.get() : nullptr;
  video.segment_size = blocks[1].size;
  video.psi_continuity_counter = counter;
  video.video_continuity_counter = counter ^ 5;

  std::vector<AudioSegmentRef> audio;
  for (int i = 3; i <= 4; ++i) {
    if (blocks[i].size == 0) continue;
    AudioSegmentRef one;
    one.segment_data = blocks[i].data.get();
    one.segment_size = blocks[i].size;
    one.codec = codec;
    one.audio_continuity_counter = counter ^ 9;
    if (codec == kAudioSegmentAac && blocks[2].size > 0) {
      one.init_data = blocks[2].data.get();
      one.init_size = blocks[2].size;
    }
    // The stored ID3 bytes: the tail of the init block, whatever it holds.
    if (blocks[2].size > 8) {
      one.id3_data = blocks[2].data.get() + blocks[2].size - 8;
      one.id3_size = 8;
    }
    audio.push_back(one);
  }
  std::vector<SubtitleSegmentRef> subtitles;
  if (blocks[5].size > 0) subtitles.push_back({blocks[5].data.get(), uint32_t(blocks[5].size)});
  const auto descriptor = [&] {
    return (flags & 4) ? std::make_shared<Mpeg2tsDescriptor>(kDescriptor, sizeof(kDescriptor)) : nullptr;
  };

  SocketBuffer output(kStep, kMaximum);
  Run(output, [&] { MakeAvcAudioTsChunk(output, video, audio, descriptor(), subtitles); });
  Run(output, [&] { MakeHevcAudioTsChunk(output, video, audio, descriptor(), subtitles); });
  Run(output, [&] { MakeMpeg2VideoAudioTsChunk(output, video, audio, descriptor(), subtitles); });
  Run(output, [&] { MakeAvcTsChunk(output, video, descriptor(), subtitles); });
  Run(output, [&] { MakeHevcTsChunk(output, video, descriptor(), subtitles); });
  Run(output, [&] { MakeMpeg2VideoTsChunk(output, video, descriptor(), subtitles); });
  if (!audio.empty()) Run(output, [&] { MakeFmp4PackedAudioChunk(output, audio.front()); });
  return 0;
}
