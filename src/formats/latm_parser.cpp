#include "formats/latm_parser.h"

#include <limits>

#include "core/base/logger.h"
#include "formats/bit_access.h"

namespace {

constexpr uint32_t kSbrObjectType = 5;
constexpr uint32_t kPsObjectType = 29;
constexpr uint32_t kErBsacObjectType = 22;
constexpr uint32_t kSyncExtensionType = 0x2B7;
constexpr uint32_t kPsSyncExtensionType = 0x548;
constexpr uint32_t kPceElementId = 5;  // ID_PCE
constexpr uint32_t kEscapedSamplingIndex = 15;

uint64_t BitPosition(const BitReader& r) { return static_cast<uint64_t>(r.GetBytePosition()) * 8 + r.GetBitOffset(); }

// Skips n bits where n may be 0.
bool SkipAny(BitReader& r, uint64_t bits) { return bits == 0 || r.SkipBits(bits); }

bool ReadObjectType(BitReader& r, uint32_t& object_type) {
  uint8_t value;
  if (!r.ReadBits8(5, value)) return false;
  object_type = value;
  if (object_type == 31) {
    uint8_t extension;
    if (!r.ReadBits8(6, extension)) return false;
    object_type = 32 + extension;
  }
  return true;
}

bool ReadSamplingIndex(BitReader& r, uint8_t& index) {
  if (!r.ReadBits8(4, index)) return false;
  return index != kEscapedSamplingIndex || r.SkipBits(24);  // explicit frequency
}

bool IsGeneralAudioObjectType(uint32_t object_type) {
  switch (object_type) {
    case 1: case 2: case 3: case 4: case 6: case 19: case 20: case 23:
      return true;
    default:
      return false;
  }
}

bool IsErrorResilientType(uint32_t object_type) {
  return object_type == 19 || object_type == 20 || object_type == 23;
}

}  // namespace

bool LatmGetValue(BitReader& reader, uint32_t& value) {
  uint8_t bytes_for_value;
  if (!reader.ReadBits8(2, bytes_for_value)) return false;
  value = 0;
  for (uint32_t i = 0; i <= bytes_for_value; ++i) {
    uint8_t byte;
    if (!reader.ReadByte(byte)) return false;
    value = (value << 8) | byte;
  }
  return true;
}

bool LatmParser::ParseAudioMuxElement(const uint8_t* data, uint32_t size, bool mux_config_present) {
  element_data_ = data;
  element_size_ = data == nullptr ? 0 : size;
  pce_bit_position_ = 0;
  pce_bit_length_ = 0;
  BitReader r(element_data_, element_size_);
  if (mux_config_present) {
    bool use_same_stream_mux;
    if (!r.ReadBool(use_same_stream_mux) || (!use_same_stream_mux && !ReadStreamMuxConfig(r, false))) {
      LogError("failed to process StreamMuxConfig");
      return false;
    }
  }
  if (!config_seen_ || audio_mux_version_a_ != 0) return true;
  for (uint32_t i = 0; i <= num_sub_frames_; ++i) {
    if (frame_length_type_ == 1) {
      mux_slot_length_ = fixed_frame_length_ + 20;  // 8 * (frameLength + 20) bits
    } else if (!ReadPayloadLengthInfo(r)) {
      LogError("failed to process PayloadLengthInfo");
      return false;
    }
    if (!ReadPayloadMux(r)) {
      LogError("failed to process PayloadMux");
      return false;
    }
  }
  return true;
}

bool LatmParser::ParseStreamMuxConfig(const uint8_t* data, uint32_t size) {
  pce_bit_position_ = 0;
  pce_bit_length_ = 0;
  BitReader r(data, data == nullptr ? 0 : size);
  return ReadStreamMuxConfig(r, true);
}

bool LatmParser::GetAudioSpecificConfig(std::vector<uint8_t>& out) const {
  if (!config_seen_) return false;
  if (!audio_specific_config_.empty()) {
    out = audio_specific_config_;
    return true;
  }
  out.assign({static_cast<uint8_t>(((audio_object_type_ & 0x1F) << 3) | (sampling_frequency_index_ >> 1)),
              static_cast<uint8_t>(((sampling_frequency_index_ & 1) << 7) | (channel_configuration_ << 3))});
  return true;
}

