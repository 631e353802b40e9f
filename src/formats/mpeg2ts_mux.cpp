#include "formats/mpeg2ts_mux.h"

#include <algorithm>
#include <cstring>

#include "core/base/logger.h"
#include "core/base/time_utils.h"

namespace Mpeg2tsMux {

namespace {

constexpr uint8_t kStartCode[4] = {0x00, 0x00, 0x00, 0x01};
// Access unit delimiter (primary_pic_type 7) and the start code after it:
// what AVC non-key frames are opened with.
constexpr uint8_t kAvcAudPrefix[10] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kAvcAudNalType = 9;
constexpr uint64_t kPts33Mask = 0x1FFFFFFFFull;

uint32_t ReadLength(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool IsAvcDelimiter(const uint8_t* nal, uint32_t length) {
  return length > 0 && (nal[0] & 0x1F) == kAvcAudNalType;
}

// One pass over the length fields of an access unit: validates every length
// against the unit and counts what will be written.
struct NalScan {
  uint64_t kept_size = 0;  // bytes of the kept units, length fields included
  uint32_t kept_units = 0;
};

NalScan ScanNalUnits(const uint8_t* data, uint32_t size, bool drop_delimiters) {
  NalScan scan;
  uint64_t offset = 0;
  while (offset < size) {
    if (offset + 4 > size) CheckCapacity(size, offset + 4);
    const uint32_t length = ReadLength(data + offset);
    const uint64_t end = offset + 4 + length;
    CheckCapacity(size, end);
    if (!(drop_delimiters && IsAvcDelimiter(data + offset + 4, length))) {
      scan.kept_size += 4 + static_cast<uint64_t>(length);
      ++scan.kept_units;
    }
    offset = end;
  }
  return scan;
}

uint32_t PesHeaderSize(uint64_t pts, uint64_t dts) {
  if (pts == kNoTimestamp) return 9;
  if (dts == pts || dts == kNoTimestamp) return 14;
  return 19;
}

// Stuffing request of a first packet: a small PES ends exactly at the end of
// its packet.
uint32_t FirstPacketStuffing(uint64_t payload_length, uint32_t header_size) {
  if (payload_length >= kPayloadRoom) return 0;
  const int64_t s = static_cast<int64_t>(kPayloadRoom) - static_cast<int64_t>(payload_length) - header_size;
  return s > 0 ? static_cast<uint32_t>(s) : 0;
}

void PutAdaptationField(uint8_t* packet, uint8_t& offset, bool random_access, bool has_pcr, uint64_t pcr_base,
                        uint32_t pcr_extension, uint32_t requested_size) {
  SetAdaptationFieldFlag(packet);
  const uint32_t room = kPacketSize - offset;
  if (!random_access && !has_pcr && requested_size == 1) {
    if (room < 1) throw InvalidMPEG2TSUsageException();
    packet[offset++] = 0x00;
    return;
  }
  const uint32_t fixed = has_pcr ? 8 : 2;
  if (room < fixed) throw InvalidMPEG2TSUsageException();
  uint32_t stuffing = requested_size > fixed ? requested_size - fixed : 0;
  stuffing = std::min(stuffing, room - fixed);
  uint8_t* p = packet + offset;
  p[0] = static_cast<uint8_t>(stuffing + fixed - 1);
  p[1] = static_cast<uint8_t>((random_access ? 0x40 : 0x00) | (has_pcr ? 0x10 : 0x00));
  uint32_t i = 2;
  if (has_pcr) {
    const uint64_t base = pcr_base & kPts33Mask;
    p[2] = static_cast<uint8_t>(base >> 25);
    p[3] = static_cast<uint8_t>(base >> 17);
    p[4] = static_cast<uint8_t>(base >> 9);
    p[5] = static_cast<uint8_t>(base >> 1);
    p[6] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((pcr_extension >> 8) & 0x01));
    p[7] = static_cast<uint8_t>(pcr_extension);
    i = 8;
  }
  std::memset(p + i, 0xFF, stuffing);
  offset = static_cast<uint8_t>(offset + i + stuffing);
}

// PCR state of the 27 MHz writers.
struct Pcr27 {
  uint64_t* pcr = nullptr;  // last PCR written, in and out
  uint64_t entry = 0;       // the caller's PCR at entry
  uint64_t interval = 0;
  uint32_t bitrate_kbps = 0;
};

// Lays a PES out over consecutive packets of the caller's buffer. Payload
// bytes go in with one block copy per packet stretch; continuation packets
// are opened on demand and the last one is stuffed so that the PES ends
// exactly at its packet end.
class PesPacketizer {
 public:
  PesPacketizer(uint8_t* output, uint32_t capacity, uint32_t position, uint8_t& continuity_counter,
                uint16_t pid, const Pcr27* pcr27)
      : output_(output),
        capacity_(capacity),
        first_position_(position),
        next_position_(position),
        counter_(continuity_counter),
        pid_(pid),
        pcr27_(pcr27) {}

