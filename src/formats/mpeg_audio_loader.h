#pragma once
// Stored AAC (ADTS) and MP3 files, whole in memory, cut into chunks of a
// target duration and written as MPEG-TS segments or packed-audio segments
// (RFC 8216, section 3.4), or handed out frame by frame. A loader reads the
// caller's bytes in place (they must outlive it) and has no locking.
// Bytes between frames are skipped one at a time, silently.
#include <cstdint>
#include <vector>

#include "core/base/decimal_seconds.h"

struct MpegAudioChunk {
  uint64_t offset = 0;  // first byte in the file
  uint64_t size = 0;    // bytes
  uint64_t start = 0;   // 90 kHz ticks from the start of the file
  DecimalSeconds duration;
};

// The one family callers catch at the request boundary.
struct BaseMPEGAudioLoaderException {};
// The output buffer cannot hold the chunk.
struct BufferTooSmallMPEGAudioLoaderException : BaseMPEGAudioLoaderException {};
// A chunk reaches past the file.
struct InvalidFileformatMPEGAudioLoaderException : BaseMPEGAudioLoaderException {};
// An ID3v2 tag at the start of an MP3 file reaches past the file.
struct InvalidID3FormatMPEGAudioLoaderException : BaseMPEGAudioLoaderException {};

// One frame found by a loader's frame test.
struct MpegAudioFrame {
  uint32_t size = 0;         // bytes, header included
  uint32_t header_size = 0;  // AAC: 7, or 9 with a CRC; MP3: 4
  uint32_t samples = 0;
  uint32_t sample_rate = 0;
  uint32_t sampling_index = 0;  // AAC sampling frequency index, or MPEG sampling index
  uint32_t version_bits = 0;    // MPEG audio only
  uint8_t raw_blocks = 1;       // AAC raw data blocks
};

class BaseMpegAudioLoader {
 public:
  BaseMpegAudioLoader(const uint8_t* data, uint64_t size) : data_(data), size_(data == nullptr ? 0 : size) {}
  virtual ~BaseMpegAudioLoader();
  BaseMpegAudioLoader(const BaseMpegAudioLoader&) = delete;
  BaseMpegAudioLoader& operator=(const BaseMpegAudioLoader&) = delete;

  // Cuts the file into chunks (the list is cleared first): a chunk closes
  // after the frame that brings its whole seconds to target_seconds; the
  // rest forms the last chunk. Throws InvalidID3FormatMPEGAudioLoaderException
  // (MP3).
  virtual void BuildChunks(std::vector<MpegAudioChunk>& chunks, uint32_t target_seconds) = 0;
  // PAT and PMT (counter chunk_index & 15), then one PES per frame on PID
  // 0x101 timed from the chunk's start. Writes from position, which moves
  // past the packets. Throws BufferTooSmallMPEGAudioLoaderException (also
  // when the frames do not fit) or InvalidID3FormatMPEGAudioLoaderException.
  virtual void WriteMpegtsChunk(const MpegAudioChunk& chunk, uint8_t* output, uint32_t capacity,
                                uint32_t& position, uint32_t chunk_index) = 0;
  // The next frame from position on (position moves past it). The end of
  // the data is a null frame; the result is always true, and nothing is
  // thrown.
  virtual bool NextFrame(uint64_t& position, const uint8_t*& frame, uint32_t& frame_size, uint32_t& samples,
                         uint32_t& sample_rate) = 0;
  // MPEG-TS stream type: 15 AAC, 4 MP3.
  virtual uint8_t GetStreamType() const = 0;

  // The 73-byte timestamp tag with the chunk's start, then the chunk's bytes
  // unchanged. Throws BufferTooSmallMPEGAudioLoaderException or
  // InvalidFileformatMPEGAudioLoaderException.
  void WritePackedAudioChunk(const MpegAudioChunk& chunk, uint8_t* output, uint32_t capacity, uint32_t& position);

  const uint8_t* Data() const { return data_; }
  // The bytes taken as audio (MP3: trailing ID3v1 tags dropped once seen).
  uint64_t Size() const { return size_; }

 protected:
  const uint8_t* data_;
  uint64_t size_;
};

class AACLoader final : public BaseMpegAudioLoader {
 public:
  using BaseMpegAudioLoader::BaseMpegAudioLoader;

  void BuildChunks(std::vector<MpegAudioChunk>& chunks, uint32_t target_seconds) override;
  void WriteMpegtsChunk(const MpegAudioChunk& chunk, uint8_t* output, uint32_t capacity, uint32_t& position,
                        uint32_t chunk_index) override;
  bool NextFrame(uint64_t& position, const uint8_t*& frame, uint32_t& frame_size, uint32_t& samples,
                 uint32_t& sample_rate) override;
  uint8_t GetStreamType() const override { return 15; }

  // The ADTS frame test at position, the frame ending by limit (<= Size()).
  bool FrameAt(uint64_t position, uint64_t limit, MpegAudioFrame& frame) const;
};

class MP3Loader final : public BaseMpegAudioLoader {
 public:
  using BaseMpegAudioLoader::BaseMpegAudioLoader;

  void BuildChunks(std::vector<MpegAudioChunk>& chunks, uint32_t target_seconds) override;
  void WriteMpegtsChunk(const MpegAudioChunk& chunk, uint8_t* output, uint32_t capacity, uint32_t& position,
                        uint32_t chunk_index) override;
  bool NextFrame(uint64_t& position, const uint8_t*& frame, uint32_t& frame_size, uint32_t& samples,
                 uint32_t& sample_rate) override;
  uint8_t GetStreamType() const override { return 4; }

  // The MPEG audio frame test at position, the frame ending by limit.
  bool FrameAt(uint64_t position, uint64_t limit, MpegAudioFrame& frame) const;

 private:
  // At position 0: moves position past an ID3v2 tag (false, nothing moved,
  // when the tag reaches past the file) and drops trailing ID3v1 tags.
  bool SkipId3(uint64_t& position);
};
