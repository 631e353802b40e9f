#pragma once
// The byte forms of H.264 and HEVC video and the moves between them: Annex B
// (units behind start codes, what encoders and some decoders speak), the
// 4-byte big-endian length-prefixed form the transcoder's packets carry,
// and the decoder configuration (an avcC record for H.264, VPS/SPS/PPS lists
// for HEVC). Also the emulation-prevention helpers and the SEI payloads the
// encoders insert for captions and timecodes.
//
// A "unit" is one NAL unit from its header byte on, without start code or
// length prefix. Nothing here logs or allocates per unit: callers log and
// decide, and the converters run on every video packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/annexb.h"
#include "formats/avc_config.h"
#include "formats/nal_unit_buffer.h"

// Removes any run of zero bytes that ends in 00 00 01 from the front; a unit
// without start code is left alone; zeros alone are consumed down to their
// last two bytes.
void SkipStartCode(const uint8_t*& data, uint32_t& size);

// Calls unit(data, size) for each unit of an Annex B buffer in order, and
// stops with false at the first false. A unit ends where the next 00 00 01 or
// 00 00 00 01 begins (zeros before a three-byte start code stay in it); a
// start code that begins in the last three bytes is not recognised; a start
// code that ends the buffer opens an empty last unit; bytes before the first
// start code belong to no unit. True when every call answered true.
template <typename UnitCallback>
bool ForEachAnnexBUnit(const uint8_t* data, uint32_t size, UnitCallback&& unit) {
  if (data == nullptr || size < 4) return true;
  const uint32_t scan_end = size - 3;  // positions where a start code is looked for
  const uint8_t* open = nullptr;
  uint32_t i = 0;
  while (i < scan_end) {
    // Only a zero byte can begin a start code.
    const void* zero = std::memchr(data + i, 0, scan_end - i);
    if (zero == nullptr) break;
    i = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - data);
    if (data[i + 1] != 0) {
      i += 2;  // the non-zero byte cannot begin a start code either
      continue;
    }
    uint32_t code = 0;
    if (data[i + 2] == 1) {
      code = 3;
    } else if (data[i + 2] == 0 && data[i + 3] == 1) {
      code = 4;
    }
    if (code == 0) {
      ++i;
      continue;
    }
    if (open != nullptr && !unit(open, static_cast<uint32_t>(data + i - open))) return false;
    i += code;
    open = data + i;
  }
  if (open != nullptr && !unit(open, static_cast<uint32_t>(data + size - open))) return false;
  return true;
}

// Collects parameter sets out of encoder output.
class BaseConfigRecordBuilder {
 public:
  virtual ~BaseConfigRecordBuilder() = default;
  // One unit (a leading start code is allowed).
  virtual bool AddNalUnit(const uint8_t* data, uint32_t size) = 0;
  // False for 2 bytes or fewer, else every unit of the scan in order until
  // the first false; a buffer without start codes adds nothing.
  bool AddAnnexB(const uint8_t* data, uint32_t size);
  // 4-byte lengths, each followed by its unit; false when a length runs past
  // the data; up to 4 bytes left at the end are ignored.
  bool AddLengthPrefixed(const uint8_t* data, uint32_t size);
};

// Exactly one SPS and one PPS; a later one replaces the earlier.
class H264ConfigRecordBuilder : public BaseConfigRecordBuilder {
 public:
  bool AddNalUnit(const uint8_t* data, uint32_t size) override;
  bool SetSps(const uint8_t* data, uint32_t size);
  bool SetPps(const uint8_t* data, uint32_t size);
  // The avcC record with one SPS and one PPS (P = 0 without a PPS) and
  // lengthSizeMinusOne 3. False, with output empty, for an SPS under 4
  // bytes, or for an SPS or PPS that its 16-bit length field cannot hold.
  bool Build(std::vector<uint8_t>& output) const;

  const std::vector<uint8_t>& GetSps() const { return sps_; }
  const std::vector<uint8_t>& GetPps() const { return pps_; }

 private:
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
};