  // First packet: header with payload_unit_start, the adaptation field when
  // wanted, the PES header. payload_length is the PES payload to follow.
  void OpenFirst(bool with_field, bool random_access, bool has_pcr, uint64_t pcr_base, uint32_t pcr_extension,
                 uint64_t pts, uint64_t dts, uint64_t payload_length, uint8_t stream_id) {
    remaining_ = payload_length;
    const uint32_t stuffing = FirstPacketStuffing(payload_length, PesHeaderSize(pts, dts));
    OpenPacket(true);
    if (with_field || random_access || has_pcr || stuffing > 0) {
      PutAdaptationField(packet_, offset_, random_access, has_pcr, pcr_base, pcr_extension, stuffing);
    }
    WritePesHeader(packet_, offset_, pts, dts, payload_length, stream_id);
  }

  void Write(const uint8_t* source, uint64_t length) {
    while (length > 0) {
      if (offset_ == kPacketSize) {
        // The bulk of a frame: whole packets of payload behind a bare
        // header (no stuffing while a whole payload's worth remains, no
        // PCR without a 27-MHz clock), written in one sweep.
        const uint64_t whole = std::min(length, remaining_) / kPayloadRoom;
        if (whole > 0 && pcr27_ == nullptr) {
          WriteWholePackets(source, whole);
          source += whole * kPayloadRoom;
          length -= whole * kPayloadRoom;
          continue;
        }
        OpenContinuation();
      }
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, kPacketSize - offset_));
      std::memcpy(packet_ + offset_, source, n);
      offset_ = static_cast<uint8_t>(offset_ + n);
      source += n;
      length -= n;
      remaining_ -= n;
    }
  }

  // The position after the last packet.
  uint32_t Finish() const {
    // The payload accounting above makes every PES end at a packet end; a
    // partly filled packet would mean a wrong length in the PES header.
    if (offset_ != kPacketSize || remaining_ != 0) throw InvalidMPEG2TSUsageException();
    return next_position_;
  }

 private:
  void OpenPacket(bool payload_unit_start) {
    CheckCapacity(capacity_, static_cast<uint64_t>(next_position_) + kPacketSize);
    packet_ = output_ + next_position_;
    packet_position_ = next_position_;
    next_position_ += kPacketSize;
    WritePacketHeader(packet_, offset_, pid_, payload_unit_start, counter_);
    counter_ = static_cast<uint8_t>((counter_ + 1) & 0x0F);
  }