LatmFrames LatmParser::TakeFrames() {
  LatmFrames taken = std::move(output_);
  output_ = LatmFrames();
  return taken;
}

void LatmParser::Reset() {
  frames_.Clear();
  output_.data = nullptr;
  output_.sizes.clear();
}

bool LatmParser::ReadStreamMuxConfig(BitReader& r, bool out_of_band) {
  if (!r.ReadBits8(1, audio_mux_version_)) return false;
  audio_mux_version_a_ = 0;
  if (audio_mux_version_ == 1 && !r.ReadBits8(1, audio_mux_version_a_)) return false;
  if (audio_mux_version_a_ != 0) {
    LogError("unsupported audioMuxVersionA=%d", audio_mux_version_a_);
    return false;
  }
  uint32_t unused;
  if (audio_mux_version_ == 1 && !LatmGetValue(r, unused)) return false;  // taraBufferFullness
  uint8_t same_time_framing, num_program, num_layer;
  if (!r.ReadBits8(1, same_time_framing)) return false;
  if (same_time_framing == 0) {
    LogError("unsupported allStreamsSameTimeFraming=%d", same_time_framing);
    return false;
  }
  if (!r.ReadBits8(6, num_sub_frames_) || !r.ReadBits8(4, num_program) || !r.ReadBits8(3, num_layer)) return false;
  if (num_program != 0 || num_layer != 0) {
    LogError("unsupported numProgram=%d numLayer=%d", num_program, num_layer);
    return false;
  }
  if (audio_mux_version_ == 0) {
    if (!ReadAudioSpecificConfig(r, static_cast<uint64_t>(r.BitsLeft()))) return false;
  } else {
    uint32_t asc_length;
    if (!LatmGetValue(r, asc_length)) return false;
    const uint64_t start = BitPosition(r);
    if (!ReadAudioSpecificConfig(r, asc_length)) return false;
    const uint64_t consumed = BitPosition(r) - start;
    // The reader never moves back: an ascLen short of the config is refused.
    if (asc_length < consumed || !SkipAny(r, asc_length - consumed)) return false;
  }
  frame_length_type_ = 0;
  other_data_present_ = 0;
  // GStreamer's payloader ends the SDP configuration with the
  // AudioSpecificConfig's last byte: what is missing of the rest is read as
  // the usual values (frameLengthType 0, no other data, no CRC).
  if (out_of_band && r.BitsLeft() < 3) return true;
  uint8_t frame_length_type, other_data_present;
  if (!r.ReadBits8(3, frame_length_type)) return false;
  if (frame_length_type == 1) {
    uint32_t frame_length;
    if (!r.ReadBits32(9, frame_length)) return false;
    fixed_frame_length_ = frame_length;
  } else if (frame_length_type != 0) {
    // 3 to 7 are CELP and HVXC framings, 2 is reserved: not AAC.
    LogError("unsupported frameLengthType=%d", frame_length_type);
    return false;
  } else if (!r.SkipBits(8)) {  // latmBufferFullness
    return out_of_band;
  }
  frame_length_type_ = frame_length_type;
  if (!r.ReadBits8(1, other_data_present)) return out_of_band;
  other_data_present_ = other_data_present;
  if (other_data_present) {
    if (audio_mux_version_ == 1) {
      if (!LatmGetValue(r, unused)) return false;
    } else {
      bool escape = true;
      while (escape) {
        if (!r.ReadBool(escape) || !r.SkipBits(8)) return false;
      }
    }
  }
  bool crc_present;
  if (!r.ReadBool(crc_present)) return out_of_band && other_data_present == 0;
  return !crc_present || r.SkipBits(8);
}

