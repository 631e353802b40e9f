#pragma once
// HLS over a Matroska file: the chunk cut and the MPEG-TS chunks, read
// from an MkvFile's records and the mapping they point into. H.264 and
// H.265 (avcC / hvcC CodecPrivate), AAC (AudioSpecificConfig) and MP3
// tracks are served; a track of any other codec counts as absent.
//
// Times: a block's presentation time is (cluster Timecode + its signed
// relative timecode) x TimecodeScale, in 90 kHz. Matroska stores no decode
// times; with B-frames the blocks' presentation times are out of order, so
// a video track's decode times are its sorted presentation times moved back
// by the largest reordering the track shows: increasing, and never after
// their frame's presentation. All tracks are moved forward together when
// that would put a time below zero.
#include <cstdint>
#include <string>
#include <vector>

#include "vod/mkv_file.h"
#include "vod/vod_playlist_structure.h"

class MkvLoader {
 public:
  // One frame (one simple block) of a served track, in block order.
  struct Frame {
    uint64_t position = 0;  // file offset of the frame bytes
    uint32_t size = 0;
    bool key = false;
    uint64_t presentation = 0;  // 90 kHz
    uint64_t decode = 0;        // 90 kHz
    uint64_t duration = 0;      // 90 kHz, to the next frame's decode time
  };

  // What writing a track needs, worked out once on load.
  struct Track {
    bool served = false;
    uint64_t number = 0;
    uint8_t stream_type = 0;  // 27, 36, 15 (ADTS AAC), 3 (MPEG audio)
    std::string codec;        // for CODECS
    // Video: the Annex B prefix of key frames and the NAL length size.
    std::vector<uint8_t> prefix;
    uint32_t nal_length_size = 4;
    uint16_t width = 0;
    uint16_t height = 0;
    // AAC: what ADTS headers carry.
    uint32_t object_type = 0;
    uint32_t frequency_index = 0;
    uint32_t channels = 0;
    std::vector<Frame> frames;
  };

  // Parses the mapped file (MkvFile::Load) and indexes its served tracks.
  // Throws InvalidFileformatMKVLoaderException.
  void Load(const uint8_t* data, uint64_t size);

  bool HasVideoTrack(int32_t index) const;
  bool HasAudioTrack(int32_t index) const;
  // As BaseMP4Loader::BuildPlaylist: false when an index above 0 names a
  // track that is absent; index 0 absent leaves that kind out. Chunks are
  // cut at the first video key frame after each chunk_seconds (audio
  // frames without video).
  bool BuildPlaylist(VodPlaylistStructure& structure, uint32_t chunk_seconds, int32_t video_index,
                     int32_t audio_index) const;
  // Chunk n of the structure as MPEG-TS, or as packed audio when it has no
  // video and mpegts_for_audio is off. Throws HLSProcessorException (n past
  // the chunks), BufferTooSmallMPEG2TSException and the reader's.
  void MakeMpegtsChunk(const VodPlaylistStructure& structure, uint32_t n, bool mpegts_for_audio, uint8_t* buffer,
                       uint32_t capacity, uint32_t& out_size) const;

  const MkvFile& File() const { return file_; }
  const std::vector<Track>& VideoTracks() const { return video_; }
  const std::vector<Track>& AudioTracks() const { return audio_; }

 private:
  const Track* GetVideo(int32_t index) const;
  const Track* GetAudio(int32_t index) const;

  MkvFile file_;
  std::vector<Track> video_;  // as the file's video track entries
  std::vector<Track> audio_;
};