  void WriteWholePackets(const uint8_t* source, uint64_t count) {
    CheckCapacity(capacity_, static_cast<uint64_t>(next_position_) + count * kPacketSize);
    uint8_t* packet = output_ + next_position_;
    const uint8_t high = static_cast<uint8_t>((pid_ >> 8) & 0x1F);
    const uint8_t low = static_cast<uint8_t>(pid_);
    uint8_t counter = counter_;
    for (uint64_t i = 0; i < count; ++i, packet += kPacketSize, source += kPayloadRoom) {
      packet[0] = kSyncByte;
      packet[1] = high;
      packet[2] = low;
      packet[3] = static_cast<uint8_t>(0x10 | counter);
      counter = static_cast<uint8_t>((counter + 1) & 0x0F);
      std::memcpy(packet + 4, source, kPayloadRoom);
    }
    counter_ = counter;
    packet_ = packet - kPacketSize;
    packet_position_ = static_cast<uint32_t>(next_position_ + (count - 1) * kPacketSize);
    next_position_ = static_cast<uint32_t>(next_position_ + count * kPacketSize);
    offset_ = kPacketSize;
    remaining_ -= count * kPayloadRoom;
  }

  void OpenContinuation() {
    OpenPacket(false);
    const uint32_t stuffing = remaining_ < kPayloadRoom ? static_cast<uint32_t>(kPayloadRoom - remaining_) : 0;
    if (pcr27_ != nullptr) {
      const uint64_t bytes = packet_position_ - first_position_;
      const uint64_t candidate = pcr27_->entry + bytes * 216000 / pcr27_->bitrate_kbps;
      if (candidate >= *pcr27_->pcr + pcr27_->interval) {
        PutAdaptationField(packet_, offset_, false, true, candidate / 300, static_cast<uint32_t>(candidate % 300),
                           stuffing);
        *pcr27_->pcr = candidate;
        return;
      }
    }
    if (stuffing > 0) PutAdaptationField(packet_, offset_, false, false, 0, 0, stuffing);
  }

  uint8_t* output_;
  uint32_t capacity_;
  uint32_t first_position_;
  uint32_t next_position_;
  uint32_t packet_position_ = 0;
  uint8_t& counter_;
  uint16_t pid_;
  const Pcr27* pcr27_;
  uint8_t* packet_ = nullptr;
  uint8_t offset_ = 0;
  uint64_t remaining_ = 0;
};

void WriteVideoPes(bool avc, uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* access_unit,
                   uint32_t size, uint8_t& continuity_counter, uint16_t pid, bool key_frame, uint64_t decode_time,
                   int64_t composition_offset, uint32_t timescale, const uint8_t* prefix, uint32_t prefix_length,
                   const Pcr27* pcr27, bool with_prefix = false) {
  if (size > 0 && access_unit == nullptr) throw InvalidMPEG2TSUsageException();
  const NalScan scan = ScanNalUnits(access_unit, size, avc);
  if (scan.kept_units == 0) throw InvalidMPEG2TSUsageException();

  const uint8_t* lead = nullptr;
  uint32_t lead_length = 0;
  if (key_frame || with_prefix) {
    if (prefix_length > 0 && prefix == nullptr) throw InvalidMPEG2TSUsageException();
    lead = prefix;
    lead_length = prefix_length;
  } else if (avc) {
    lead = kAvcAudPrefix;
    lead_length = sizeof(kAvcAudPrefix);
  } else {
    lead = kStartCode;
    lead_length = sizeof(kStartCode);
  }

  const uint64_t dts = ToTicks90k(decode_time, timescale);
  const uint64_t pts = composition_offset == 0
                           ? dts
                           : ToTicks90k(decode_time + static_cast<uint64_t>(composition_offset), timescale);
  // The first length field is replaced by the lead, which ends with a start
  // code; every further one by a start code.
  const uint64_t payload_length = scan.kept_size + lead_length - 4;

  PesPacketizer pes(output, capacity, position, continuity_counter, pid, pcr27);
  if (pcr27 != nullptr) {
    pes.OpenFirst(true, key_frame, true, *pcr27->pcr / 300, static_cast<uint32_t>(*pcr27->pcr % 300), pts, dts,
                  payload_length, kVideoStreamId);
  } else {
    pes.OpenFirst(true, key_frame, true, dts, 0, pts, dts, payload_length, kVideoStreamId);
  }
  pes.Write(lead, lead_length);

  bool first = true;
  uint32_t offset = 0;
  while (offset < size) {
    const uint32_t length = ReadLength(access_unit + offset);
    const uint8_t* nal = access_unit + offset + 4;
    offset += 4 + length;
    if (avc && IsAvcDelimiter(nal, length)) continue;
    if (!first) pes.Write(kStartCode, sizeof(kStartCode));
    first = false;
    pes.Write(nal, length);
  }
  position = pes.Finish();
}