bool LatmParser::ReadAudioSpecificConfig(BitReader& r, uint64_t bits_available) {
  // A new configuration never keeps the bytes of the one before.
  audio_specific_config_.clear();
  const BitReader start = r;
  uint32_t object_type;
  uint8_t sampling_index, channels;
  if (!ReadObjectType(r, object_type) || !ReadSamplingIndex(r, sampling_index) || !r.ReadBits8(4, channels)) {
    return false;
  }
  // Hierarchical SBR (and PS) signalling: the core type follows.
  const bool hierarchical = object_type == kSbrObjectType || object_type == kPsObjectType;
  if (hierarchical) {
    uint8_t extension_index;
    if (!ReadSamplingIndex(r, extension_index) || !ReadObjectType(r, object_type)) return false;
  }
  audio_object_type_ = static_cast<uint8_t>(object_type);
  sampling_frequency_index_ = sampling_index;
  channel_configuration_ = channels;
  if (!IsGeneralAudioObjectType(object_type) || !ReadGaSpecificConfig(r, object_type)) return false;
  if (IsErrorResilientType(object_type)) {
    uint8_t ep_config;
    if (!r.ReadBits8(2, ep_config) || ep_config >= 2) return false;
  }
  bool sync_extension = false;
  if (!hierarchical && !ReadSyncExtension(r, start, bits_available, sync_extension)) return false;
  const uint64_t consumed = BitPosition(r) - BitPosition(start);
  // Whole bytes are kept as they are; a configuration with the sync
  // extension is kept too (padded with zero bits), as its SBR and PS
  // signalling is not in the two-byte core form.
  if (consumed % 8 == 0 || sync_extension) {
    const uint32_t bytes = static_cast<uint32_t>((consumed + 7) / 8);
    BitReader copy = start;
    audio_specific_config_.assign(bytes, 0);
    for (uint32_t i = 0; i < bytes; ++i) {
      const uint32_t bits = i + 1 < bytes || consumed % 8 == 0 ? 8 : static_cast<uint32_t>(consumed % 8);
      uint8_t value;
      if (!copy.ReadBits8(bits, value)) return false;
      audio_specific_config_[i] = static_cast<uint8_t>(value << (8 - bits));
    }
  }
  config_seen_ = true;
  return true;
}

bool LatmParser::ReadSyncExtension(BitReader& r, const BitReader& start, uint64_t bits_available, bool& found) {
  found = false;
  const auto left = [&] {
    const uint64_t used = BitPosition(r) - BitPosition(start);
    return used >= bits_available ? 0 : bits_available - used;
  };
  if (left() < 16) return true;
  BitReader peek = r;
  uint32_t sync;
  if (!peek.ReadBits32(11, sync) || sync != kSyncExtensionType) return true;
  r = peek;
  uint32_t extension_type;
  if (!ReadObjectType(r, extension_type)) return false;
  bool sbr_present = false;
  uint8_t index;
  if (extension_type == kSbrObjectType) {
    if (!r.ReadBool(sbr_present) || (sbr_present && !ReadSamplingIndex(r, index))) return false;
    if (left() >= 12) {
      peek = r;
      bool ps_present;
      if (peek.ReadBits32(11, sync) && sync == kPsSyncExtensionType) {
        if (!peek.ReadBool(ps_present)) return false;
        r = peek;
      }
    }
  } else if (extension_type == kErBsacObjectType) {
    if (!r.ReadBool(sbr_present) || (sbr_present && !ReadSamplingIndex(r, index)) || !r.SkipBits(4)) return false;
  }
  // Reading past the configuration's own length is not reading it.
  if (BitPosition(r) - BitPosition(start) > bits_available) return false;
  found = true;
  return true;
}

bool LatmParser::ReadGaSpecificConfig(BitReader& r, uint32_t object_type) {
  bool frame_length_flag, depends_on_core_coder, extension_flag;
  // 960-sample frames are not supported.
  if (!r.ReadBool(frame_length_flag) || frame_length_flag) return false;
  if (!r.ReadBool(depends_on_core_coder)) return false;
  if (depends_on_core_coder && !r.SkipBits(14)) return false;  // coreCoderDelay
  if (!r.ReadBool(extension_flag)) return false;
  if (channel_configuration_ == 0 && !ReadProgramConfigElement(r)) return false;
  if ((object_type == 6 || object_type == 20) && !r.SkipBits(3)) return false;  // layerNr
  if (extension_flag) {
    if (IsErrorResilientType(object_type) && !r.SkipBits(3)) return false;  // resilience flags
    if (!r.SkipBits(1)) return false;                                          // extensionFlag3
  }
  return true;
}

