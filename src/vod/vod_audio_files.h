#pragma once
// HLS of stored MP3 and AAC files over the audio loaders (formats): the
// playlist structure of a file and its chunks as MPEG-TS or packed audio.
#include <cstdint>

#include "formats/mpeg_audio_loader.h"
#include "vod/vod_playlist_structure.h"

// Clears the structure and cuts the file's frames into chunks of about
// seconds (0 taken as 1). Throws the loader's BaseMPEGAudioLoaderException.
void BuildPlaylist(BaseMpegAudioLoader& loader, VodPlaylistStructure& structure, uint32_t seconds);
// Chunk n; HLSProcessorException when n is at or past the chunk count, the
// loader's exceptions otherwise.
void MakeMpegtsChunk(BaseMpegAudioLoader& loader, const VodPlaylistStructure& structure, uint32_t n,
                     uint8_t* buffer, uint32_t capacity, uint32_t& out_size);
void MakePackedAudioChunk(BaseMpegAudioLoader& loader, const VodPlaylistStructure& structure, uint32_t n,
                          uint8_t* buffer, uint32_t capacity, uint32_t& out_size);