void CheckBitrate(uint32_t bitrate_kbps) {
  if (bitrate_kbps == 0) throw InvalidMPEG2TSUsageException();
}

void WritePrivatePes(uint8_t stream_id, uint8_t* output, uint32_t capacity, uint32_t& position,
                     const uint8_t* payload, uint32_t length, uint8_t& continuity_counter, uint16_t pid,
                     uint64_t pts, uint64_t dts) {
  if (length > 0 && payload == nullptr) throw InvalidMPEG2TSUsageException();
  PesPacketizer pes(output, capacity, position, continuity_counter, pid, nullptr);
  pes.OpenFirst(true, true, false, 0, 0, pts, dts, length, stream_id);
  pes.Write(payload, length);
  position = pes.Finish();
}

void AddPackets(uint8_t& continuity_counter, int64_t payload, int64_t first_room) {
  uint64_t packets = 1;
  if (payload > first_room) packets += static_cast<uint64_t>((payload - first_room + kPayloadRoom - 1) / kPayloadRoom);
  continuity_counter = static_cast<uint8_t>((continuity_counter + packets) & 0x0F);
}

}  // namespace

// ---------------------------------------------------------------------------
// Packet-level helpers

void CheckCapacity(uint64_t available, uint64_t needed) {
  if (available < needed) {
    throw BufferTooSmallMPEG2TSException(static_cast<uint32_t>(std::min<uint64_t>(available, UINT32_MAX)),
                                         static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX)));
  }
}

void CheckedCopy(uint8_t* destination, uint32_t available, const uint8_t* source, uint32_t length) {
  CheckCapacity(available, length);
  if (length > 0) std::memcpy(destination, source, length);
}

