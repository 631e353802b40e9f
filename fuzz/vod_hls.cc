// fuzz-links: tarvex_vod
// VOD HLS of an MP4 file: the input as a whole file, cut into chunks for
// (0, 0), (0, -1) and (-1, 0), every chunk made as MPEG-TS (and packed audio
// without video) and as fMP4, and the init segments, into a fixed buffer.
// Only the makers' own families may be thrown; anything else escapes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/mpeg2ts_mux.h"
#include "vod/mp4_loader.h"
#include "vod/vod_exceptions.h"
#include "vod/vod_playlist_structure.h"

namespace {

constexpr uint32_t kCapacity = 1 << 20;
constexpr uint32_t kMaxChunks = 64;

template <class Make>
void Guarded(Make make) {
  try {
    make();
  } catch (const BaseMP4LoaderException&) {
  } catch (const BaseMPEG2TSException&) {
  } catch (const DashTransmuxingException&) {
  } catch (const HLSProcessorException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCapacity]);
  MP4Loader loader;
  try {
    loader.LoadInit(MemoryMP4Source(data, size));
  } catch (const BaseMP4LoaderException&) {
    return 0;
  }
  uint32_t out = 0;
  Guarded([&] { loader.MakeVideoInitSegment(0, buffer.get(), kCapacity, out); });
  Guarded([&] { loader.MakeAudioInitSegment(0, buffer.get(), kCapacity, out); });
  const int32_t pairs[3][2] = {{0, 0}, {0, -1}, {-1, 0}};
  for (const auto& pair : pairs) {
    VodPlaylistStructure structure;
    bool built = false;
    Guarded([&] { built = loader.BuildPlaylist(structure, 1, pair[0], pair[1]); });
    if (!built) continue;
    const uint32_t chunks = static_cast<uint32_t>(structure.GetChunkCount());
    for (uint32_t n = 0; n < chunks && n < kMaxChunks; ++n) {
      Guarded([&] { loader.MakeMpegtsChunk(structure, n, false, buffer.get(), kCapacity, out); });
      Guarded([&] { loader.MakeMpegtsChunk(structure, n, true, buffer.get(), kCapacity, out); });
      Guarded([&] { loader.MakeVideoFmp4Chunk(structure, n, buffer.get(), kCapacity, out); });
      Guarded([&] { loader.MakeAudioFmp4Chunk(structure, n, buffer.get(), kCapacity, out); });
    }
    // Past the last chunk, and into a buffer too small.
    Guarded([&] { loader.MakeMpegtsChunk(structure, chunks, false, buffer.get(), kCapacity, out); });
    if (chunks > 0) {
      Guarded([&] { loader.MakeMpegtsChunk(structure, 0, true, buffer.get(), 500, out); });
      Guarded([&] { loader.MakeVideoFmp4Chunk(structure, 0, buffer.get(), 100, out); });
    }
  }
  return 0;
}
