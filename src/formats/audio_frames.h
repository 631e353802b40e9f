#pragma once
// Sync-frame headers of MPEG-1/2/2.5 audio, AC-3 and E-AC-3, and the walkers
// that time or cut runs of back-to-back frames of these and of ADTS AAC.
// Nothing here reads past the size it is given, logs or throws.
#include <cstdint>
#include <span>
#include <vector>

// MPEG-TS stream types that select a frame format.
inline constexpr uint32_t kStreamTypeMpegAudio = 0x04;
inline constexpr uint32_t kStreamTypeAdts = 0x0F;
inline constexpr uint32_t kStreamTypeAc3 = 0x81;
inline constexpr uint32_t kStreamTypeEac3 = 0x87;

// What ScanAudioFrames returns for a bad frame.
inline constexpr uint32_t kBadAudioFrame = 0xFFFFFFFF;

// The first three bytes of a frame: sync, a layer, a bit-rate index of 1 to
// 14 and a sampling index other than 3. The version bits are not tested (the
// reserved version reads as MPEG-2.5).
bool IsMpegAudioFrameHeader(const uint8_t* header);
// The sample rate of a valid header; false (rate untouched) otherwise.
bool MpegAudioGetSampleRate(const uint8_t* data, uint32_t size, uint32_t& sample_rate);
// Frame size in bytes and duration in 90 kHz ticks of a valid header.
bool MpegAudioParseFrame(const uint8_t* data, uint32_t size, uint32_t& frame_size, uint32_t& duration);
// The sample rate and the samples per frame of a valid header; false
// (outputs untouched) otherwise.
bool MpegAudioFrameSamples(const uint8_t* data, uint32_t size, uint32_t& sample_rate, uint32_t& samples);
// A 384-byte silent MPEG-1 Layer III frame (128 kbit/s, 48 kHz).
std::span<const uint8_t> GetMp3SilenceFrame();

struct Ac3FrameInfo {
  uint32_t sample_rate = 0;
  uint32_t frame_size = 0;  // bytes
  const uint8_t* data = nullptr;
  uint32_t length = 0;  // the frame size, or the bytes held of a remainder
};

// From data at a sync word (not tested here); needs 7 bytes.
bool Ac3ParseSyncFrame(const uint8_t* data, uint32_t size, uint32_t& sample_rate, uint32_t& frame_size);
// The channel code acmod << 1 | lfeon; needs 7 bytes.
bool Ac3GetChannelCode(const uint8_t* data, uint32_t size, uint8_t& channel_code);
// One frame of 1536 samples in 90 kHz ticks.
uint32_t Ac3FrameDuration90k(uint32_t sample_rate);
bool Ac3ParseFrame(const uint8_t* data, uint32_t size, uint32_t& frame_size, uint32_t& duration);
// Splits data into whole frames (frames is cleared first) and the start of
// a frame cut by the end of the data (remainder, zeroed first). Bytes before
// the first sync word are skipped; any byte between frames after that, or a
// sync frame header that does not parse, gives false.
bool Ac3SplitFrames(const uint8_t* data, uint32_t size, std::vector<Ac3FrameInfo>& frames, Ac3FrameInfo& remainder);

// The format of the last E-AC-3 frame read.
struct Eac3FrameInfo {
  uint8_t channel_code = 4;  // two channels, no LFE
  uint32_t sample_rate = 48000;
  uint32_t frame_size = 0;
  uint32_t remainder = 0;

  void GetFormat(uint32_t& rate, uint8_t& code) const {
    rate = sample_rate;
    code = channel_code;
  }
  // One frame of 1536 samples in 90 kHz ticks.
  uint32_t GetDuration90k() const;
};

// The whole sync frames found by Eac3SplitFrames.
struct Eac3FrameRun {
  const uint8_t* first = nullptr;  // first sync frame, or where the scan stopped
  uint32_t total = 0;              // bytes of the whole frames
  uint32_t count = 0;
};

// Reads the sync frame header at data into info. A frame longer than size is
// false when require_whole, else true with its frame size.
bool Eac3ParseSyncFrame(Eac3FrameInfo& info, const uint8_t* data, uint32_t size, uint32_t& frame_size,
                        bool require_whole);
bool Eac3ParseFrame(const uint8_t* data, uint32_t size, uint32_t& frame_size, uint32_t& duration);
// Counts the whole sync frames of data (dependent substreams included); the
// last frame's format is left in info, a cut last frame in its frame_size
// and remainder (false when require_whole).
bool Eac3SplitFrames(Eac3FrameInfo& info, const uint8_t* data, uint32_t size, Eac3FrameRun& run, bool require_whole);

// The summed duration (90 kHz) of back-to-back frames of a stream type;
// false for another type, a bad frame or a frame cut by the end.
bool AudioFramesDuration(uint32_t stream_type, const uint8_t* data, uint32_t size, uint64_t& total);
// The bytes of the longest run of whole frames from the start whose
// durations fit the budget (90 kHz), or kBadAudioFrame when a frame on the
// way is bad or cut. total receives their duration, last_duration that of
// the last frame looked at (also one that did not fit).
uint32_t ScanAudioFrames(uint32_t stream_type, const uint8_t* data, uint32_t size, uint64_t budget,
                         uint64_t* total = nullptr, uint32_t* last_duration = nullptr);
// Where the first of back-to-back frames from the start that begins at or
// after offset lies (size when the frames end first), or kBadAudioFrame
// when a frame on the way is bad or cut: the place a listener can join a
// stream of such frames and be decoded at once.
uint32_t AudioFrameStartAtOrAfter(uint32_t stream_type, const uint8_t* data, uint32_t size, uint32_t offset);