void WritePacketHeader(uint8_t* packet, uint8_t& offset, uint16_t pid, bool payload_unit_start,
                       uint8_t continuity_counter) {
  packet[0] = kSyncByte;
  packet[1] = static_cast<uint8_t>((payload_unit_start ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
  packet[2] = static_cast<uint8_t>(pid);
  packet[3] = static_cast<uint8_t>(0x10 | (continuity_counter & 0x0F));
  offset = 4;
}

void SetAdaptationFieldFlag(uint8_t* packet) { packet[3] |= 0x30; }

void WriteAdaptationField(uint8_t* packet, uint8_t& offset, bool random_access, uint64_t pcr_90khz,
                          uint32_t requested_size) {
  const bool has_pcr = pcr_90khz != kNoTimestamp;
  PutAdaptationField(packet, offset, random_access, has_pcr, has_pcr ? pcr_90khz : 0, 0, requested_size);
}

void WriteAdaptationField27MHz(uint8_t* packet, uint8_t& offset, bool random_access, uint64_t pcr_27mhz,
                               uint32_t requested_size) {
  const bool has_pcr = pcr_27mhz != kNoTimestamp;
  PutAdaptationField(packet, offset, random_access, has_pcr, has_pcr ? pcr_27mhz / 300 : 0,
                     has_pcr ? static_cast<uint32_t>(pcr_27mhz % 300) : 0, requested_size);
}

void WriteTimestamp(uint8_t* bytes, uint64_t value) {
  value &= kPts33Mask;
  bytes[0] = static_cast<uint8_t>(bytes[0] | ((value >> 29) & 0x0E));
  bytes[1] = static_cast<uint8_t>(value >> 22);
  bytes[2] = static_cast<uint8_t>(((value >> 14) & 0xFE) | 0x01);
  bytes[3] = static_cast<uint8_t>(value >> 7);
  bytes[4] = static_cast<uint8_t>(((value << 1) & 0xFE) | 0x01);
}

uint64_t ReadPesTimestamp(const uint8_t* bytes) {
  return (static_cast<uint64_t>((bytes[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(bytes[1]) << 22) |
         (static_cast<uint64_t>(bytes[2] >> 1) << 15) | (static_cast<uint64_t>(bytes[3]) << 7) |
         static_cast<uint64_t>(bytes[4] >> 1);
}

void WritePesHeader(uint8_t* packet, uint8_t& offset, uint64_t pts, uint64_t dts, uint64_t payload_length,
                    uint8_t stream_id) {
  const uint32_t header_size = PesHeaderSize(pts, dts);
  if (kPacketSize - offset < header_size) throw InvalidMPEG2TSUsageException();
  uint8_t* p = packet + offset;
  p[0] = 0x00;
  p[1] = 0x00;
  p[2] = 0x01;
  p[3] = stream_id;
  const uint64_t packet_length = payload_length + (header_size - 6);
  const uint32_t written_length = packet_length > 65534 ? 0 : static_cast<uint32_t>(packet_length);
  p[4] = static_cast<uint8_t>(written_length >> 8);
  p[5] = static_cast<uint8_t>(written_length);
  p[6] = 0x80;
  if (header_size == 9) {
    p[7] = 0x00;
    p[8] = 0x00;
  } else if (header_size == 14) {
    p[7] = 0x80;
    p[8] = 5;
    p[9] = 0x21;
    WriteTimestamp(p + 9, pts);
  } else {
    p[7] = 0xC0;
    p[8] = 10;
    p[9] = 0x31;
    WriteTimestamp(p + 9, pts);
    p[14] = 0x11;
    WriteTimestamp(p + 14, dts);
  }
  offset = static_cast<uint8_t>(offset + header_size);
}

void WritePesHeaderFor(uint8_t* packet, uint8_t& offset, uint64_t pts, uint64_t dts, uint64_t payload_length,
                       bool is_video) {
  WritePesHeader(packet, offset, pts, dts, payload_length, is_video ? kVideoStreamId : kAudioStreamId);
}

uint64_t ToTicks90k(uint64_t value, uint32_t timescale) { return Utils::TimescaleTo90kHz(value, timescale); }

bool IsEarlier(uint64_t time_a, uint32_t timescale_a, uint64_t time_b, uint32_t timescale_b) {
  return ToTicks90k(time_b, timescale_b) < ToTicks90k(time_a, timescale_a);
}

uint32_t SizeWithoutAud(const uint8_t* data, uint32_t size) {
  return static_cast<uint32_t>(ScanNalUnits(data, size, true).kept_size);
}

// ---------------------------------------------------------------------------
// PES writers

void WriteAvcPes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* access_unit,
                 uint32_t size, uint8_t& continuity_counter, uint16_t pid, bool key_frame, uint64_t decode_time,
                 int64_t composition_offset, uint32_t timescale, const uint8_t* prefix, uint32_t prefix_length,
                 bool with_prefix) {
  WriteVideoPes(true, output, capacity, position, access_unit, size, continuity_counter, pid, key_frame,
                decode_time, composition_offset, timescale, prefix, prefix_length, nullptr, with_prefix);
}

void WriteHevcPes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* access_unit,
                  uint32_t size, uint8_t& continuity_counter, uint16_t pid, bool key_frame, uint64_t decode_time,
                  int64_t composition_offset, uint32_t timescale, const uint8_t* prefix, uint32_t prefix_length,
                  bool with_prefix) {
  WriteVideoPes(false, output, capacity, position, access_unit, size, continuity_counter, pid, key_frame,
                decode_time, composition_offset, timescale, prefix, prefix_length, nullptr, with_prefix);
}

void WriteAvcPes27MHz(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* access_unit,
                      uint32_t size, uint8_t& continuity_counter, uint16_t pid, bool key_frame,
                      uint64_t decode_time, int64_t composition_offset, uint32_t timescale, const uint8_t* prefix,
                      uint32_t prefix_length, uint64_t& pcr, uint64_t pcr_interval, uint32_t bitrate_kbps) {
  CheckBitrate(bitrate_kbps);
  const Pcr27 pcr27{&pcr, pcr, pcr_interval, bitrate_kbps};
  WriteVideoPes(true, output, capacity, position, access_unit, size, continuity_counter, pid, key_frame,
                decode_time, composition_offset, timescale, prefix, prefix_length, &pcr27);
}

void WriteHevcPes27MHz(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* access_unit,
                       uint32_t size, uint8_t& continuity_counter, uint16_t pid, bool key_frame,
                       uint64_t decode_time, int64_t composition_offset, uint32_t timescale, const uint8_t* prefix,
                       uint32_t prefix_length, uint64_t& pcr, uint64_t pcr_interval, uint32_t bitrate_kbps) {
  CheckBitrate(bitrate_kbps);
  const Pcr27 pcr27{&pcr, pcr, pcr_interval, bitrate_kbps};
  WriteVideoPes(false, output, capacity, position, access_unit, size, continuity_counter, pid, key_frame,
                decode_time, composition_offset, timescale, prefix, prefix_length, &pcr27);
}

void WriteAudioPes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* frame, uint32_t size,
                   uint8_t& continuity_counter, uint16_t pid, bool with_pcr, uint64_t decode_time,
                   int64_t composition_offset, uint32_t timescale, const uint8_t* prefix, uint32_t prefix_length,
                   const uint64_t* pcr_27mhz) {
  if ((size > 0 && frame == nullptr) || (prefix_length > 0 && prefix == nullptr)) {
    throw InvalidMPEG2TSUsageException();
  }
  const uint64_t dts = ToTicks90k(decode_time, timescale);
  const uint64_t pts = composition_offset == 0
                           ? dts
                           : ToTicks90k(decode_time + static_cast<uint64_t>(composition_offset), timescale);
  uint64_t pcr_base = 0;
  uint32_t pcr_extension = 0;
  if (with_pcr) {
    if (pcr_27mhz != nullptr) {
      pcr_base = *pcr_27mhz / 300;
      pcr_extension = static_cast<uint32_t>(*pcr_27mhz % 300);
    } else {
      pcr_base = dts;
    }
  }
  PesPacketizer pes(output, capacity, position, continuity_counter, pid, nullptr);
  pes.OpenFirst(true, true, with_pcr, pcr_base, pcr_extension, pts, dts,
                static_cast<uint64_t>(size) + prefix_length, kAudioStreamId);
  pes.Write(prefix, prefix_length);
  pes.Write(frame, size);
  position = pes.Finish();
}

void WritePes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* payload, uint32_t length,
              uint8_t& continuity_counter, uint16_t pid, bool is_video, bool random_access, bool with_pcr,
              uint64_t pts, uint64_t dts) {
  if (length > 0 && payload == nullptr) throw InvalidMPEG2TSUsageException();
  const bool pcr_written = with_pcr && dts != kNoTimestamp;
  PesPacketizer pes(output, capacity, position, continuity_counter, pid, nullptr);
  pes.OpenFirst(with_pcr, random_access, pcr_written, pcr_written ? dts : 0, 0, pts, dts, length,
                is_video ? kVideoStreamId : kAudioStreamId);
  pes.Write(payload, length);
  position = pes.Finish();
}

void WritePes27MHz(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* payload,
                   uint32_t length, uint8_t& continuity_counter, uint16_t pid, bool is_video, bool random_access,
                   uint64_t pts, uint64_t dts, uint64_t& pcr, uint64_t pcr_interval, uint32_t bitrate_kbps) {
  CheckBitrate(bitrate_kbps);
  if (length > 0 && payload == nullptr) throw InvalidMPEG2TSUsageException();
  const Pcr27 pcr27{&pcr, pcr, pcr_interval, bitrate_kbps};
  PesPacketizer pes(output, capacity, position, continuity_counter, pid, &pcr27);
  pes.OpenFirst(true, random_access, true, pcr / 300, static_cast<uint32_t>(pcr % 300), pts, dts, length,
                is_video ? kVideoStreamId : kAudioStreamId);
  pes.Write(payload, length);
  position = pes.Finish();
}

void WriteSubtitlePes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* payload,
                      uint32_t length, uint8_t& continuity_counter, uint16_t pid, uint64_t pts, uint64_t dts) {
  WritePrivatePes(kSubtitleStreamId, output, capacity, position, payload, length, continuity_counter, pid, pts,
                  dts);
}

