// fuzz-links: tarvex_vod
// The Matroska reader and loader: the input as a whole mapped file; every
// kept block's frame bytes are read at their offset (a record pointing
// outside the input shows as an out-of-bounds read), then the HLS cut and
// every chunk are made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/mpeg2ts_mux.h"
#include "vod/mkv_file.h"
#include "vod/mkv_loader.h"
#include "vod/vod_exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy: reads past its end are caught by the sanitizers.
  const std::vector<uint8_t> input(data, data + size);
  const uint8_t* bytes = input.empty() ? nullptr : input.data();
  MkvFile file;
  try {
    file.Load(bytes, input.size());
  } catch (const InvalidFileformatMKVLoaderException&) {
  }
  unsigned sum = 0;
  for (const MkvCluster& cluster : file.segment.clusters) {
    for (const MkvSimpleBlock& block : cluster.blocks) {
      if (block.frame_size == 0) continue;
      if (block.start + block.frame_offset + block.frame_size > input.size()) std::abort();
      sum += bytes[block.start + block.frame_offset] + bytes[block.start + block.frame_offset + block.frame_size - 1];
    }
  }
  (void)sum;

  MkvLoader loader;
  try {
    loader.Load(bytes, input.size());
  } catch (const InvalidFileformatMKVLoaderException&) {
    return 0;
  }
  std::vector<uint8_t> buffer(1 << 20);
  for (int32_t video = -1; video <= 0; ++video) {
    VodPlaylistStructure structure;
    if (!loader.BuildPlaylist(structure, 1, video, 0)) continue;
    for (uint32_t n = 0; n < structure.GetChunkCount() && n < 8; ++n) {
      uint32_t written = 0;
      try {
        loader.MakeMpegtsChunk(structure, n, n % 2 == 0, buffer.data(), static_cast<uint32_t>(buffer.size()),
                               written);
      } catch (const BaseMPEG2TSException&) {
      } catch (const BaseMKVLoaderException&) {
      } catch (const HLSProcessorException&) {
      }
      if (written > buffer.size()) std::abort();
    }
  }
  return 0;
}
