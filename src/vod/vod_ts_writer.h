#pragma once
// The MPEG-TS (and packed audio) writer of VOD chunks. Every VOD source
// kind (MP4, Matroska) hands it frames in decode order with 90 kHz times,
// so the chunks of all of them come out alike: PAT and PMT first, one PES
// per frame, a PCR on the video PID (or on audio without video), the
// parameter sets before each key frame, continuity counters running over
// the chunk.
#include <cstdint>
#include <vector>

// Every time the writer puts in a chunk (PTS, DTS, PCR, the packed-audio
// ID3 timestamp) is the file's 90 kHz time plus this, modulo 2^33: 1.4 s,
// where ffmpeg's MPEG-TS muxer starts too. The frames an edit list has
// decode before 0 (B-frame delay, AAC priming) then carry small positive
// timestamps rather than ones just below 2^33, which players read as a
// 26-hour jump (hls.js: bufferSeekOverHole). One constant for every file
// and chunk, so chunks still concatenate and WebVTT chunks aligned to the
// MPEG-TS ones map their time 0 to it.
constexpr uint64_t kVodTsTimeOffset90k = 126000;

// The 7-byte ADTS header of one AAC frame of payload bytes. SBR and PS
// object types announce their AAC-LC core; channel configuration 8 (7.1 as
// MP4 counts it) is written as ADTS's 7.
void MakeAdtsHeader(uint32_t object_type, uint32_t frequency_index, uint32_t channels, uint32_t payload,
                    uint8_t header[7]);

class VodTsChunkWriter {
 public:
  VodTsChunkWriter(uint8_t* buffer, uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}

  // PAT and PMT for the stream types (0: no such track). Throws
  // BufferTooSmallMPEG2TSException when they do not fit.
  void Start(uint8_t video_type, uint8_t audio_type);
  // One access unit of 4-byte length-prefixed NAL units; on key frames the
  // Annex B prefix goes first. AVC units holding only delimiters are left
  // out (they would be an empty PES).
  void WriteVideo(const uint8_t* unit, uint32_t size, bool key, uint64_t decode_90k, int64_t offset_90k,
                  const std::vector<uint8_t>& prefix);
  // One audio frame after its optional header (ADTS).
  void WriteAudio(const uint8_t* frame, uint32_t size, uint64_t decode_90k, bool with_pcr, const uint8_t* header,
                  uint32_t header_size);

  // Packed audio: the ID3 tag holding the chunk's start, then frames with
  // their headers.
  void StartPackedAudio(uint64_t start_90k);
  void AppendPacked(const uint8_t* header, uint32_t header_size, const uint8_t* frame, uint32_t size);

  uint32_t Size() const { return position_; }

  // At most how many bytes a chunk of frames frames holding payload bytes
  // takes, for a buffer sized before the chunk is made. Key frames'
  // parameter sets beyond a few KiB are not covered: the writer then
  // throws as for any buffer too small.
  static uint64_t SizeBound(uint64_t frames, uint64_t payload);
  static uint64_t PackedSizeBound(uint64_t frames, uint64_t payload);

 private:
  uint8_t* buffer_;
  uint32_t capacity_;
  uint32_t position_ = 0;
  uint8_t video_counter_ = 0;
  uint8_t audio_counter_ = 0;
  bool hevc_ = false;
};