void WriteKlvPes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* payload, uint32_t length,
                 uint8_t& continuity_counter, uint16_t pid, uint64_t pts, uint64_t dts) {
  WritePrivatePes(kKlvStreamId, output, capacity, position, payload, length, continuity_counter, pid, pts, dts);
}

void WriteSpliceInfo(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* section,
                     uint32_t section_length, uint8_t& continuity_counter, uint16_t pid) {
  CheckCapacity(capacity, static_cast<uint64_t>(position) + kPacketSize);
  // Checked before the header: a packet that is not sent must not take a
  // continuity counter value, or demuxers report a lost packet.
  if (static_cast<uint64_t>(section_length) + 1 > kPayloadRoom || (section_length > 0 && section == nullptr)) {
    LogError("failed to add splice info");
    return;
  }
  uint8_t* packet = output + position;
  uint8_t offset = 0;
  WritePacketHeader(packet, offset, pid, true, continuity_counter);
  continuity_counter = static_cast<uint8_t>((continuity_counter + 1) & 0x0F);
  packet[offset++] = 0x00;
  if (section_length > 0) std::memcpy(packet + offset, section, section_length);
  offset = static_cast<uint8_t>(offset + section_length);
  std::memset(packet + offset, 0xFF, kPacketSize - offset);
  position += kPacketSize;
}