// Every VPS, SPS and PPS in the order added; nothing is replaced. The lists
// share their bytes and stay valid after the helper is gone. A list never
// holds more entries than HEVC has ids for (16 VPS, 16 SPS, 64 PPS): one
// more is refused with false, so a stream repeating its parameter sets
// cannot grow the lists without end.
class HevcConfigHelper : public BaseConfigRecordBuilder {
 public:
  static constexpr size_t kMaxVps = 16;
  static constexpr size_t kMaxSps = 16;
  static constexpr size_t kMaxPps = 64;

  bool AddNalUnit(const uint8_t* data, uint32_t size) override;
  const NalUnitList& GetVpsList() const { return vps_; }
  const NalUnitList& GetSpsList() const { return sps_; }
  const NalUnitList& GetPpsList() const { return pps_; }

 private:
  NalUnitList vps_;
  NalUnitList sps_;
  NalUnitList pps_;
};

// Form converters; each appends to output and none clears it unless said.
// A refused append answers false; what was appended before stays.
bool AppendLengthPrefixedUnit(SocketBuffer& output, const uint8_t* data, uint32_t size);
// False for 2 bytes or fewer; every unit of the scan behind its length.
bool AppendAnnexBAsLengthPrefixed(SocketBuffer& output, const uint8_t* data, uint32_t size);
// Clears output, then each SPS and PPS of an avcC record behind its 4-byte
// length; false for a record under 6 bytes or a count or length running
// past its end.
bool AvcConfigToLengthPrefixed(SocketBuffer& output, const uint8_t* record, uint32_t size);

// Annex B to length-prefixed, leaving one pic_timing SEI per access unit:
// when the encoder library wrote a pic_timing SEI without a clock timestamp
// and a second one with it follows (the server's own timecode), the second
// takes the first one's delays and the first is dropped. False for fewer
// than 3 bytes, an SEI over 1024 bytes, an unreadable pic_timing, a timecode
// pic_timing without an earlier one, or a refused append.
bool ConvertAnnexBMergingPicTiming(SocketBuffer& output, const uint8_t* data, uint32_t size,
                                   const AvcSpsInfo& sps);

// In place: every 00 00 03 xx with xx <= 3 loses its 03 and the scan goes on
// at xx; a 00 00 03 in the last three bytes stays. Returns the number of
// bytes removed (the new size is size minus it).
uint32_t RemoveEmulationPrevention(uint8_t* data, uint32_t size);
// Appends the bytes escaped: wherever two zero bytes of the output would be
// followed by a byte <= 3, an 03 goes between them. The count of zeros runs
// over the output, so the 00 after an inserted 03 counts again.
bool AppendWithEmulationPrevention(SocketBuffer& output, const uint8_t* data, uint32_t size);

// SEI payloads (payload bytes only: the message's type and size and the NAL
// header are added by whoever places them).
// The ATSC A/53 cc_data payload: n + 11 bytes; destination must hold them.
// Callers split caption data into runs of at most 93 bytes (31 triplets).
uint32_t WriteA53CaptionPayload(uint8_t* destination, const uint8_t* captions, uint32_t n);

struct WallClockTimecode {
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;
  int32_t frames = 0;
};
// Seconds per frame as a fraction (1/25, 1001/30000); formats knows no
// FFmpeg, so the codec layer hands its AVRational over in this form.
struct FrameDuration {
  int64_t num = 0;
  int64_t den = 0;
};
// time: 100-nanosecond units since 1970 UTC. The UTC time of day, and the
// milliseconds past the second as a count of frame durations rounded to
// nearest (as av_rescale_q does); 0 frames for a duration that is not
// positive.
WallClockTimecode SplitWallClockTimecode(int64_t time, FrameDuration frame_duration);

// An H.264 pic_timing payload with one clock timestamp, zero delays and
// pic_struct 0, written into destination (zero-filled first). sps supplies
// the HRD delay and time offset lengths; without it the payload is 41 bits
// (6 bytes). False when a field does not fit the capacity.
bool WritePicTimingTimecode(uint8_t* destination, uint32_t capacity, int64_t time, FrameDuration frame_duration,
                            const AvcSpsInfo* sps);
// An HEVC time_code payload (SEI type 136) with one clock timestamp. All
// 43 bits count, time_offset_length included: true only when 6 bytes fit.
bool WriteHevcTimeCode(uint8_t* destination, uint32_t capacity, int64_t time, FrameDuration frame_duration);
