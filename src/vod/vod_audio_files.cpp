#include "vod/vod_audio_files.h"

#include <algorithm>
#include <vector>

#include "vod/vod_exceptions.h"

void BuildPlaylist(BaseMpegAudioLoader& loader, VodPlaylistStructure& structure, uint32_t seconds) {
  structure.Clear();
  structure.audio_file_ = true;
  structure.video_index_ = -1;
  structure.audio_index_ = 0;
  structure.audio_codec_ = loader.GetStreamType() == 15 ? "mp4a.40.2" : "mp4a.40.34";
  std::vector<MpegAudioChunk> chunks;
  loader.BuildChunks(chunks, seconds == 0 ? 1 : seconds);
  structure.chunks_.reserve(chunks.size());
  for (const MpegAudioChunk& in : chunks) {
    VodChunk chunk;
    chunk.offset = in.offset;
    chunk.size = in.size;
    chunk.start = int64_t(in.start);
    chunk.duration = in.duration.To90kHz();
    if (chunk.duration != 0) {
      structure.bandwidth_ = std::max(structure.bandwidth_, chunk.size * 8 * 90000 / chunk.duration);
    }
    structure.chunks_.push_back(chunk);
  }
}

namespace {

MpegAudioChunk ChunkOf(const VodPlaylistStructure& structure, uint32_t n) {
  if (n >= structure.GetChunkCount()) throw HLSProcessorException();
  const VodChunk& chunk = structure.GetChunks()[n];
  MpegAudioChunk out;
  out.offset = chunk.offset;
  out.size = chunk.size;
  out.start = uint64_t(chunk.start);
  out.duration.SetFrom90kHz(chunk.duration);
  return out;
}

}  // namespace

void MakeMpegtsChunk(BaseMpegAudioLoader& loader, const VodPlaylistStructure& structure, uint32_t n,
                     uint8_t* buffer, uint32_t capacity, uint32_t& out_size) {
  const MpegAudioChunk chunk = ChunkOf(structure, n);
  uint32_t position = 0;
  loader.WriteMpegtsChunk(chunk, buffer, capacity, position, n);
  out_size = position;
}

void MakePackedAudioChunk(BaseMpegAudioLoader& loader, const VodPlaylistStructure& structure, uint32_t n,
                          uint8_t* buffer, uint32_t capacity, uint32_t& out_size) {
  const MpegAudioChunk chunk = ChunkOf(structure, n);
  uint32_t position = 0;
  loader.WritePackedAudioChunk(chunk, buffer, capacity, position);
  out_size = position;
}