// ---------------------------------------------------------------------------
// Continuity advance

void AdvanceVideoContinuity(const uint8_t* nal_data, uint32_t size, uint8_t& continuity_counter, bool key_frame,
                            bool has_dts, uint32_t prefix_length) {
  const NalScan scan = ScanNalUnits(nal_data, size, true);
  // The writer emits nothing for such a unit.
  if (scan.kept_units == 0) return;
  const int64_t payload =
      static_cast<int64_t>(scan.kept_size) + (key_frame ? prefix_length : sizeof(kAvcAudPrefix)) - 4;
  AddPackets(continuity_counter, payload, has_dts ? 157 : 162);
}

void AdvanceContinuity(uint32_t size, uint8_t& continuity_counter, bool key_frame, bool has_dts,
                       uint32_t prefix_length) {
  const int64_t payload = static_cast<int64_t>(size) + (key_frame ? prefix_length : sizeof(kStartCode)) - 4;
  AddPackets(continuity_counter, payload, has_dts ? 157 : 162);
}

void AdvanceMpeg2VideoContinuity(uint32_t payload_size, uint8_t& continuity_counter, uint64_t pts, bool has_dts) {
  const int64_t room = pts == kNoTimestamp ? 167 : (has_dts ? 157 : 162);
  AddPackets(continuity_counter, payload_size, room);
}

void AdvanceAudioContinuity(uint32_t frame_size, uint8_t& continuity_counter, bool has_pcr, bool has_dts,
                            bool has_adts_prefix) {
  const int64_t room = 168 - (has_pcr ? 6 : 0) - (has_dts ? 5 : 0);
  AddPackets(continuity_counter, static_cast<int64_t>(frame_size) + (has_adts_prefix ? 7 : 0), room);
}

}  // namespace Mpeg2tsMux
