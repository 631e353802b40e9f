#pragma once
// The MPEG-TS (and packed audio) writer of VOD chunks. Every VOD source
// kind (MP4, Matroska) hands it frames in decode order with 90 kHz times,
// so the chunks of all of them come out alike: PAT and PMT first, one PES
// per frame, a PCR on the video PID (or on audio without video), the
// parameter sets before each key frame, continuity counters running over
// the chunk.
#include <cstdint>
#include <vector>

// The 7-byte ADTS header of one AAC frame of payload bytes. SBR and PS
// object types announce their AAC-LC core; channel configuration 8 (7.1 as
// MP4 counts it) is written as ADTS's 7.
void MakeAdtsHeader(uint32_t object_type, uint32_t frequency_index, uint32_t channels, uint32_t payload,
                    uint8_t header[7]);

class VodTsChunkWriter {
 public:
  VodTsChunkWriter(uint8_t* buffer, uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}
  // With staging memory of at least kMinStaging bytes (the caller's own,
  // used over and over, so it stays in the CPU's caches), the MPEG-TS
  // packets are gathered there and moved into buffer in whole cache lines
  // that bypass the caches. For a buffer that is memory new to the caches
  // for every chunk (a cache item): writing it directly first reads every
  // line of it from memory, which can cost as much as making the chunk. A
  // reused buffer gains nothing: leave staging out. staging must not
  // overlap buffer. The bytes are the same either way; they are all in
  // buffer after Finish.
  VodTsChunkWriter(uint8_t* buffer, uint32_t capacity, uint8_t* staging, uint32_t staging_size);
  ~VodTsChunkWriter();
  VodTsChunkWriter(const VodTsChunkWriter&) = delete;
  VodTsChunkWriter& operator=(const VodTsChunkWriter&) = delete;

  static constexpr uint32_t kMinStaging = 64 * 1024;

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
  // their headers. Always written straight into buffer.
  void StartPackedAudio(uint64_t start_90k);
  void AppendPacked(const uint8_t* header, uint32_t header_size, const uint8_t* frame, uint32_t size);

  // Bytes written so far.
  uint32_t Size() const { return position_; }
  // Moves what is still staged into buffer; the chunk's size.
  uint32_t Finish();

  // At most how many bytes a chunk of frames frames holding payload bytes
  // takes, for a buffer sized before the chunk is made. Key frames'
  // parameter sets beyond a few KiB are not covered: the writer then
  // throws as for any buffer too small.
  static uint64_t SizeBound(uint64_t frames, uint64_t payload);
  static uint64_t PackedSizeBound(uint64_t frames, uint64_t payload);

 private:
  // Writes one PES (write(output, capacity, position, counter)) at
  // position_: into the staging memory when it fits there, else straight
  // into buffer. payload bounds the PES's bytes before packetizing.
  template <class WritePes>
  void Write(uint64_t payload, uint8_t& counter, const WritePes& write);
  // Moves the staged bytes into buffer: all of them, or those before the
  // last cache line boundary of buffer (the rest stays staged).
  void Flush(bool all);

  uint8_t* buffer_;
  uint32_t capacity_;
  uint32_t position_ = 0;
  uint8_t* staging_ = nullptr;
  uint32_t staging_size_ = 0;
  // The position of buffer that staging_[0] stands for; before it, buffer
  // holds the bytes.
  uint32_t staged_from_ = 0;
  bool streamed_ = false;
  uint8_t video_counter_ = 0;
  uint8_t audio_counter_ = 0;
  bool hevc_ = false;
};
