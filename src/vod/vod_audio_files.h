#pragma once
// HLS of stored MP3 and AAC files over the audio loaders (formats): the
// playlist structure of a file and its chunks as MPEG-TS or packed audio;
// and their DASH.
#include <cstdint>
#include <vector>

#include "formats/mpeg_audio_loader.h"
#include "vod/dash_vod_index.h"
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

// DASH of an MP3 or AAC (ADTS) file: one audio track in MP4 (ISO/IEC
// 14496-14: an 'mp4a' entry whose esds names MPEG-1 or MPEG-2 audio for MP3,
// as the live radio DASH writes it, or carries the AudioSpecificConfig of
// the first ADTS header, whose samples are the raw blocks without their
// headers), timed in samples at the rate of its first frame and cut where
// its HLS chunks are (seconds, 0 taken as 1). The index is what the VOD
// manifest writer reads; chunks (may be null) gets the byte ranges of its
// segments, by number. Throws the loader's exceptions, and
// DashTransmuxingException for a file without a frame or with ADTS frames
// of several raw blocks (MP4 samples are one block each).
void BuildAudioFileDashIndex(BaseMpegAudioLoader& loader, uint32_t seconds, DashVodTrackIndex& index,
                             std::vector<MpegAudioChunk>* chunks);
// The init segment of that track.
void MakeAudioFileDashInitSegment(BaseMpegAudioLoader& loader, const DashVodTrackIndex& index, uint8_t* buffer,
                                  uint32_t capacity, uint32_t& out_size);
// The media segment starting at time key (or numbered key when by_number);
// DashTransmuxingException (a missing segment) for a key no segment has.
void MakeAudioFileDashSegment(BaseMpegAudioLoader& loader, uint32_t seconds, uint64_t key, bool by_number,
                              uint8_t* buffer, uint32_t capacity, uint32_t& out_size);