bool LatmParser::ReadProgramConfigElement(BitReader& r) {
  const uint64_t start = BitPosition(r);
  uint8_t front, side, back, lfe, assoc, coupling;
  // element_instance_tag, object_type, sampling_frequency_index
  if (!r.SkipBits(10) || !r.ReadBits8(4, front) || !r.ReadBits8(4, side) || !r.ReadBits8(4, back) ||
      !r.ReadBits8(2, lfe) || !r.ReadBits8(3, assoc) || !r.ReadBits8(4, coupling)) {
    return false;
  }
  bool present;
  if (!r.ReadBool(present) || (present && !r.SkipBits(4))) return false;  // mono mixdown
  if (!r.ReadBool(present) || (present && !r.SkipBits(4))) return false;  // stereo mixdown
  if (!r.ReadBool(present) || (present && !r.SkipBits(3))) return false;  // matrix mixdown
  const uint64_t element_bits = (front + side + back) * 5u + (lfe + assoc) * 4u + coupling * 5u;
  if (!SkipAny(r, element_bits)) return false;
  pce_bit_position_ = static_cast<uint32_t>(start);
  pce_bit_length_ = static_cast<uint32_t>(BitPosition(r) - start);
  if (r.GetBitOffset() != 0 && !r.SkipBits(8 - r.GetBitOffset())) return false;  // byte_alignment
  uint8_t comment_bytes;
  return r.ReadByte(comment_bytes) && SkipAny(r, comment_bytes * 8u);
}

bool LatmParser::ReadPayloadLengthInfo(BitReader& r) {
  uint64_t length = 0;
  uint8_t byte;
  do {
    if (!r.ReadByte(byte)) return false;
    length += byte;
  } while (byte == 255);
  mux_slot_length_ = length > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                    : static_cast<uint32_t>(length);
  return true;
}

bool LatmParser::ReadPayloadMux(BitReader& r) {
  if (mux_slot_length_ == 0) return true;
  if (r.BitsLeft() < static_cast<int64_t>(mux_slot_length_) * 8) return false;
  const uint32_t prefix = (channel_configuration_ == 0 && pce_bit_length_ != 0) ? (pce_bit_length_ + 11 + 7) / 8 : 0;
  const uint64_t held = frames_.Size();
  const uint64_t frame = static_cast<uint64_t>(mux_slot_length_) + prefix;
  // The limit holds exactly, whatever capacity the last growth step left.
  if (held + frame > kMaxFrameBytes || !frames_.Reserve(held + frame)) return false;
  uint8_t* at = frames_.Data() + held;
  if (prefix != 0 && !WritePcePrefix(at, prefix)) return false;
  if (!r.ReadBytes(mux_slot_length_, at + prefix)) return false;
  frames_.SetSize(static_cast<uint32_t>(held + frame));
  output_.data = frames_.Data();
  output_.sizes.push_back(static_cast<uint32_t>(frame));
  return true;
}

bool LatmParser::WritePcePrefix(uint8_t* out, uint32_t size) const {
  BitWriter w(out, size);
  BitReader pce(element_data_, element_size_);
  if (!w.WriteBits(kPceElementId, 3) || !SkipAny(pce, pce_bit_position_)) return false;
  for (uint32_t left = pce_bit_length_; left > 0;) {
    const uint32_t bits = left < 32 ? left : 32;
    uint32_t value;
    if (!pce.ReadBits32(bits, value) || !w.WriteBits(value, bits)) return false;
    left -= bits;
  }
  if (w.GetBitOffset() != 0 && !w.WriteBits(0, 8 - w.GetBitOffset())) return false;
  return w.WriteBits(0, 8) && w.GetBytePosition() == size;  // comment_field_bytes 0
}
