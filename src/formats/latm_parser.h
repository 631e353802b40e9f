#pragma once
// LATM (ISO/IEC 14496-3 AudioMuxElement) to raw AAC frames and an
// AudioSpecificConfig, for MPEG-TS LOAS streams and RTSP "MP4A-LATM"
// sessions. The LOAS sync layer is removed by the callers. One program with
// one layer and frameLengthType 0 or 1 (the AAC framings) is supported;
// anything else is refused with an error line.
#include <cstdint>
#include <vector>

#include "core/base/socket_buffer.h"

class BitReader;

// The frames of one AudioMuxElement, back to back from data.
struct LatmFrames {
  const uint8_t* data = nullptr;
  std::vector<uint32_t> sizes;
};

// LatmGetValue: bytesForValue (2 bits), then that many + 1 bytes, big-endian.
bool LatmGetValue(BitReader& reader, uint32_t& value);

class LatmParser {
 public:
  // The frame buffer grows in these steps; the frames held may not pass
  // kMaxFrameBytes in all.
  static constexpr uint32_t kFrameBufferStep = 10240;
  static constexpr uint32_t kMaxFrameBytes = 1048576;

  LatmParser() = default;
  LatmParser(const LatmParser&) = delete;
  LatmParser& operator=(const LatmParser&) = delete;

  // Parses one AudioMuxElement and appends its frames. With
  // mux_config_present the element starts with useSameStreamMux (and its own
  // StreamMuxConfig when that is 0); without it the configuration of
  // ParseStreamMuxConfig applies. An element before any configuration yields
  // nothing and succeeds. False (with an error line) on a refused or
  // truncated element; frames taken before the failure stay.
  bool ParseAudioMuxElement(const uint8_t* data, uint32_t size, bool mux_config_present);
  // An out-of-band StreamMuxConfig (the SDP "config" of MP4A-LATM).
  bool ParseStreamMuxConfig(const uint8_t* data, uint32_t size);

  // The configuration's AudioSpecificConfig bytes when it spanned whole
  // bytes, else its two-byte core form (object type, sampling index,
  // channels). False before any configuration.
  bool GetAudioSpecificConfig(std::vector<uint8_t>& out) const;
  uint8_t GetSamplingFrequencyIndex() const { return sampling_frequency_index_; }

  // The frames parsed since the last Reset; the parser's list is left empty.
  // The data stays valid until the next Reset or parse.
  LatmFrames TakeFrames();
  // Empties the frame buffer and the frame list.
  void Reset();

 private:
  // out_of_band: an SDP configuration, which may end after the
  // AudioSpecificConfig.
  bool ReadStreamMuxConfig(BitReader& r, bool out_of_band);
  // bits_available: what the configuration may take (ascLen, or the rest of
  // the data), which tells whether a sync extension (0x2B7) can follow.
  bool ReadAudioSpecificConfig(BitReader& r, uint64_t bits_available);
  bool ReadSyncExtension(BitReader& r, const BitReader& start, uint64_t bits_available, bool& found);
  bool ReadGaSpecificConfig(BitReader& r, uint32_t object_type);
  bool ReadProgramConfigElement(BitReader& r);
  bool ReadPayloadLengthInfo(BitReader& r);
  bool ReadPayloadMux(BitReader& r);
  bool WritePcePrefix(uint8_t* out, uint32_t size) const;

  uint8_t audio_mux_version_ = 0;
  uint8_t audio_mux_version_a_ = 0;
  uint8_t num_sub_frames_ = 0;
  uint8_t other_data_present_ = 0;
  // 0: every subframe gives its length; 1: all are frameLength + 20 bytes.
  uint8_t frame_length_type_ = 0;
  uint32_t fixed_frame_length_ = 0;
  bool config_seen_ = false;
  uint8_t audio_object_type_ = 0;  // core type, after SBR signalling
  uint8_t sampling_frequency_index_ = 0;  // core index
  uint8_t channel_configuration_ = 0;
  uint32_t mux_slot_length_ = 0;
  std::vector<uint8_t> audio_specific_config_;
  SocketBuffer frames_{kFrameBufferStep, kMaxFrameBytes};
  LatmFrames output_;
  const uint8_t* element_data_ = nullptr;
  uint32_t element_size_ = 0;
  // The program_config_element of the element being parsed, in bits from
  // element_data_, up to its byte alignment; length 0 when it had none.
  uint32_t pce_bit_position_ = 0;
  uint32_t pce_bit_length_ = 0;
};
